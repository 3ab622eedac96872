// The buffer that travels along a processing chain: the system's wave header
// followed by the chain's own fields, and the chain's buffer events.
//
// A device allocates each buffer as one block: the header at its start and the
// audio data WaveHdrDataOffset bytes in (the header's size rounded up to 16, so
// the data never lies over the header's last fields on any target).
//
// Thread contract: a header belongs to whoever holds it in the ring (the
// device, the driver or the chain during a load); the chain itself takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "engine/chain/mmobject.h"
#include "platform/mmsystem.h"

namespace mm {

struct TMMLoopRec {
    int32_t LoopFlag;    // -1 looping on, 0 off; set by the wave output before each load
    int32_t LoopCount;   // how many times to loop, 0 = without end
    int32_t LoopsLeft;   // loops still to go, counted down by the reader
    int32_t LoopedMark;  // -1 when a reader went back to the start while filling this buffer
};

struct TMMWaveHdr {
    WAVEHDR WaveHdr;         // first: the driver is handed a pointer to it
    uint32_t SavedBytes;     // bytes recorded, kept while the driver holds the buffer
    TMMWaveHdr* PlayingHdr;  // the header the device plays now (set on hand-over)
    TMMLoopRec LoopRec;
};

inline constexpr std::size_t WaveHdrDataOffset = (sizeof(TMMWaveHdr) + 15) / 16 * 16;
static_assert(WaveHdrDataOffset >= sizeof(TMMWaveHdr) && WaveHdrDataOffset % 16 == 0);
static_assert(offsetof(TMMWaveHdr, WaveHdr) == 0, "the system header must come first");

// The chain header that holds a system header handed back by the driver.
inline TMMWaveHdr* AsMMWaveHdr(WAVEHDR* h) {
    return reinterpret_cast<TMMWaveHdr*>(h);
}
// The audio data of a header that sits at the start of its block.
inline char* WaveHdrData(TMMWaveHdr* h) {
    return reinterpret_cast<char*>(h) + WaveHdrDataOffset;
}

using TMMBufferEvent = std::function<void(TObject* Sender, TMMWaveHdr* lpWaveHdr)>;
using TMMBufferLoadEvent = std::function<void(TObject* Sender, TMMWaveHdr* lpWaveHdr, bool& MoreBuffers)>;

enum class TMMPort : uint8_t { poInput, poOutput };

}  // namespace mm
