#include "app/widgets/level_adapter.h"

#include <algorithm>

namespace quelmo {

namespace {
// A lead longer than any sound server holds is no lead to wait for.
constexpr int64_t kLongestLeadMs = 2000;
// Slices held at most (a display refresh every few ms over the longest lead).
constexpr std::size_t kMostWaiting = 512;
}  // namespace

LevelAdapter::LevelAdapter(LevelBar* bar) : bar_(bar) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { feedDue(); });
}

void LevelAdapter::SetPCMWaveFormat(const mm::WAVEFORMATEX* pwfx) {
    drop();
    if (bar_ && pwfx) bar_->setPcmFormat(pwfx->wBitsPerSample, pwfx->nChannels);
}

void LevelAdapter::RefreshPCMData(const void* data) {
    if (!bar_ || !data) return;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    const int64_t lead = lead_ ? std::clamp<int64_t>(lead_(), 0, kLongestLeadMs) : 0;
    if (lead == 0 && waiting_.empty()) {
        bar_->refreshPcm(bytes);
        return;
    }
    if (waiting_.size() >= kMostWaiting) {
        bar_->refreshPcm(waiting_.front().data.data());
        waiting_.pop_front();
    }
    const auto n = static_cast<std::size_t>(std::max(bar_->bytesPerRefresh(), 0));
    waiting_.push_back(
        {Clock::now() + std::chrono::milliseconds(lead), std::vector<std::uint8_t>(bytes, bytes + n)});
    if (!timer_.isActive()) feedDue();
}

void LevelAdapter::feedDue() {
    const auto now = Clock::now();
    // In order: a slice whose lead shrank waits for the one before it.
    while (!waiting_.empty() && waiting_.front().due <= now) {
        if (bar_) bar_->refreshPcm(waiting_.front().data.data());
        waiting_.pop_front();
    }
    if (waiting_.empty()) return;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(waiting_.front().due - now);
    timer_.start(static_cast<int>(std::max<int64_t>(wait.count(), 1)));
}

void LevelAdapter::drop() {
    waiting_.clear();
    timer_.stop();
}

void LevelAdapter::ResetData() {
    drop();
    if (bar_) bar_->resetData();
}

int32_t LevelAdapter::BytesPerRefresh() const { return bar_ ? bar_->bytesPerRefresh() : 0; }

}  // namespace quelmo
