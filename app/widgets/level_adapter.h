// Lets the connector feed a level bar: the engine's display interface over a
// LevelBar. The adapter does not own the bar; destroy the adapter (or take it
// off the connector) before the bar goes.
//
// The connector shows a buffer as the device takes it; a sound server plays
// it only later. With a lead set, each slice waits until it is heard: the
// lead is asked for as the slice comes, and the bar gets it that much later.
//
// User-interface thread only (the connector calls displays there).
#pragma once

#include <QPointer>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "app/widgets/level_bar.h"
#include "engine/output/mmconnect_display.h"

namespace quelmo {

class LevelAdapter : public mm::IPcmDisplay {
  public:
    explicit LevelAdapter(LevelBar* bar);

    // How long (ms) a slice handed on now is still to be heard; none: at once.
    void setLead(std::function<int64_t()> lead_ms) { lead_ = std::move(lead_ms); }
    // Slices waiting to be heard (tests).
    std::size_t waiting() const { return waiting_.size(); }

    void SetPCMWaveFormat(const mm::WAVEFORMATEX* pwfx) override;
    void RefreshPCMData(const void* data) override;
    void ResetData() override;
    int32_t BytesPerRefresh() const override;

    LevelBar* bar() const { return bar_; }

  private:
    using Clock = std::chrono::steady_clock;
    struct Slice {
        Clock::time_point due;
        std::vector<std::uint8_t> data;
    };
    void feedDue();
    void drop();

    QPointer<LevelBar> bar_;  // a bar that has gone is skipped
    std::function<int64_t()> lead_;
    std::deque<Slice> waiting_;
    QTimer timer_;
};

}  // namespace quelmo
