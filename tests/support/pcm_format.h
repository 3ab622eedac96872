// A plain PCM wave format for tests that talk to the wave output layer
// directly, below the engine's format builders.
#pragma once

#include <cstdint>

#include "platform/mmsystem.h"

namespace quelmo::fixtures {

inline mm::WAVEFORMATEX pcm_format(uint16_t bits, uint16_t channels, uint32_t rate) {
    mm::WAVEFORMATEX f{};
    f.wFormatTag = mm::WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

}  // namespace quelmo::fixtures
