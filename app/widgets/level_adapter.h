// Lets the connector feed a level bar: the engine's display interface over a
// LevelBar. The adapter does not own the bar; destroy the adapter (or take it
// off the connector) before the bar goes.
//
// User-interface thread only (the connector calls displays there).
#pragma once

#include <QPointer>

#include "app/widgets/level_bar.h"
#include "engine/output/mmconnect_display.h"

namespace quelmo {

class LevelAdapter : public mm::IPcmDisplay {
  public:
    explicit LevelAdapter(LevelBar* bar) : bar_(bar) {}

    void SetPCMWaveFormat(const mm::WAVEFORMATEX* pwfx) override;
    void RefreshPCMData(const void* data) override;
    void ResetData() override;
    int32_t BytesPerRefresh() const override;

    LevelBar* bar() const { return bar_; }

  private:
    QPointer<LevelBar> bar_;  // a bar that has gone is skipped
};

}  // namespace quelmo
