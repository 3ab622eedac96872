/*
 * Wraps the ACM stream calls: format comparison and PCM suggestions, conversion queries, and
 * multi-stage conversion records. When no direct stream opens between two formats,
 * find_intermediate picks a format between them and query_convert or build_convert_chain continues
 * from it, with at most ACMMaxChainDepth intermediates; the two walk the same path, one with query
 * opens and one building real stages. Each stage reads the previous stage's output buffer, so a
 * record's lpDstBuffer ends up as the last stage's output. acmBeginConvert builds a record,
 * acmDoConvert and acmEndConvert push bytes through every stage, acmFlushConvert drops what the
 * stages hold, and acmDoneConvert frees the record.
 */
#include "engine/convert/mmacmsup.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/chain/mmglobalmem.h"

namespace mm {

namespace {

// The ACM may write a longer format into an intermediate record.
constexpr uint32_t kFormatRoom = 1025;

// Aligned so its start can be read as a WAVEFORMATEX, with room after it for the extra bytes a
// suggested format may carry.
struct FormatRoom {
    alignas(8) uint8_t bytes[kFormatRoom];
    WAVEFORMATEX* wfx() { return reinterpret_cast<WAVEFORMATEX*>(bytes); }
};

bool is_pcm(const WAVEFORMATEX* w) { return w->wFormatTag == WAVE_FORMAT_PCM; }

// True only when every stream call that conversion uses is bound.
bool stream_calls_bound() {
    return acmAvailable() && acmFormatSuggest && acmStreamOpen && acmStreamClose && acmStreamSize &&
           acmStreamConvert && acmStreamPrepareHeader && acmStreamUnprepareHeader;
}

uint32_t open_flags(bool RealTime) { return RealTime ? 0 : ACM_STREAMOPENF_NONREALTIME; }

// Opens with the query flag, so it only tests whether the ACM would convert Src to Dst; no stream
// is kept.
bool query_open(const WAVEFORMATEX* src, const WAVEFORMATEX* dst, uint32_t flags) {
    return acmStreamOpen(nullptr, nullptr, src, dst, nullptr, 0, 0, ACM_STREAMOPENF_QUERY | flags) ==
           MMSYSERR_NOERROR;
}

// Finds the intermediate format W on the way from Src to Dst (steps 3 and 4 of
// the query): false when there is none or Src cannot be converted to it.
bool find_intermediate(const WAVEFORMATEX* Src, const WAVEFORMATEX* Dst, uint32_t flags, FormatRoom& room) {
    WAVEFORMATEX* W = room.wfx();
    std::memset(room.bytes, 0, sizeof(WAVEFORMATEX));
    // A PCM source is only given an intermediate when channels or rate differ; if only the tag or
    // bits differ and no direct stream opened, there is no way through.
    if (is_pcm(Src)) {
        if (Dst->nChannels == Src->nChannels && Dst->nSamplesPerSec == Src->nSamplesPerSec) return false;
        W->nChannels = Dst->nChannels;
        W->nSamplesPerSec = Dst->nSamplesPerSec;
        if (acmFormatSuggest(nullptr, Src, W, kFormatRoom,
                             ACM_FORMATSUGGESTF_NCHANNELS | ACM_FORMATSUGGESTF_NSAMPLESPERSEC) != MMSYSERR_NOERROR)
            return false;
        if (!query_open(W, Dst, flags)) {
            // The first suggestion cannot reach Dst, so the other common bit depth is asked for:
            // 16 becomes 8, anything else becomes 16.
            W->wBitsPerSample = W->wBitsPerSample == 16 ? 8 : 16;
            if (acmFormatSuggest(nullptr, Src, W, kFormatRoom,
                                 ACM_FORMATSUGGESTF_NCHANNELS | ACM_FORMATSUGGESTF_NSAMPLESPERSEC |
                                     ACM_FORMATSUGGESTF_WBITSPERSAMPLE) != MMSYSERR_NOERROR)
                return false;
        }
    } else {
        W->wFormatTag = WAVE_FORMAT_PCM;
        W->nChannels = Dst->nChannels;
        W->nSamplesPerSec = Dst->nSamplesPerSec;
        if (acmFormatSuggest(nullptr, Src, W, kFormatRoom,
                             ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                                 ACM_FORMATSUGGESTF_NSAMPLESPERSEC) != MMSYSERR_NOERROR) {
            // Falls back to any PCM form the codec can produce, letting later steps change
            // channels and rate.
            W->wFormatTag = WAVE_FORMAT_PCM;
            if (acmFormatSuggest(nullptr, Src, W, kFormatRoom, ACM_FORMATSUGGESTF_WFORMATTAG) != MMSYSERR_NOERROR)
                return false;
        }
    }
    // The intermediate counts only if Src itself converts to it; whether it reaches Dst is checked
    // by the caller's next step.
    return query_open(Src, W, flags);
}

bool query_convert(const WAVEFORMATEX* Src, const WAVEFORMATEX* Dst, uint32_t flags, int depth) {
    // Formats that already match need no conversion and so count as convertible.
    if (!acmMustConvert(Src, Dst)) return true;
    if (query_open(Src, Dst, flags)) return true;
    if (depth >= ACMMaxChainDepth) return false;
    FormatRoom room;
    if (!find_intermediate(Src, Dst, flags, room)) return false;
    // An intermediate equal to Dst in tag, bits, channels and rate ends the walk.
    if (acmMustConvert(room.wfx(), Dst)) return query_convert(room.wfx(), Dst, flags, depth + 1);
    return true;
}

void release_stage(TACMConvertStage*& st) {
    if (!st) return;
    if (st->Header.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) {
        // Restores the lengths given at prepare time, since run_convert and acmFlushConvert change
        // them between calls.
        st->Header.cbSrcLength = static_cast<uint32_t>(st->Header.dwSrcUser);
        st->Header.cbDstLength = static_cast<uint32_t>(st->Header.dwDstUser);
        acmStreamUnprepareHeader(st->hStream, &st->Header, 0);
    }
    if (st->hStream) acmStreamClose(st->hStream, 0);
    st->hStream = nullptr;
    GlobalFreeMem(st->pbDst);
    GlobalFreeMem(st);
}

bool add_convert_stage(TACMConvert* rec, const WAVEFORMATEX* Src, const WAVEFORMATEX* Dst, uint32_t flags) {
    auto* st = static_cast<TACMConvertStage*>(GlobalAllocMem(sizeof(TACMConvertStage)));
    bool own_src = false;
    auto fail = [&] {
        if (own_src) {
            GlobalFreeMem(rec->lpSrcBuffer);
            rec->OwnSrcBuffer = false;
        }
        release_stage(st);
        return false;
    };
    try {
        if (acmStreamOpen(&st->hStream, nullptr, Src, Dst, nullptr, 0, 0, flags) != MMSYSERR_NOERROR) {
            st->hStream = nullptr;
            return fail();
        }
        // Stages after the first read the previous stage's output buffer.
        if (rec->lpDstBuffer) {
            st->pbSrc = rec->lpDstBuffer;
            st->cbSrc = rec->DstBufSize;
        } else if (!rec->lpSrcBuffer) {
            // An owned first buffer is four times SrcBufSize: with n capped at SrcBufSize, up to 3
            // × SrcBufSize parked bytes still fit beside a full new buffer. A caller's buffer has
            // no such room.
            rec->lpSrcBuffer = static_cast<uint8_t*>(GlobalAllocMem(4 * static_cast<size_t>(rec->SrcBufSize)));
            rec->OwnSrcBuffer = true;
            own_src = true;
            st->pbSrc = rec->lpSrcBuffer;
            st->cbSrc = 4 * rec->SrcBufSize;
        } else {
            st->pbSrc = rec->lpSrcBuffer;
            st->cbSrc = rec->SrcBufSize;
        }
        uint32_t out = 0;
        // The output buffer is sized for a full source buffer; zero or a size past int32 range
        // rejects the stage.
        if (acmStreamSize(st->hStream, static_cast<uint32_t>(st->cbSrc), &out, ACM_STREAMSIZEF_SOURCE) !=
                MMSYSERR_NOERROR ||
            out == 0 || out > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()))
            return fail();
        st->cbDst = static_cast<int32_t>(out);
        st->pbDst = static_cast<uint8_t*>(GlobalAllocMem(out));
        ACMSTREAMHEADER& h = st->Header;
        h.cbStruct = sizeof(ACMSTREAMHEADER);
        h.pbSrc = st->pbSrc;
        h.cbSrcLength = static_cast<uint32_t>(st->cbSrc);
        // The user fields keep the prepared lengths for release_stage.
        h.dwSrcUser = static_cast<uintptr_t>(st->cbSrc);
        h.pbDst = st->pbDst;
        h.cbDstLength = out;
        h.dwDstUser = out;
        st->Carry = 0;
        if (acmStreamPrepareHeader(st->hStream, &h, 0) != MMSYSERR_NOERROR) return fail();
        // The record's output now points at this stage, so the next stage (or the caller) reads
        // from here.
        rec->lpDstBuffer = st->pbDst;
        rec->DstBufSize = st->cbDst;
        rec->Stages.push_back(st);
        return true;
    } catch (...) {
        fail();
        throw;
    }
}

bool build_convert_chain(TACMConvert* rec, const WAVEFORMATEX* Src, const WAVEFORMATEX* Dst, uint32_t flags,
                         int depth) {
    // Unlike query_convert, matching formats give false, so acmBeginConvert returns null when
    // nothing needs converting.
    if (!acmMustConvert(Src, Dst)) return false;
    if (query_open(Src, Dst, flags)) return add_convert_stage(rec, Src, Dst, flags);
    if (depth >= ACMMaxChainDepth) return false;
    FormatRoom room;
    if (!find_intermediate(Src, Dst, flags, room)) return false;
    // On a later failure the stages already added stay in rec; acmBeginConvert frees them through
    // acmDoneConvert.
    if (!add_convert_stage(rec, Src, room.wfx(), flags)) return false;
    if (acmMustConvert(room.wfx(), Dst)) return build_convert_chain(rec, room.wfx(), Dst, flags, depth + 1);
    return true;
}

// Returns the bytes in the final output, or -1 on any failure; n new bytes are expected at the
// start of the first stage's source buffer.
int32_t run_convert(TACMConvert* rec, int32_t n, bool end) {
    if (!rec || n < 0 || !stream_calls_bound()) return -1;
    n = std::min(n, rec->SrcBufSize);
    rec->SrcPending = false;
    if (!end) rec->NoOutput = false;
    for (size_t i = 0; i < rec->Stages.size(); ++i) {
        TACMConvertStage* st = rec->Stages[i];
        // The next stage keeps its parked bytes at the end of this stage's output buffer, so this
        // stage may only write before them.
        const int32_t next_carry = i + 1 < rec->Stages.size() ? rec->Stages[i + 1]->Carry : 0;
        // Example: cbSrc 8, Carry 2 parked at bytes 6..7, n 3 new at 0..2; the rotate puts the
        // parked bytes at 0..1 and the new ones at 2..4, so src_len is 5.
        if (static_cast<int64_t>(n) + st->Carry > st->cbSrc) return -1;
        if (st->Carry > 0) {
            // [new bytes ... parked bytes] -> [parked bytes][new bytes]
            std::rotate(st->pbSrc, st->pbSrc + st->cbSrc - st->Carry, st->pbSrc + st->cbSrc);
        }
        ACMSTREAMHEADER& h = st->Header;
        const uint32_t src_len = static_cast<uint32_t>(n + st->Carry);
        h.cbSrcLength = src_len;
        h.cbSrcLengthUsed = 0;
        h.cbDstLength = static_cast<uint32_t>(std::max(0, st->cbDst - next_carry));
        h.cbDstLengthUsed = 0;
        // Without END the stream converts only whole blocks, leaving a partial block unused for
        // the next call.
        if (acmStreamConvert(st->hStream, &h, end ? ACM_STREAMCONVERTF_END : ACM_STREAMCONVERTF_BLOCKALIGN) !=
            MMSYSERR_NOERROR)
            return -1;
        // Our ACM converts before it returns: a header that is not done now
        // never will be.
        if (!(h.fdwStatus & ACMSTREAMHEADER_STATUSF_DONE)) return -1;
        // Used lengths beyond what was offered are taken as failure rather than trusted.
        if (h.cbSrcLengthUsed > src_len || h.cbDstLengthUsed > h.cbDstLength) return -1;
        const int32_t used = static_cast<int32_t>(h.cbSrcLengthUsed);
        n = static_cast<int32_t>(h.cbDstLengthUsed);
        // Unconverted input is parked at the end of the source buffer, where the next call's
        // rotate brings it back in front of new bytes.
        st->Carry = static_cast<int32_t>(src_len) - used;
        if (st->Carry > 0) {
            std::memmove(st->pbSrc + st->cbSrc - st->Carry, st->pbSrc + used, static_cast<size_t>(st->Carry));
            rec->SrcPending = true;
        } else if (!end && n == 0 && used > 0) {
            rec->NoOutput = true;
        }
    }
    rec->DstBytes = n;
    rec->DstRead = 0;
    return n;
}

}  // namespace

