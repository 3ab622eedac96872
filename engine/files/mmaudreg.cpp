/*
 * Fills the registry with the wave and MPEG readers; their numbers, not the call order, decide
 * which detection asks first.
 */
#include "engine/files/mmaudreg.h"

#include "engine/files/mmaudio.h"
#include "engine/files/mmmpeg.h"
#include "engine/files/mmwavefile.h"

namespace mm {

void RegisterStandardAudioFiles() {
    DoRegisterCustomAudioFile(TMMWaveFile::ClassRef(), 5);
    DoRegisterCustomAudioFile(TMMMPEGFile::ClassRef(), 1);
}

}  // namespace mm
