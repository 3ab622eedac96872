/*
 * Gives the reader-class base its defaults: the class-level questions answer no, the per-file
 * members a reader must supply raise EAbstractError until a reader overrides them, and sample rate
 * and channels come from the current wave format.
 */
#include "engine/files/mmcustomfile.h"

namespace mm {

// A class that does not override this takes no file, so the registry passes on to the next class.
bool TMMCustomFileClassInfo::IsValidFile(const std::string&, TMMDecryptCallback, uint32_t, TMMDecryptMode) const {
    return false;
}

// Reports no information and leaves Info as it was.
bool TMMCustomFileClassInfo::GetFileInfoEx(const std::string&, TMMAudioFileInfo&, bool, TMMDecryptCallback, uint32_t,
                                           TMMDecryptMode) const {
    return false;
}

TMMCustomFile::TMMCustomFile(TMMComponent* AOwner) : TMMDSPComponent(AOwner) {}

// Each of these raises EAbstractError, so a reader that lacks an override fails at the call
// instead of returning a made-up value.
int32_t TMMCustomFile::GetOptimalReadSize() { throw EAbstractError(); }
void TMMCustomFile::SetTrailingHeader(int32_t) { throw EAbstractError(); }
int32_t TMMCustomFile::GetTrailingHeader() { throw EAbstractError(); }
bool TMMCustomFile::GetEmpty() { throw EAbstractError(); }
int32_t TMMCustomFile::GetPlayTime() { throw EAbstractError(); }
std::string TMMCustomFile::GetFileName() { throw EAbstractError(); }
void TMMCustomFile::SetFileName(const std::string&) { throw EAbstractError(); }
int32_t TMMCustomFile::GetPosition() { throw EAbstractError(); }
void TMMCustomFile::SetPosition(int32_t) { throw EAbstractError(); }
int32_t TMMCustomFile::GetPositionMs() { throw EAbstractError(); }
void TMMCustomFile::SetPositionMs(int32_t) { throw EAbstractError(); }
void TMMCustomFile::SetDecryptCallback(TMMDecryptCallback, uint32_t) { throw EAbstractError(); }
void TMMCustomFile::SetDecryptMode(TMMDecryptMode) { throw EAbstractError(); }
void TMMCustomFile::ScanFile(bool, uint32_t, TMMScanProgress) { throw EAbstractError(); }
void TMMCustomFile::ScanFileEx(uint32_t, TMMScanProgressEx) { throw EAbstractError(); }
void TMMCustomFile::EncryptFile(const std::string&, uint32_t, TMMDecryptCallback, TMMScanProgress) {
    throw EAbstractError();
}
bool TMMCustomFile::ReadID3Tag(TTAGInfo&) { throw EAbstractError(); }

// Gives 0 when no wave format is set, instead of reading through a null pointer.
int32_t TMMCustomFile::GetSampleRate() {
    const WAVEFORMATEX* f = GetPWaveFormat();
    return f ? static_cast<int32_t>(f->nSamplesPerSec) : 0;
}

int32_t TMMCustomFile::GetChannels() {
    const WAVEFORMATEX* f = GetPWaveFormat();
    return f ? f->nChannels : 0;
}

// Fires OnChange before OnChanged, and skips either one when it is unset.
void TMMCustomFile::DoChanged() {
    if (OnChange) OnChange(this);
    if (OnChanged) OnChanged(this);
}

}  // namespace mm
