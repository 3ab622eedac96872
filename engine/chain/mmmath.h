// The engine's integer multiply-divide and range-scaling routines. Products are
// formed exactly (64-bit, 128-bit where 64 could overflow). A zero divisor gives
// 0 and a quotient beyond the result width saturates, so values derived from
// untrusted files never crash; callers still validate what they pass.
//
// Thread contract: pure functions.
#pragma once

#include <cstdint>

namespace mm {

// a*b/c, signed, truncated toward zero.
int32_t MulDiv32(int32_t a, int32_t b, int32_t c);
// a*b/c, signed, rounded to nearest, halves away from zero.
int32_t MulDiv32RN(int32_t a, int32_t b, int32_t c);
// Unsigned a*b/c rounded down, to nearest (halves up), and up.
uint32_t MulDivRD(uint32_t a, uint32_t b, uint32_t c);
uint32_t MulDivRN(uint32_t a, uint32_t b, uint32_t c);
uint32_t MulDivRU(uint32_t a, uint32_t b, uint32_t c);
// Quotient and remainder; a quotient above 16 bits saturates to 0xFFFF.
void DivMod32(uint32_t dividend, uint16_t divisor, uint16_t& result, uint16_t& remainder);
// Shift left, or arithmetically right, by n mod 32 bits.
int32_t Sal(int32_t a, int32_t n);
int32_t Sar(int32_t a, int32_t n);
// ((v-x1)*y2 + (x2-v)*y1) / (x2-x1): maps v from [x1,x2] onto [y1,y2].
int32_t RangeScale(int32_t v, int32_t x1, int32_t x2, int32_t y1, int32_t y2);    // truncated
int32_t RangeScaleRN(int32_t v, int32_t x1, int32_t x2, int32_t y1, int32_t y2);  // halves to even
double RangeScaleF(double v, double x1, double x2, double y1, double y2);
// a*b == c*d as exact products.
bool MulCompare(int32_t a, int32_t b, int32_t c, int32_t d);
// a*b/c with an exact 128-bit product, truncated toward zero.
int64_t MulDiv64(int64_t a, int64_t b, int64_t c);

}  // namespace mm
