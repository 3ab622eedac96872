// The WAVE resources compiled into the engine's file tests: what the build
// step writes and what the tests expect to read back.
#pragma once

#include <cstdint>

#include "tests/support/wave_fixtures.h"

namespace mm::fixtures {

// "TONE": a well-formed 16-bit stereo PCM wave of ramp16 frames.
inline constexpr char kToneResource[] = "TONE";
inline constexpr uint32_t kToneRate = 11025;
inline constexpr uint16_t kToneChannels = 2;
inline constexpr uint32_t kToneFrames = 2500;
// "TEXT": a resource that is no RIFF WAVE image.
inline constexpr char kTextResource[] = "TEXT";

inline Bytes tone_resource_data() {
    return pcm16(kToneFrames, kToneChannels, ramp16);
}
inline Bytes tone_resource_image() {
    return pcm_wave(16, kToneChannels, kToneRate, tone_resource_data());
}

}  // namespace mm::fixtures
