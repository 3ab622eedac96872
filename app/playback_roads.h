// The two readers the playback roads link to the wave output: the raw PCM
// file reader (PCMFile with its wave object) and the MPEG reader (MpegFile).
// The player sees them through these small interfaces, so that the roads do
// not depend on how each reader is built; an adapter per reader class links
// the engine's component.
//
// Thread contract: every operation runs on the user-interface thread; the
// component's buffer loads run where the wave output loads buffers. A
// positioning call comes only while the output is paused or closed.
#pragma once

#include <cstdint>
#include <string>

#include "engine/chain/mmdsp.h"
#include "engine/files/mmwaveio.h"

namespace quelmo {

// Why a road's data ended before its length, as its reader saw it. A cart
// whose data ends so is told to the operator once it has stopped.
struct ReadFault {
    enum class Kind { None, Failed, EndedShort };
    Kind kind = Kind::None;
    std::string detail;  // Failed: what the system or the decoder library said
};

class PcmRoad {
  public:
    virtual ~PcmRoad() = default;
    // The chain link (PCMFile); the player makes it DSP1's input.
    virtual mm::TMMDSPComponent* component() = 0;
    // Hands a raw PCM control block to the wave object, which owns it from then on.
    virtual void SetPWaveIOCB(mm::PWAVEIOCB cb) = 0;
    virtual void SetEnabled(bool on) = 0;
    // Milliseconds.
    virtual int32_t GetLength() = 0;
    virtual int32_t GetPosition() = 0;
    // Clamped to the wave's length.
    virtual void SetPosition(int32_t ms) = 0;
    // Ends the play region at ms (takes effect at the next start).
    virtual void SetEndPos(int32_t ms) = 0;
    virtual int32_t GetSampleRate() = 0;
    // Why the last playback's reads ended before the wave's length; asked
    // once the playback has stopped.
    virtual ReadFault readFault() { return {}; }
};

class MpegRoad {
  public:
    virtual ~MpegRoad() = default;
    virtual mm::TMMDSPComponent* component() = 0;
    virtual void SetFileOffset(int32_t start, int32_t second) = 0;
    virtual void SetFileName(const std::string& path) = 0;
    virtual void LoadFromFile(const std::string& path) = 0;
    virtual void SetEnabled(bool on) = 0;
    virtual int32_t GetPlayTime() = 0;
    virtual int32_t GetPositionMs() = 0;
    virtual void SetPositionMs(int32_t ms) = 0;
    virtual int32_t GetSampleRate() = 0;
    // Channels of the decoded stream (1 or 2) once a file is loaded, else 0.
    virtual int32_t GetChannels() = 0;
    // Ends the feed at ms of the decoded audio (-1: at the end of the file), so
    // that what the output holds plays out; set after the file is loaded.
    virtual void SetEndMs(int32_t ms) = 0;
    // Why the last playback's feed ended before the stream's play time, or
    // the error the decoder library gave; asked once the playback has stopped.
    virtual ReadFault readFault() { return {}; }
};

}  // namespace quelmo
