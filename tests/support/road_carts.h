// Noise carts of each of the player's roads (big-endian PCM at 48 kHz, MPEG
// Layer II at 48 kHz, apt-X at 32 kHz), with the audio a device should play
// for each as the reference decoders give it: what the real-time tests and
// the dropouts benchmark play and look for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/cart_fixtures.h"

namespace quelmo::fixtures {

enum class CartRoad { PCM, MPEG, AptX };

inline int road_rate(CartRoad r) {
    return r == CartRoad::AptX ? 32000 : 48000;
}

struct RoadCart {
    CartSpec spec;
    std::vector<int16_t> audio;  // stereo, at the road's rate
    std::vector<uint8_t> coded;  // apt-X: the cart's coded audio
};

// `seconds` of noise that never holds a zero frame; an MPEG cart's reference
// is decoded from `scratch`, a file the call writes.
RoadCart noise_road_cart(CartRoad road, const std::string& description, double seconds, uint32_t seed,
                         const std::string& scratch);

}  // namespace quelmo::fixtures