// Compares only tag, bits, channels and rate; a null argument means no conversion.
bool acmMustConvert(const WAVEFORMATEX* pwfxSrc, const WAVEFORMATEX* pwfxDst) {
    if (!pwfxSrc || !pwfxDst) return false;
    return pwfxSrc->wFormatTag != pwfxDst->wFormatTag || pwfxSrc->wBitsPerSample != pwfxDst->wBitsPerSample ||
           pwfxSrc->nChannels != pwfxDst->nChannels || pwfxSrc->nSamplesPerSec != pwfxDst->nSamplesPerSec;
}

WAVEFORMATEX acmSuggestPCMFormat(const WAVEFORMATEX* pwfx) {
    WAVEFORMATEX r{};
    if (!pwfx) return r;
    // PCM input is returned as it is; otherwise a PCM suggestion is kept only if a stream to it
    // can open, else the result is all zeros.
    if (is_pcm(pwfx)) {
        std::memcpy(&r, pwfx, sizeof r);
        return r;
    }
    if (!acmAvailable() || !acmFormatSuggest || !acmStreamOpen) return r;
    WAVEFORMATEX dst{};
    dst.wFormatTag = WAVE_FORMAT_PCM;
    if (acmFormatSuggest(nullptr, pwfx, &dst, sizeof dst, ACM_FORMATSUGGESTF_WFORMATTAG) == MMSYSERR_NOERROR &&
        query_open(pwfx, &dst, 0))
        r = dst;
    return r;
}

