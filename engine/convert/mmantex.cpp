/*
 * Implements the IMA and DVI 4-bit coders declared in mmantex.h. The step and difference tables
 * are built at compile time. One templated decode step and one encode step work on a per-channel
 * Coder. The eight public routines load that state from TIMA_PARAMS, loop over whole units and
 * store the state back. The two variants share every line of code and differ only in which tables
 * the Variant parameter selects. An encoder keeps its last code pending in the state and applies
 * it at the start of the next sample, so the record carries it from one call to the next.
 */
#include "engine/convert/mmantex.h"

#include <algorithm>
#include <array>

namespace mm {

namespace {

using StepTable = std::array<int32_t, antex::kIndexCount>;
using DiffTable = std::array<std::array<uint16_t, 8>, antex::kIndexCount>;

// Step sizes for indices 0 to 88, rising to 32767. The DVI variant uses them as they stand, and
// both difference tables are computed from them.
constexpr StepTable kDviStep = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// The IMA steps are the DVI table with four entries replaced, at indices 3, 4, 8 and 86. Encode
// reads these steps; decode reads the difference tables.
constexpr StepTable make_ima_step() {
    StepTable s = kDviStep;
    s[3] = 9;
    s[4] = 10;
    s[8] = 15;
    s[86] = 27085;
    return s;
}
constexpr StepTable kImaStep = make_ima_step();

// Index change per code magnitude, the low three bits of the code: magnitudes 0 to 3 lower the
// index by one, and 4 to 7 raise it by 2, 4, 6 or 8. Decode clamps the result to 0..88.
constexpr std::array<int32_t, 8> kAdjust = {-1, -1, -1, -1, 2, 4, 6, 8};

// The standard rule (2m + 1) x step / 8, computed once for every index.
constexpr DiffTable make_dvi_diff() {
    DiffTable t{};
    for (int i = 0; i < antex::kIndexCount; ++i)
        for (int m = 0; m < 8; ++m)
            t[i][m] = static_cast<uint16_t>(std::min((2 * m + 1) * kDviStep[i] / 8, 32767));
    return t;
}

// The IMA rows that are known from the tag 3 decoder; the rest follow the
// standard rule over the standard steps, which reproduces rows 1 to 4 and 86.
constexpr DiffTable make_ima_diff() {
    DiffTable t{};
    // No clamp here: every entry fits a uint16, since the largest is 15 x 32767 / 8 = 61438.
    // Decode clamps the sum instead.
    for (int i = 0; i < antex::kIndexCount; ++i)
        for (int m = 0; m < 8; ++m) t[i][m] = static_cast<uint16_t>((2 * m + 1) * kDviStep[i] / 8);
    t[0] = {0, 2, 4, 6, 8, 10, 12, 13};
    t[1] = {1, 3, 5, 7, 9, 11, 13, 15};
    t[2] = {1, 3, 5, 7, 10, 12, 14, 16};
    t[3] = {1, 3, 6, 8, 11, 13, 16, 18};
    t[4] = {1, 4, 6, 9, 12, 15, 17, 20};
    t[8] = {1, 5, 9, 13, 17, 21, 25, 29};
    t[86] = {3385, 10157, 16928, 23700, 30471, 37243, 44014, 50786};
    t[87] = {3724, 11172, 18621, 26070, 33518, 40967, 48416, 55864};
    t[88] = {4096, 12288, 20479, 28671, 36863, 45055, 53246, 61438};
    return t;
}

constexpr DiffTable kDviDiff = make_dvi_diff();
constexpr DiffTable kImaDiff = make_ima_diff();

// Each row rises strictly, so a larger magnitude always moves the sample further.
constexpr bool rises_with_magnitude(const DiffTable& t) {
    for (const auto& row : t)
        for (int m = 1; m < 8; ++m)
            if (row[m] <= row[m - 1]) return false;
    return true;
}
// Each column never falls, so a higher index never gives a smaller difference for the same
// magnitude.
constexpr bool never_falls_with_index(const DiffTable& t) {
    for (int i = 1; i < antex::kIndexCount; ++i)
        for (int m = 0; m < 8; ++m)
            if (t[i][m] < t[i - 1][m]) return false;
    return true;
}
static_assert(rises_with_magnitude(kImaDiff), "an IMA row must rise with the magnitude");
static_assert(never_falls_with_index(kImaDiff), "no IMA entry may fall as the index rises");
// The top DVI rows end in equal clamped entries, so only the index order is asserted for them.
static_assert(never_falls_with_index(kDviDiff));
static_assert(kDviDiff[88][5] == 32767, "DVI entries stop at 32767");

// Chooses the table pair at compile time; each coder below is instantiated once per variant.
enum class Variant { Ima, Dvi };

template <Variant V>
constexpr const DiffTable& diff_table() {
    return V == Variant::Ima ? kImaDiff : kDviDiff;
}
template <Variant V>
constexpr const StepTable& step_table() {
    return V == Variant::Ima ? kImaStep : kDviStep;
}

// One channel's coder state, widened so that no step can overflow.
struct Coder {
    // The encoder's pending code, applied by the next encode. Decoders never write it back to the
    // record.
    int32_t code;
    int32_t index;
    int32_t sample;
};

// Masks the code to four bits and clamps the index, so a record holding any values gives in-range
// table lookups. The sample is taken as it is.
Coder load(int16_t code, int16_t index, int16_t sample) {
    return {code & 0xF, std::clamp<int32_t>(index, 0, antex::kIndexCount - 1), sample};
}

// Narrowing back loses nothing: code is 0..15, index is 0..88, and decode has kept the sample
// within int16.
void store(const Coder& c, int16_t& code, int16_t& index, int16_t& sample) {
    code = static_cast<int16_t>(c.code);
    index = static_cast<int16_t>(c.index);
    sample = static_cast<int16_t>(c.sample);
}

// Bit 3 of the code is the sign and bits 0..2 are the magnitude. Example, IMA at index 10 (step
// 19, a row built by the standard rule): code 0xB has magnitude 3 and difference 7 x 19 / 8 = 16,
// so the sample drops by 16 and the index falls to 9.
template <Variant V>
inline int32_t decode(Coder& c, int32_t code) {
    const int32_t m = code & 7;
    const int32_t d = diff_table<V>()[c.index][m];
    c.sample = std::clamp(code & 8 ? c.sample - d : c.sample + d, -32768, 32767);
    c.index = std::clamp(c.index + kAdjust[m], 0, antex::kIndexCount - 1);
    return c.sample;
}

// Applies the pending code first, so that the state matches what a decoder
// holds after the previous sample, then quantises by successive halving.
template <Variant V>
inline int32_t encode(Coder& c, int32_t x) {
    // Brings the sample and index up to date with the code returned last time. From a zero-filled
    // record, pending code 0 at index 0 adds 0 and leaves the index at 0.
    decode<V>(c, c.code);
    int32_t e = x - c.sample;
    int32_t code = 0;
    if (e < 0) {
        code = 8;
        e = -e;
    }
    // Each stage tests the remaining error against a halved step. Example, IMA at index 0 (step
    // 7), sample 0, x = 12: 12 >= 7 sets 4 and leaves 5; 5 >= 3 sets 2 and leaves 2; 2 >= 1 sets
    // 1. The code is 7, which the next call applies as kImaDiff[0][7] = 13.
    int32_t s = step_table<V>()[c.index];
    if (e >= s) {
        code |= 4;
        e -= s;
    }
    s >>= 1;
    if (e >= s) {
        code |= 2;
        e -= s;
    }
    s >>= 1;
    if (e >= s) code |= 1;
    c.code = code;
    return code;
}

// Reads a little-endian signed sample byte by byte, so the PCM buffer needs no particular
// alignment.
inline int32_t get16(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
// Writes the low 16 bits little-endian; decode has already kept the value within int16.
inline void put16(uint8_t* p, int32_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// Output counts are four times the input: keep them inside 32 bits.
constexpr int32_t kMaxLen = 0x1FFFFFFF;

// Returns output bytes; each one takes four PCM bytes, two samples, the first in the high nibble.
// Example: len 10 writes 2 bytes from 8 PCM bytes, and the last 2 bytes are not read.
template <Variant V>
int32_t encode_mono(uint8_t* out, const uint8_t* in, int32_t len, TIMA_PARAMS& p) {
    if (len <= 0) return 0;
    const int32_t bytes = std::min(len, kMaxLen) / 4;
    Coder c = load(p.LeftCode, p.LeftIndex, p.LeftSample);
    for (int32_t i = 0; i < bytes; ++i, in += 4) {
        const int32_t hi = encode<V>(c, get16(in));
        const int32_t lo = encode<V>(c, get16(in + 2));
        out[i] = static_cast<uint8_t>((hi << 4) | lo);
    }
    // The pending code goes into the record, so the next call applies it first.
    store(c, p.LeftCode, p.LeftIndex, p.LeftSample);
    return bytes;
}

template <Variant V>
int32_t decode_mono(const uint8_t* in, uint8_t* out, int32_t len, TIMA_PARAMS& p) {
    if (len <= 0) return 0;
    len = std::min(len, kMaxLen);
    Coder c = load(p.LeftCode, p.LeftIndex, p.LeftSample);
    for (int32_t i = 0; i < len; ++i, out += 4) {
        put16(out, decode<V>(c, in[i] >> 4));
        put16(out + 2, decode<V>(c, in[i] & 0xF));
    }
    // The code goes into a scratch copy, so the record keeps the encoder's pending code unchanged.
    int16_t code = p.LeftCode;
    store(c, code, p.LeftIndex, p.LeftSample);
    return len * 4;
}

// Loads both channels from one record and writes them back. The codes flag chooses whether the
// pending codes are stored too (encoders) or left as they were (decoders).
struct StereoCoder {
    Coder left, right;
    explicit StereoCoder(const TIMA_PARAMS& p)
        : left(load(p.LeftCode, p.LeftIndex, p.LeftSample)),
          right(load(p.RightCode, p.RightIndex, p.RightSample)) {}
    void store_to(TIMA_PARAMS& p, bool codes) const {
        int16_t lc = p.LeftCode, rc = p.RightCode;
        store(left, lc, p.LeftIndex, p.LeftSample);
        store(right, rc, p.RightIndex, p.RightSample);
        if (codes) {
            p.LeftCode = lc;
            p.RightCode = rc;
        }
    }
};

}  // namespace

int32_t WMPCMTOIMA(void* Adpcm, const void* Pcm, int32_t Len, TIMA_PARAMS& Params) {
    return encode_mono<Variant::Ima>(static_cast<uint8_t*>(Adpcm), static_cast<const uint8_t*>(Pcm), Len,
                                     Params);
}

int32_t WMPCMTODVI(void* Adpcm, const void* Pcm, int32_t Len, TIMA_PARAMS& Params) {
    return encode_mono<Variant::Dvi>(static_cast<uint8_t*>(Adpcm), static_cast<const uint8_t*>(Pcm), Len,
                                     Params);
}

// Left goes to the low nibble, where the tag 3 decoder reads it.
int32_t WSPCMTOIMA(const void* Pcm, void* Adpcm, int32_t Len, TIMA_PARAMS& Params) {
    if (Len <= 0) return 0;
    const auto* in = static_cast<const uint8_t*>(Pcm);
    auto* out = static_cast<uint8_t*>(Adpcm);
    const int32_t bytes = std::min(Len, kMaxLen) / 4;
    StereoCoder s(Params);
    for (int32_t i = 0; i < bytes; ++i, in += 4) {
        const int32_t l = encode<Variant::Ima>(s.left, get16(in));
        const int32_t r = encode<Variant::Ima>(s.right, get16(in + 2));
        // Right channel in the high nibble, left in the low one.
        out[i] = static_cast<uint8_t>((r << 4) | l);
    }
    s.store_to(Params, true);
    return bytes;
}

int32_t WSPCMTODVI(const void* Pcm, void* Adpcm, int32_t Len, TIMA_PARAMS& Params) {
    if (Len <= 0) return 0;
    const auto* in = static_cast<const uint8_t*>(Pcm);
    auto* out = static_cast<uint8_t*>(Adpcm);
    // Eight PCM bytes make one pair of stereo frames, which gives two output bytes. Example: Len
    // 20 is 2 pairs and writes 4 bytes, and the last 4 PCM bytes are not read.
    const int32_t pairs = std::min(Len, kMaxLen) / 8;
    StereoCoder s(Params);
    for (int32_t i = 0; i < pairs; ++i, in += 8, out += 2) {
        for (int k = 0; k < 2; ++k) {
            const int32_t l = encode<Variant::Dvi>(s.left, get16(in + 4 * k));
            const int32_t r = encode<Variant::Dvi>(s.right, get16(in + 4 * k + 2));
            // Frame k goes to byte 1 - k, so the first frame of each pair lands in the second
            // byte, with left in the high nibble.
            out[1 - k] = static_cast<uint8_t>((l << 4) | r);
        }
    }
    s.store_to(Params, true);
    return pairs * 2;
}

int32_t WMIMATOPCM(const void* Adpcm, void* Pcm, int32_t Len, TIMA_PARAMS& Params) {
    return decode_mono<Variant::Ima>(static_cast<const uint8_t*>(Adpcm), static_cast<uint8_t*>(Pcm), Len,
                                     Params);
}

int32_t WMDVITOPCM(const void* Adpcm, void* Pcm, int32_t Len, TIMA_PARAMS& Params) {
    return decode_mono<Variant::Dvi>(static_cast<const uint8_t*>(Adpcm), static_cast<uint8_t*>(Pcm), Len,
                                     Params);
}

int32_t WSIMATOPCM(const void* Adpcm, void* Pcm, int32_t Len, TIMA_PARAMS& Params) {
    if (Len <= 0) return 0;
    const auto* in = static_cast<const uint8_t*>(Adpcm);
    auto* out = static_cast<uint8_t*>(Pcm);
    Len = std::min(Len, kMaxLen);
    StereoCoder s(Params);
    for (int32_t i = 0; i < Len; ++i, out += 4) {
        // The IMA stereo encoder's layout read back: left from the low nibble, right from the high
        // one.
        put16(out, decode<Variant::Ima>(s.left, in[i] & 0xF));
        put16(out + 2, decode<Variant::Ima>(s.right, in[i] >> 4));
    }
    s.store_to(Params, false);
    return Len * 4;
}

// A lone last byte holds the second frame of a pair whose first frame is still
// to come, so only whole pairs can be decoded in order.
int32_t WSDVITOPCM(const void* Adpcm, void* Pcm, int32_t Len, TIMA_PARAMS& Params) {
    if (Len <= 0) return 0;
    const auto* in = static_cast<const uint8_t*>(Adpcm);
    auto* out = static_cast<uint8_t*>(Pcm);
    const int32_t pairs = std::min(Len, kMaxLen) / 2;
    StereoCoder s(Params);
    for (int32_t i = 0; i < pairs; ++i, in += 2) {
        // Byte 1 of each pair is decoded first because it holds the earlier frame. The output
        // moves on 4 bytes per frame, 8 per pair.
        for (int k = 1; k >= 0; --k, out += 4) {
            put16(out, decode<Variant::Dvi>(s.left, in[k] >> 4));
            put16(out + 2, decode<Variant::Dvi>(s.right, in[k] & 0xF));
        }
    }
    s.store_to(Params, false);
    return pairs * 8;
}

namespace antex {
namespace {
// An index out of range reads the nearest end of the table; the lookups below keep only the low
// three bits of the magnitude.
int clamp_index(int index) {
    return std::clamp(index, 0, kIndexCount - 1);
}
}  // namespace
int32_t dvi_step(int index) {
    return kDviStep[clamp_index(index)];
}
int32_t ima_step(int index) {
    return kImaStep[clamp_index(index)];
}
int32_t dvi_difference(int index, int magnitude) {
    return kDviDiff[clamp_index(index)][magnitude & 7];
}
int32_t ima_difference(int index, int magnitude) {
    return kImaDiff[clamp_index(index)][magnitude & 7];
}
}  // namespace antex

}  // namespace mm
