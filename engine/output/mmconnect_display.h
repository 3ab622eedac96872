// What the connector needs of a display control (level bar, meter,
// oscilloscope, light, spectrum, spectrogram): take a PCM format, show one
// slice of PCM bytes, clear, and say how many bytes one slice has.
//
// Thread contract: every operation is called on the user-interface thread
// (the connector's processing and its property writers run there).
#pragma once

#include <cstdint>

#include "platform/mmsystem.h"

namespace mm {

class IPcmDisplay {
  public:
    virtual ~IPcmDisplay() = default;
    // The PCM format of the slices to come (the pointer is valid for the call).
    virtual void SetPCMWaveFormat(const WAVEFORMATEX* pwfx) = 0;
    // One slice of BytesPerRefresh() bytes.
    virtual void RefreshPCMData(const void* data) = 0;
    virtual void ResetData() = 0;
    virtual int32_t BytesPerRefresh() const = 0;
};

// An oscilloscope: how it scrolls decides how far the connector moves on.
class IOscopeDisplay : public IPcmDisplay {
  public:
    virtual bool Scroll() const { return false; }
    virtual bool Accelerate() const { return false; }
    virtual int32_t FFTLength() const { return 0; }
    virtual int32_t BitLength() const { return 0; }
    virtual int32_t Mode() const { return 0; }
};

class ISpectrogramDisplay : public IPcmDisplay {
  public:
    virtual bool Accelerate() const { return false; }
};

}  // namespace mm