// A parameter of zero or below leaves that property free. Example: 16-bit stereo PCM with Bits 8
// and the rest 0 differs in bits, so the ACM is asked for 8-bit PCM. On failure the input's copy
// is returned, not zeros.
WAVEFORMATEX acmSuggestPCMFormatEx(const WAVEFORMATEX* pwfx, int32_t Bits, int32_t Channels, int32_t SampleRate) {
    WAVEFORMATEX r{};
    if (!pwfx) return r;
    std::memcpy(&r, pwfx, sizeof r);
    if (is_pcm(pwfx) && (Bits <= 0 || Bits == pwfx->wBitsPerSample) &&
        (Channels <= 0 || Channels == pwfx->nChannels) &&
        (SampleRate <= 0 || static_cast<uint32_t>(SampleRate) == pwfx->nSamplesPerSec))
        return r;
    if (!acmAvailable() || !acmFormatSuggest || !acmStreamOpen) return r;
    WAVEFORMATEX dst{};
    dst.wFormatTag = WAVE_FORMAT_PCM;
    uint32_t flags = ACM_FORMATSUGGESTF_WFORMATTAG;
    if (Bits > 0) {
        dst.wBitsPerSample = static_cast<uint16_t>(Bits);
        flags |= ACM_FORMATSUGGESTF_WBITSPERSAMPLE;
    }
    if (Channels > 0) {
        dst.nChannels = static_cast<uint16_t>(Channels);
        flags |= ACM_FORMATSUGGESTF_NCHANNELS;
    }
    if (SampleRate > 0) {
        dst.nSamplesPerSec = static_cast<uint32_t>(SampleRate);
        flags |= ACM_FORMATSUGGESTF_NSAMPLESPERSEC;
    }
    if (acmFormatSuggest(nullptr, pwfx, &dst, sizeof dst, flags) == MMSYSERR_NOERROR && query_open(pwfx, &dst, 0))
        r = dst;
    return r;
}

