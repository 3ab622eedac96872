// apt-X data made in code for tests and benchmarks, encoded
// with libopenaptx in the layout of the codec library (stereo LLRR groups,
// mono a sequence of one channel's codewords): n frames of C channels give
// n x C / 2 bytes, n taken down to a multiple of 4.
#pragma once

#include <cstdint>
#include <vector>

namespace fixtures {

// Encodes interleaved 16-bit PCM of 1 or 2 channels (empty on failure).
// Mono is coded as a stereo pair of two equal channels, of which the left
// codewords are kept.
std::vector<uint8_t> encode_aptx(const std::vector<int16_t>& pcm, int channels);

// apt-X data of a tone (see tone_pcm in mpeg_fixtures.h) of the given length.
std::vector<uint8_t> make_aptx_tone(int rate, int channels, double seconds, double freq = 1000.0);

// The PCM that make_aptx_tone encodes.
std::vector<int16_t> aptx_tone_pcm(int rate, int channels, double seconds, double freq = 1000.0);

}  // namespace fixtures
