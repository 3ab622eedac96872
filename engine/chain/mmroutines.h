// The engine's routine variables: process-wide pointers to small routines,
// bound at start-up (here: constant-initialised, so they are valid before any
// other static runs) and read-only afterwards. All integers are 32-bit signed
// unless said otherwise.
//
// Thread contract: the pointers never change; the routines are re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mm {

namespace routines {
void swap_small(int16_t& a, int16_t& b);
void swap_int(int32_t& a, int32_t& b);
int32_t min(int32_t a, int32_t b);
int32_t max(int32_t a, int32_t b);
int32_t min_max(int32_t x, int32_t lo, int32_t hi);
int32_t limit(int32_t x, int32_t a, int32_t b);
bool in_min_max(int32_t x, int32_t lo, int32_t hi);
bool in_range(int32_t x, int32_t a, int32_t b);
void inc_huge(void*& p, int32_t n);
void fill_mem(void* block, int32_t count, uint8_t value);
void fill_long(void* block, int32_t count, uint32_t value);
void move_mem(const void* source, void* target, int32_t count);
bool cmp_mem(const void* a, const void* b, uint32_t count);
}  // namespace routines

// Exchange the two values.
inline void (*const SwapSmall)(int16_t&, int16_t&) = routines::swap_small;
inline void (*const SwapInt)(int32_t&, int32_t&) = routines::swap_int;
inline void (*const SwapLong)(int32_t&, int32_t&) = routines::swap_int;
// b when b < a, else a.
inline int32_t (*const Min)(int32_t, int32_t) = routines::min;
// a when b < a, else b.
inline int32_t (*const Max)(int32_t, int32_t) = routines::max;
// lo when x < lo; else hi when x > hi; else x (the lower bound is tested first).
inline int32_t (*const MinMax)(int32_t, int32_t, int32_t) = routines::min_max;
// x clamped into [smaller of a and b, larger of a and b].
inline int32_t (*const Limit)(int32_t, int32_t, int32_t) = routines::limit;
// lo <= x <= hi.
inline bool (*const InMinMax)(int32_t, int32_t, int32_t) = routines::in_min_max;
// x in [smaller of a and b, larger of a and b], ends included.
inline bool (*const InRange)(int32_t, int32_t, int32_t) = routines::in_range;
// Advance the pointer by n bytes.
inline void (*const incHuge)(void*&, int32_t) = routines::inc_huge;
// Fill count bytes; nothing for a null block or a count <= 0.
inline void (*const GlobalFillMem)(void*, int32_t, uint8_t) = routines::fill_mem;
// Fill count bytes with the 32-bit pattern, little-endian; the last count mod 4
// bytes take its low byte. Nothing for a null block or a negative count.
inline void (*const GlobalFillLong)(void*, int32_t, uint32_t) = routines::fill_long;
// Copy count bytes (source, target, count), overlap handled; nothing for a
// count <= 0 or source == target.
inline void (*const GlobalMoveMem)(const void*, void*, int32_t) = routines::move_mem;
// The count bytes are equal (count 0 -> true).
inline bool (*const GlobalCmpMem)(const void*, const void*, uint32_t) = routines::cmp_mem;

}  // namespace mm
