// The binding of the Audio Compression Manager: one routine variable per ACM
// function, set once at start-up by acmBind (our in-process ACM of
// platform/acm stands in for the system library). The engine calls the ACM
// only through these variables, so a test can install a driver of its own by
// setting them (and acmDLLLoaded).
//
// Only eight functions exist on our platform; the other variables stay null.
//
// Thread contract: acmBind and any test that changes the variables run before
// any component exists (or while none converts); afterwards the variables are
// read-only and may be read from any thread.
#pragma once

#include <cstdint>

#include "platform/acm.h"

namespace mm {

using TacmGetVersion = uint32_t (*)();
using TacmFormatSuggest = MMRESULT (*)(HACMDRIVER, const WAVEFORMATEX*, WAVEFORMATEX*, uint32_t, uint32_t);
using TacmStreamOpen = MMRESULT (*)(HACMSTREAM*, HACMDRIVER, const WAVEFORMATEX*, const WAVEFORMATEX*,
                                    const WAVEFILTER*, uintptr_t, uintptr_t, uint32_t);
using TacmStreamClose = MMRESULT (*)(HACMSTREAM, uint32_t);
using TacmStreamSize = MMRESULT (*)(HACMSTREAM, uint32_t, uint32_t*, uint32_t);
using TacmStreamHeader = MMRESULT (*)(HACMSTREAM, ACMSTREAMHEADER*, uint32_t);
// A function the platform does not provide: the variable is always null.
using TacmUnbound = void (*)();

extern bool acmDLLLoaded;
extern uintptr_t acmDLLHandle;

extern TacmGetVersion acmGetVersion;
extern TacmUnbound acmMetrics;
extern TacmUnbound acmDriverEnum;
extern TacmUnbound acmDriverID;
extern TacmUnbound acmDriverAdd;
extern TacmUnbound acmDriverRemove;
extern TacmUnbound acmDriverOpen;
extern TacmUnbound acmDriverClose;
extern TacmUnbound acmDriverMessage;
extern TacmUnbound acmDriverPriority;
extern TacmUnbound acmDriverDetails;
extern TacmUnbound acmFormatTagDetails;
extern TacmUnbound acmFormatTagEnum;
extern TacmUnbound acmFormatDetails;
extern TacmUnbound acmFormatEnum;
extern TacmFormatSuggest acmFormatSuggest;
extern TacmUnbound acmFormatChoose;
extern TacmUnbound acmFilterTagDetails;
extern TacmUnbound acmFilterTagEnum;
extern TacmUnbound acmFilterDetails;
extern TacmUnbound acmFilterEnum;
extern TacmUnbound acmFilterChoose;
extern TacmStreamOpen acmStreamOpen;
extern TacmStreamClose acmStreamClose;
extern TacmStreamSize acmStreamSize;
extern TacmUnbound acmStreamReset;
extern TacmUnbound acmStreamMessage;
extern TacmStreamHeader acmStreamConvert;
extern TacmStreamHeader acmStreamPrepareHeader;
extern TacmStreamHeader acmStreamUnprepareHeader;

// Binds our ACM: acmDLLLoaded and acmGetVersion first; the others only when
// the version is 2.00 or later. Runs once; later calls change nothing.
void acmBind();
// Clears every variable and acmDLLLoaded (shutdown, and tests that need the
// binding absent). acmBind may bind again afterwards.
void acmUnbind();

// The ACM is available: bound, and version 2.00 or later (asked afresh).
bool acmAvailable();

}  // namespace mm
