/*
 * Sizes a wave format record and copies it onto the engine's global heap. The one-argument copy
 * passes the record's own size as the readable length to the two-argument copy, which clips to
 * what can be read and sets cbSize to the extra bytes it actually kept.
 */
#include "engine/files/wave_format.h"

#include <cstring>

#include "engine/chain/mmglobalmem.h"

namespace mm {

uint32_t wioSizeOfWaveFormat(const WAVEFORMATEX* pwfx) {
    if (!pwfx) return 0;
    if (pwfx->wFormatTag == WAVE_FORMAT_PCM) return sizeof(WAVEFORMATEX);
    return static_cast<uint32_t>(sizeof(WAVEFORMATEX)) + pwfx->cbSize;
}

WAVEFORMATEX* wioCopyWaveFormat(const WAVEFORMATEX* pwfx) {
    if (!pwfx) return nullptr;
    return wioCopyWaveFormat(pwfx, wioSizeOfWaveFormat(pwfx));
}

WAVEFORMATEX* wioCopyWaveFormat(const WAVEFORMATEX* pwfx, size_t available) {
    if (!pwfx || available < sizeof(PCMWAVEFORMAT)) return nullptr;
    // A record shorter than 18 bytes has no cbSize field: read only what is there.
    size_t size = available < sizeof(WAVEFORMATEX) ? available : wioSizeOfWaveFormat(pwfx);
    if (size > available) size = available;
    auto* copy =
        static_cast<WAVEFORMATEX*>(GlobalAllocMem(size < sizeof(WAVEFORMATEX) ? sizeof(WAVEFORMATEX) : size));
    std::memcpy(copy, pwfx, size);
    // For a non-PCM record given 30 readable bytes that claims cbSize 32, size is min(50, 30) = 30
    // and the copy's cbSize becomes 12; a 16-byte PCM record gets an 18-byte block with cbSize 0.
    if (copy->wFormatTag == WAVE_FORMAT_PCM || size <= sizeof(WAVEFORMATEX))
        copy->cbSize = 0;
    else
        copy->cbSize = static_cast<uint16_t>(size - sizeof(WAVEFORMATEX));
    return copy;
}

}  // namespace mm
