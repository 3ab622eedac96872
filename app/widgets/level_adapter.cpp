#include "app/widgets/level_adapter.h"

namespace quelmo {

void LevelAdapter::SetPCMWaveFormat(const mm::WAVEFORMATEX* pwfx) {
    if (bar_ && pwfx) bar_->setPcmFormat(pwfx->wBitsPerSample, pwfx->nChannels);
}

void LevelAdapter::RefreshPCMData(const void* data) {
    if (bar_ && data) bar_->refreshPcm(static_cast<const std::uint8_t*>(data));
}

void LevelAdapter::ResetData() {
    if (bar_) bar_->resetData();
}

int32_t LevelAdapter::BytesPerRefresh() const { return bar_ ? bar_->bytesPerRefresh() : 0; }

}  // namespace quelmo
