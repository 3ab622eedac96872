// TMMDSPInterface: a stage that only raises events. The player's DSP1 is one
// (its OnBufferFilled swaps the bytes of every sample).
//
// Thread contract: as TMMDSPComponent. OnBufferLoad and OnBufferFilled run on
// the thread that loads buffers (the callback thread for refills); the seven
// notify events run where the device spreads its notifications (the
// user-interface thread).
#pragma once

#include "engine/chain/mmdsp.h"

namespace mm {

class TMMDSPInterface : public TMMDSPComponent {
  public:
    using TMMDSPComponent::TMMDSPComponent;

    bool ExposesInput() const override { return true; }
    bool ExposesOutput() const override { return true; }

    void Opened() override;
    void Closed() override;
    void Started() override;
    void Paused() override;
    void Restarted() override;
    void Stopped() override;
    void Looped() override;

    TNotifyEvent OnOpen;
    TNotifyEvent OnStart;
    TNotifyEvent OnPause;
    TNotifyEvent OnRestart;
    TNotifyEvent OnLooped;
    TNotifyEvent OnStop;
    TNotifyEvent OnClose;
};

}  // namespace mm
