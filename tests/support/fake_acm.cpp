/*
 * Installs test doubles into the ACM binding's function variables. Each fake_ routine reads and
 * updates the FakeAcm that g_fake points at and, unless a hook decides otherwise, forwards to
 * quelmo::platform's ACM. The routines may run only between install_fake_acm and restore_acm,
 * since g_fake is null outside that span.
 */
#include "tests/support/fake_acm.h"

namespace mm::fixtures {

namespace {

namespace acm = quelmo::platform;

FakeAcm* g_fake = nullptr;

uint32_t fake_version() {
    return g_fake->version;
}

MMRESULT fake_suggest(HACMDRIVER had, const WAVEFORMATEX* s, WAVEFORMATEX* d, uint32_t cb, uint32_t flags) {
    // Flags are recorded even when the hook replaces the suggestion.
    g_fake->suggest_flags.push_back(flags);
    if (g_fake->suggest) return g_fake->suggest(s, d, flags);
    return acm::acm_format_suggest(had, s, d, cb, flags);
}

MMRESULT fake_open(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* s, const WAVEFORMATEX* d,
                   const WAVEFILTER* f, uintptr_t cb, uintptr_t inst, uint32_t flags) {
    // A refusal by can_open returns before the real ACM sees the request.
    if (g_fake->can_open && !g_fake->can_open(*s, *d)) return ACMERR_NOTPOSSIBLE;
    const MMRESULT r = acm::acm_stream_open(phas, had, s, d, f, cb, inst, flags);
    // Query opens and failed opens are neither counted nor recorded.
    if (r == MMSYSERR_NOERROR && !(flags & ACM_STREAMOPENF_QUERY)) {
        ++g_fake->opens;
        g_fake->streams.emplace_back(*s, *d);
    }
    return r;
}

MMRESULT fake_close(HACMSTREAM h, uint32_t f) {
    ++g_fake->closes;
    return acm::acm_stream_close(h, f);
}

MMRESULT fake_prepare(HACMSTREAM h, ACMSTREAMHEADER* p, uint32_t f) {
    const MMRESULT r = acm::acm_stream_prepare_header(h, p, f);
    // prepared counts the headers currently prepared, rising here and falling on a successful
    // unprepare.
    if (r == MMSYSERR_NOERROR) ++g_fake->prepared;
    return r;
}

MMRESULT fake_unprepare(HACMSTREAM h, ACMSTREAMHEADER* p, uint32_t f) {
    const MMRESULT r = acm::acm_stream_unprepare_header(h, p, f);
    if (r == MMSYSERR_NOERROR) --g_fake->prepared;
    return r;
}

MMRESULT fake_convert(HACMSTREAM h, ACMSTREAMHEADER* p, uint32_t f) {
    // Calls are numbered from 0; fail_convert_call is checked first, so it wins over swallowing on
    // the same call.
    const int call = g_fake->converts++;
    if (call == g_fake->fail_convert_call) return MMSYSERR_ERROR;
    if (g_fake->swallow_from_call >= 0 && call >= g_fake->swallow_from_call) {
        p->cbSrcLengthUsed = p->cbSrcLength;
        p->cbDstLengthUsed = 0;
        p->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
        return MMSYSERR_NOERROR;
    }
    const MMRESULT r = acm::acm_stream_convert(h, p, f);
    // The real conversion has run and its output stands; only the done flag is cleared.
    if (g_fake->leave_not_done) p->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    return r;
}

}  // namespace

void install_fake_acm(FakeAcm& fake) {
    g_fake = &fake;
    acmDLLLoaded = true;
    acmGetVersion = &fake_version;
    acmFormatSuggest = &fake_suggest;
    acmStreamOpen = &fake_open;
    acmStreamClose = &fake_close;
    // Stream sizing goes straight to our ACM, unwrapped.
    acmStreamSize = &acm::acm_stream_size;
    acmStreamConvert = &fake_convert;
    acmStreamPrepareHeader = &fake_prepare;
    acmStreamUnprepareHeader = &fake_unprepare;
}

void restore_acm() {
    acmUnbind();
    acmBind();
    // g_fake is cleared only after the binding points away from the fakes.
    g_fake = nullptr;
}

}  // namespace mm::fixtures
