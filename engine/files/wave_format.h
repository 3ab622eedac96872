// Size and copy of a wave format record (WAVEFORMATEX and its extra bytes).
// Copies live on the engine's global heap (GlobalAllocMem): free them with
// GlobalFreeMem.
//
// Thread contract: re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mmsystem.h"

namespace mm {

// 0 for null; 18 for PCM whatever its cbSize; 18 + cbSize otherwise.
uint32_t wioSizeOfWaveFormat(const WAVEFORMATEX* pwfx);

// A new copy of wioSizeOfWaveFormat bytes (null for null); a PCM copy gets
// cbSize 0. The record must hold the cbSize extra bytes it claims.
WAVEFORMATEX* wioCopyWaveFormat(const WAVEFORMATEX* pwfx);

// The same for a record of which only `available` bytes are readable (a format
// chunk from a file): the extra bytes are cut to what is there and the copy's
// cbSize says how many were kept. A 16-byte PCM record is accepted; fewer than
// 16 bytes give null.
WAVEFORMATEX* wioCopyWaveFormat(const WAVEFORMATEX* pwfx, size_t available);

}  // namespace mm