// Also true when the formats already match.
bool acmQueryConvert(const WAVEFORMATEX* pwfxSrc, const WAVEFORMATEX* pwfxDst, bool RealTime) {
    if (!pwfxSrc || !pwfxDst || !acmAvailable() || !acmFormatSuggest || !acmStreamOpen) return false;
    return query_convert(pwfxSrc, pwfxDst, open_flags(RealTime), 0);
}

int32_t acmSizeOutputData(const WAVEFORMATEX* pwfxSrc, const WAVEFORMATEX* pwfxDst, int32_t SrcBytes) {
    if (!pwfxSrc || !pwfxDst || SrcBytes < 0 || !stream_calls_bound()) return -1;
    HACMSTREAM h = nullptr;
    // Opens a real stream only to size the output, then closes it.
    if (acmStreamOpen(&h, nullptr, pwfxSrc, pwfxDst, nullptr, 0, 0, 0) != MMSYSERR_NOERROR) return -1;
    uint32_t out = 0;
    const MMRESULT r = acmStreamSize(h, static_cast<uint32_t>(SrcBytes), &out, ACM_STREAMSIZEF_SOURCE);
    acmStreamClose(h, 0);
    if (r != MMSYSERR_NOERROR || out > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return -1;
    return static_cast<int32_t>(out);
}

TACMConvert* acmBeginConvert(const WAVEFORMATEX* pwfxSrc, const WAVEFORMATEX* pwfxDst, void* SrcBuffer,
                             int32_t SrcBufSize, bool RealTime) {
    if (!pwfxSrc || !pwfxDst || !stream_calls_bound()) return nullptr;
    // A header may give a block size of 0; a buffer below one block converts nothing.
    if (pwfxSrc->nBlockAlign == 0 || SrcBufSize <= 0 || SrcBufSize > std::numeric_limits<int32_t>::max() / 4)
        return nullptr;
    // Rounds down to whole blocks: nBlockAlign 4 and SrcBufSize 1023 give 1020; a buffer below one
    // block gives 0 and no record.
    const int32_t size = pwfxSrc->nBlockAlign * (SrcBufSize / pwfxSrc->nBlockAlign);
    if (size <= 0) return nullptr;
    auto* rec = new TACMConvert;
    rec->lpSrcBuffer = static_cast<uint8_t*>(SrcBuffer);
    rec->SrcBufSize = size;
    try {
        if (!build_convert_chain(rec, pwfxSrc, pwfxDst, open_flags(RealTime), 0)) {
            acmDoneConvert(rec);
            return nullptr;
        }
    } catch (...) {
        acmDoneConvert(rec);
        throw;
    }
    // The caller writes new bytes here: its own buffer, or the record's owned one when it passed
    // null.
    rec->lpSrcBuffer = rec->Stages.front()->pbSrc;
    return rec;
}

int32_t acmDoConvert(TACMConvert* pConvert, int32_t SrcBytes) { return run_convert(pConvert, SrcBytes, false); }

int32_t acmEndConvert(TACMConvert* pConvert, int32_t SrcBytes) { return run_convert(pConvert, SrcBytes, true); }

// Marks all output as read, drops parked bytes and sends each stream an empty START and END call;
// that call's result is not checked.
bool acmFlushConvert(TACMConvert* pConvert) {
    if (!pConvert) return false;
    pConvert->DstRead = pConvert->DstBytes;
    pConvert->SrcPending = false;
    pConvert->NoOutput = false;
    for (TACMConvertStage* st : pConvert->Stages) {
        st->Carry = 0;
        st->Header.cbSrcLength = 0;
        st->Header.cbDstLength = static_cast<uint32_t>(st->cbDst);
        if (acmStreamConvert)
            acmStreamConvert(st->hStream, &st->Header, ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END);
    }
    return true;
}

void acmDoneConvert(TACMConvert*& pConvert) {
    if (!pConvert) return;
    // Stages are released from last to first; without the unprepare and close calls only their
    // memory is freed.
    while (!pConvert->Stages.empty()) {
        TACMConvertStage* st = pConvert->Stages.back();
        pConvert->Stages.pop_back();
        if (acmStreamUnprepareHeader && acmStreamClose) {
            release_stage(st);
        } else {
            GlobalFreeMem(st->pbDst);
            GlobalFreeMem(st);
        }
    }
    if (pConvert->OwnSrcBuffer) GlobalFreeMem(pConvert->lpSrcBuffer);
    delete pConvert;
    // The caller's pointer is cleared so a second call does nothing.
    pConvert = nullptr;
}

}  // namespace mm
