/*
 * Integer multiply-divide and range-scaling helpers that form each product in a wider type
 * (64-bit, or __int128 where 64 bits could overflow), divide, then clamp the quotient to the
 * result type through the sat helpers. The two integer range-scale variants share range_parts,
 * which builds the exact numerator and divisor once, and differ only in how they round the
 * quotient.
 */
#include "engine/chain/mmmath.h"

#include <limits>

namespace mm {

namespace {
using i128 = __int128;

// Clamps to the int32 range; for example MulDiv32(INT32_MIN, 1, -1) gives 2^31 here and returns
// INT32_MAX.
int32_t sat32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int32_t sat32(i128 v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

uint32_t satu32(uint64_t v) {
    return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(v);
}

// The range-scale numerator and divisor, exact.
void range_parts(int32_t v, int32_t x1, int32_t x2, int32_t y1, int32_t y2, i128& num, i128& den) {
    // Each difference is widened to 64 bits before subtracting, since x2 - v can reach 2^32 - 1;
    // the products and their sum then need 128 bits. Example: v=5, x1=0, x2=10, y1=0, y2=100 gives
    // num 500 and den 10, so RangeScale returns 50.
    num = static_cast<i128>(static_cast<int64_t>(v) - x1) * y2 +
          static_cast<i128>(static_cast<int64_t>(x2) - v) * y1;
    den = static_cast<int64_t>(x2) - x1;
}
}  // namespace

int32_t MulDiv32(int32_t a, int32_t b, int32_t c) {
    if (c == 0) return 0;
    const int64_t p = static_cast<int64_t>(a) * b;
    return sat32(p / c);  // |p| < 2^62: the division cannot overflow
}

int32_t MulDiv32RN(int32_t a, int32_t b, int32_t c) {
    if (c == 0) return 0;
    const int64_t p = static_cast<int64_t>(a) * b;
    const int64_t q = p / c;
    const int64_t r = p % c;
    // (2*r)/c adds one, with the quotient's sign, when the remainder is at least half of c: 5/2
    // gives 2 + 2/2 = 3, and -5/2 gives -2 + (-2)/2 = -3.
    return sat32(q + (2 * r) / c);
}

uint32_t MulDivRD(uint32_t a, uint32_t b, uint32_t c) {
    if (c == 0) return 0;
    return satu32(static_cast<uint64_t>(a) * b / c);
}

uint32_t MulDivRN(uint32_t a, uint32_t b, uint32_t c) {
    if (c == 0) return 0;
    // Two 32-bit factors plus c/2 or c-1 still fit in 64 bits, so the rounding bias cannot wrap.
    // Example: MulDivRU(10, 1, 3) is (10 + 2) / 3 = 4.
    return satu32((static_cast<uint64_t>(a) * b + c / 2) / c);
}

uint32_t MulDivRU(uint32_t a, uint32_t b, uint32_t c) {
    if (c == 0) return 0;
    return satu32((static_cast<uint64_t>(a) * b + (c - 1)) / c);
}

void DivMod32(uint32_t dividend, uint16_t divisor, uint16_t& result, uint16_t& remainder) {
    if (divisor == 0) {
        result = 0;
        remainder = 0;
        return;
    }
    const uint32_t q = dividend / divisor;
    result = q > 0xFFFFu ? 0xFFFFu : static_cast<uint16_t>(q);
    remainder = static_cast<uint16_t>(dividend % divisor);
}

int32_t Sal(int32_t a, int32_t n) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) << (static_cast<uint32_t>(n) & 31u));
}

int32_t Sar(int32_t a, int32_t n) {
    return a >> (static_cast<uint32_t>(n) & 31u);
}

int32_t RangeScale(int32_t v, int32_t x1, int32_t x2, int32_t y1, int32_t y2) {
    i128 num, den;
    range_parts(v, x1, x2, y1, y2, num, den);
    if (den == 0) return 0;
    return sat32(num / den);
}

int32_t RangeScaleRN(int32_t v, int32_t x1, int32_t x2, int32_t y1, int32_t y2) {
    i128 num, den;
    range_parts(v, x1, x2, y1, y2, num, den);
    if (den == 0) return 0;
    if (den < 0) {
        num = -num;
        den = -den;
    }
    i128 q = num / den;
    i128 r = num % den;  // sign of num
    if (r < 0) {         // floor division
        q -= 1;
        r += den;
    }
    const i128 twice = 2 * r;
    // Halves go to the even neighbour: over x [0,4] and y [0,2], v=1 gives num 2, q 0, r 2, twice
    // == den and q even, so 0; v=3 gives q 1, odd, so 2.
    if (twice > den || (twice == den && (q & 1) != 0)) q += 1;
    return sat32(q);
}

double RangeScaleF(double v, double x1, double x2, double y1, double y2) {
    const double den = x2 - x1;
    if (den == 0.0) return 0.0;
    return ((v - x1) * y2 + (x2 - v) * y1) / den;
}

bool MulCompare(int32_t a, int32_t b, int32_t c, int32_t d) {
    return static_cast<int64_t>(a) * b == static_cast<int64_t>(c) * d;
}

int64_t MulDiv64(int64_t a, int64_t b, int64_t c) {
    if (c == 0) return 0;
    const i128 q = static_cast<i128>(a) * b / c;
    if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(q);
}

}  // namespace mm
