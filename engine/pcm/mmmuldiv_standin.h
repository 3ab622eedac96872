// Temporary stand-in for the engine's multiply-divide routine until the
// shared support routines are merged.
#pragma once
#include <cstdint>
namespace mm {
inline int32_t MulDiv32(int32_t a, int32_t b, int32_t c) {
    return static_cast<int32_t>(int64_t{a} * b / c);
}
}  // namespace mm
