// Device bases of the processing chain. TMMCustomSoundComponent spreads every
// state notification over the non-device links of its chain and on to the next
// device downstream; TMMCustomWaveOutComponent adds the device operations that
// the wave output implements. The operations left to descendants raise
// EAbstractError when called on a class that does not provide them.
//
// Spreading, for a device d:
//  - Opened: walk up from d to the head, or stop at d when another device lies
//    upstream (then the upstream-sound flag is set); walk down from there:
//    every non-device link gets SetBufferSize(d's size) and Opened, d is passed
//    over, the first other device gets the same and ends the walk; last d's own.
//  - Started, Paused, Restarted, Reseting, Looped: the same walks, without the
//    buffer size and the flag.
//  - Closed, Stopped: first the next device downstream gets it (and spreads it
//    itself); then the walks as above, ending at the next device without
//    calling it again; last d's own.
//
// Thread contract: as TMMDSPComponent; the upstream-sound flag is written by
// Opened on the owning thread and read by the device's pause there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/chain/mmdsp.h"
#include "engine/chain/mmtypes.h"

namespace mm {

class TMMCustomSoundComponent : public TMMDSPComponent {
  public:
    using TMMDSPComponent::TMMDSPComponent;

    void Opened() override;
    void Closed() override;
    void Started() override;
    void Paused() override;
    void Restarted() override;
    void Stopped() override;
    void Reseting() override;
    void Looped() override;

    virtual void SetNumBuffers(int32_t Value);
    virtual int32_t GetNumBuffers();
    virtual void SetDeviceID(int32_t Value);
    virtual int32_t GetDeviceID();
    virtual void SetProductName(const std::string& Value);
    virtual std::string GetProductName();
    virtual void SetCallBackMode(TMMCBMode Value);
    virtual TMMCBMode GetCallBackMode();

    // Another device lies upstream (found by the last Opened).
    bool UpstreamSound() const { return upstream_sound_; }

  private:
    TMMDSPComponent* SpreadStart(bool mark_upstream);
    void SpreadDown(TMMDSPComponent* start, const std::function<void(TMMDSPComponent*)>& tell,
                    bool tell_device);
    void SpreadPlain(const std::function<void(TMMDSPComponent*)>& tell);
    void SpreadEnding(const std::function<void(TMMDSPComponent*)>& tell);

    bool upstream_sound_ = false;
};

class TMMCustomWaveOutComponent : public TMMCustomSoundComponent {
  public:
    using TMMCustomSoundComponent::TMMCustomSoundComponent;

    virtual int64_t GetPosition();
    virtual void Open();
    virtual void Close();
    virtual void Reset();
    virtual void Start();
    virtual void Pause();
    virtual void Restart();
    virtual void Stop();
};

bool IsSoundComponent(const TMMComponent* c);

}  // namespace mm
