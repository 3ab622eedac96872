/*
 * Plain implementations behind the routine pointers: swaps, clamps and range tests on 32-bit
 * values, and byte fill, move and compare that return early on null pointers or non-positive
 * counts.
 */
#include "engine/chain/mmroutines.h"

#include <cstring>

namespace mm::routines {

void swap_small(int16_t& a, int16_t& b) {
    int16_t t = a;
    a = b;
    b = t;
}

void swap_int(int32_t& a, int32_t& b) {
    int32_t t = a;
    a = b;
    b = t;
}

int32_t min(int32_t a, int32_t b) {
    // Ties return a.
    return b < a ? b : a;
}
int32_t max(int32_t a, int32_t b) {
    return b < a ? a : b;
}

int32_t min_max(int32_t x, int32_t lo, int32_t hi) {
    if (x < lo) return lo;
    if (x > hi) return hi;
    return x;
}

int32_t limit(int32_t x, int32_t a, int32_t b) {
    // The bounds are ordered first, so limit(5, 10, 0) returns 5 and limit(20, 10, 0) returns 10.
    const int32_t lo = a < b ? a : b;
    const int32_t hi = a < b ? b : a;
    return x < lo ? lo : (x > hi ? hi : x);
}

bool in_min_max(int32_t x, int32_t lo, int32_t hi) {
    return lo <= x && x <= hi;
}

bool in_range(int32_t x, int32_t a, int32_t b) {
    const int32_t lo = a < b ? a : b;
    const int32_t hi = a < b ? b : a;
    return lo <= x && x <= hi;
}

void inc_huge(void*& p, int32_t n) {
    p = static_cast<char*>(p) + n;
}

void fill_mem(void* block, int32_t count, uint8_t value) {
    if (!block || count <= 0) return;
    std::memset(block, value, static_cast<size_t>(count));
}

void fill_long(void* block, int32_t count, uint32_t value) {
    if (!block || count <= 0) return;
    auto* p = static_cast<uint8_t*>(block);
    const uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    const int32_t whole = count / 4;
    for (int32_t i = 0; i < whole; ++i, p += 4) std::memcpy(p, le, 4);
    // Bytes are stored one by one, so the pattern is little-endian on any host: count 6 with
    // 0x11223344 writes 44 33 22 11 44 44.
    for (int32_t i = 0; i < count % 4; ++i) *p++ = le[0];
}

void move_mem(const void* source, void* target, int32_t count) {
    if (count <= 0 || source == target || !source || !target) return;
    std::memmove(target, source, static_cast<size_t>(count));
}

bool cmp_mem(const void* a, const void* b, uint32_t count) {
    // A zero count returns true without touching either pointer.
    if (count == 0) return true;
    return std::memcmp(a, b, count) == 0;
}

}  // namespace mm::routines
