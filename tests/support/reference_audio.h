// The cart audio as the Debian libraries decode it on their own, for tests
// that compare what a device heard with what the cart holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/heard_audio.h"

namespace quelmo::fixtures {

// libmpg123 decoding a whole MPEG file into interleaved 16-bit samples, with
// nothing trimmed; empty when it cannot. extra_flags go to MPG123_ADD_FLAGS
// (MPG123_MONO_LEFT and the like, for a mono mix-down).
std::vector<int16_t> mpg123_reference(const std::string& path, long extra_flags = 0);

// libopenaptx decoding a stereo apt-X stream (LLRR groups) at once, its
// 24-bit samples rounded to 16 bits.
std::vector<int16_t> aptx_reference_stereo(const std::vector<uint8_t>& coded);

// The same decoder fed the spans of `coded` one after another (a stereo
// stream has one byte per frame), as a road that seeks within the stream
// decodes it: its state carries over every jump.
std::vector<int16_t> aptx_road_stereo(const std::vector<uint8_t>& coded, const std::vector<RoadSpan>& road);

}  // namespace quelmo::fixtures
