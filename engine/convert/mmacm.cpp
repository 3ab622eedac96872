/*
 * Holds the ACM routine variables and fills them from the in-process platform ACM. acmBind binds
 * the version routine first and the suggest and stream routines only for a version of 2.00 or
 * later; acmUnbind clears them and lets acmBind run again. Variables whose type is TacmUnbound are
 * never assigned by either.
 */
#include "engine/convert/mmacm.h"

namespace mm {

bool acmDLLLoaded = false;
uintptr_t acmDLLHandle = 0;

TacmGetVersion acmGetVersion = nullptr;
TacmUnbound acmMetrics = nullptr;
TacmUnbound acmDriverEnum = nullptr;
TacmUnbound acmDriverID = nullptr;
TacmUnbound acmDriverAdd = nullptr;
TacmUnbound acmDriverRemove = nullptr;
TacmUnbound acmDriverOpen = nullptr;
TacmUnbound acmDriverClose = nullptr;
TacmUnbound acmDriverMessage = nullptr;
TacmUnbound acmDriverPriority = nullptr;
TacmUnbound acmDriverDetails = nullptr;
TacmUnbound acmFormatTagDetails = nullptr;
TacmUnbound acmFormatTagEnum = nullptr;
TacmUnbound acmFormatDetails = nullptr;
TacmUnbound acmFormatEnum = nullptr;
TacmFormatSuggest acmFormatSuggest = nullptr;
TacmUnbound acmFormatChoose = nullptr;
TacmUnbound acmFilterTagDetails = nullptr;
TacmUnbound acmFilterTagEnum = nullptr;
TacmUnbound acmFilterDetails = nullptr;
TacmUnbound acmFilterEnum = nullptr;
TacmUnbound acmFilterChoose = nullptr;
TacmStreamOpen acmStreamOpen = nullptr;
TacmStreamClose acmStreamClose = nullptr;
TacmStreamSize acmStreamSize = nullptr;
TacmUnbound acmStreamReset = nullptr;
TacmUnbound acmStreamMessage = nullptr;
TacmStreamHeader acmStreamConvert = nullptr;
TacmStreamHeader acmStreamPrepareHeader = nullptr;
TacmStreamHeader acmStreamUnprepareHeader = nullptr;

namespace {
// Makes acmBind's body run once until acmUnbind clears it.
bool g_bound_once = false;
}

void acmBind() {
    if (g_bound_once) return;
    g_bound_once = true;
    // The in-process ACM is always there; the handle only marks "loaded".
    acmDLLHandle = 1;
    acmGetVersion = &quelmo::platform::acm_get_version;
    acmDLLLoaded = true;
    // The version sits in the high 16 bits; below 2.00 the ACM still counts as loaded, but the
    // stream routines stay null and acmAvailable reports false.
    if ((acmGetVersion() >> 16) < 0x0200) return;
    acmFormatSuggest = &quelmo::platform::acm_format_suggest;
    acmStreamOpen = &quelmo::platform::acm_stream_open;
    acmStreamClose = &quelmo::platform::acm_stream_close;
    acmStreamSize = &quelmo::platform::acm_stream_size;
    acmStreamConvert = &quelmo::platform::acm_stream_convert;
    acmStreamPrepareHeader = &quelmo::platform::acm_stream_prepare_header;
    acmStreamUnprepareHeader = &quelmo::platform::acm_stream_unprepare_header;
}

void acmUnbind() {
    // Clearing the guard lets a later acmBind bind again.
    g_bound_once = false;
    acmDLLLoaded = false;
    acmDLLHandle = 0;
    acmGetVersion = nullptr;
    acmFormatSuggest = nullptr;
    acmStreamOpen = nullptr;
    acmStreamClose = nullptr;
    acmStreamSize = nullptr;
    acmStreamConvert = nullptr;
    acmStreamPrepareHeader = nullptr;
    acmStreamUnprepareHeader = nullptr;
}

// The version is asked on every call, so a test's own acmGetVersion changes the answer at once.
bool acmAvailable() { return acmDLLLoaded && acmGetVersion && (acmGetVersion() >> 16) >= 0x0200; }

}  // namespace mm
