/*
 * Tests the IMA and DVI ADPCM routines, mono and stereo, encoders and decoders alike, each of
 * which reads and updates a TIMA_PARAMS record of running sample and step index that the caller
 * keeps between calls. Table values, edge cases from a zero record, clamping of samples and
 * indices, return sizes, and the unit sizes of stereo DVI are checked directly. Calls are also
 * checked for state: a stream split into two calls must equal one call. When sox is present, DVI
 * decoding and encoding are compared with sox's IMA codec. Round trips through each encoder and
 * decoder pair check level, channel separation and full-swing behaviour.
 */
#include "engine/convert/mmantex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "tests/engine/convert/adpcm_oracle.h"

namespace mm {
namespace {

using adpcm_test::Bytes;
using adpcm_test::bytes16;
using adpcm_test::samples16;
using fixtures::TempDir;

using Coder = int32_t (*)(const void*, void*, int32_t, TIMA_PARAMS&);

// Each code byte yields two 16-bit samples, so four output bytes per input byte is the most a
// decoder writes. A negative return trims to empty. The record is taken by value, so the caller's
// copy is left unchanged.
std::vector<int16_t> decode(Coder f, const Bytes& in, TIMA_PARAMS p = {}) {
    Bytes out(in.size() * 4);
    const int32_t n = f(in.data(), out.data(), int32_t(in.size()), p);
    out.resize(size_t(std::max(n, 0)));
    return samples16(out);
}

TEST(Antex, EdgeTableFromAZeroRecord) {
    struct Case {
        const char* name;
        Coder f;
        Bytes in;
        TIMA_PARAMS start;
        std::vector<int16_t> out;
    };
    // Starts at the top index, 88, from 32767. DVI caps a difference at 32767, so code E
    // (negative, m = 6) lands exactly on 0. IMA subtracts its full difference and reaches 32767 −
    // 53246 = −20479.
    const TIMA_PARAMS top{0, 88, 32767, 0, 0, 0};
    const Case cases[] = {
        {"DVI 00", WMDVITOPCM, {0x00}, {}, {0, 0}},
        {"DVI 77", WMDVITOPCM, {0x77}, {}, {13, 43}},
        {"IMA 77", WMIMATOPCM, {0x77}, {}, {13, 42}},
        {"IMA stereo 07: left from the low nibble", WSIMATOPCM, {0x07}, {}, {13, 0}},
        {"DVI stereo 00 70: byte 1 first", WSDVITOPCM, {0x00, 0x70}, {}, {13, 0, 15, 0}},
        {"DVI E0 from the top: the cap", WMDVITOPCM, {0xE0}, top, {0, 4095}},
        {"IMA E0 from the top", WMIMATOPCM, {0xE0}, top, {-20479, -16383}},
    };
    // SCOPED_TRACE names the failing case, since all cases share one EXPECT.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode(c.f, c.in, c.start), c.out);
    }
}

TEST(Antex, TablesKeepTheirGivenRowsAndOrder) {
    // The two tables differ by one at row 86, so each routine must use its own table.
    EXPECT_EQ(antex::ima_step(3), 9);
    EXPECT_EQ(antex::ima_step(86), 27085);
    EXPECT_EQ(antex::dvi_step(86), 27086);
    EXPECT_EQ(antex::ima_difference(0, 7), 13);
    EXPECT_EQ(antex::ima_difference(88, 7), 61438);
    EXPECT_EQ(antex::dvi_difference(88, 7), 32767);
    // For every index and magnitude, DVI's difference is (2m + 1) × step / 8 truncated and capped
    // at 32767. IMA's difference stays within 1 + 1% of that value. For example, index 0 with m =
    // 7 gives 15 × 7 / 8 = 13.
    for (int i = 0; i < antex::kIndexCount; ++i)
        for (int m = 0; m < 8; ++m) {
            const int32_t exact = (2 * m + 1) * antex::dvi_step(i) / 8;
            EXPECT_EQ(antex::dvi_difference(i, m), std::min(exact, 32767));
            EXPECT_LE(std::abs(antex::ima_difference(i, m) - exact), 1 + exact / 100) << i << "," << m;
        }
}

// Each case reads 200 bytes, that is 400 codes, into 800 bytes of output. The samples must move
// monotonically towards the expected end value.
TEST(Antex, SamplesClampAndTheIndexHolds) {
    struct Case {
        Coder f;
        uint8_t byte;
        int16_t sample, index;
    };
    // 400 codes of one value from a zero record.
    const Case cases[] = {
        {WMDVITOPCM, 0x77, 32767, 88},  {WMDVITOPCM, 0xFF, -32768, 88}, {WMIMATOPCM, 0x77, 32767, 88},
        {WMIMATOPCM, 0xFF, -32768, 88}, {WMDVITOPCM, 0x33, 400 * 6, 0}, {WMIMATOPCM, 0x11, 400 * 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.byte));
        TIMA_PARAMS p{};
        const Bytes in(200, c.byte);
        Bytes out(800);
        ASSERT_EQ(c.f(in.data(), out.data(), int32_t(in.size()), p), 800);
        EXPECT_EQ(p.LeftSample, c.sample);
        EXPECT_EQ(p.LeftIndex, c.index);
        const auto s = samples16(out);
        for (size_t i = 1; i < s.size(); ++i) {
            if (c.sample > 0) {
                EXPECT_GE(s[i], s[i - 1]) << i;
            }
            if (c.sample < 0) {
                EXPECT_LE(s[i], s[i - 1]) << i;
            }
        }
    }
}

// An index below 0 must act as 0, and one above 88 must act as 88. This holds for both channels,
// for a decoder and for the encoder. The case is checked by comparing against a record that holds
// the clamped index.
TEST(Antex, AnIndexOutsideTheTableIsClamped) {
    for (int16_t index : {int16_t(-5), int16_t(89), int16_t(32767), int16_t(-32768)}) {
        SCOPED_TRACE(index);
        TIMA_PARAMS p{0, index, 0, 0, index, 0};
        TIMA_PARAMS q{0, int16_t(index < 0 ? 0 : 88), 0, 0, int16_t(index < 0 ? 0 : 88), 0};
        const Bytes in = {0x7A, 0x35};
        EXPECT_EQ(decode(WSDVITOPCM, in, p), decode(WSDVITOPCM, in, q));
        EXPECT_EQ(decode(WMIMATOPCM, in, p), decode(WMIMATOPCM, in, q));
        Bytes pcm(16, 0x40), o1(4), o2(4);
        EXPECT_EQ(WMPCMTODVI(o1.data(), pcm.data(), 16, p), 4);
        EXPECT_EQ(WMPCMTODVI(o2.data(), pcm.data(), 16, q), 4);
        EXPECT_EQ(o1, o2);
    }
}

// The call adapter always takes the ADPCM buffer first and the PCM buffer second. The stereo
// encoders take PCM first, so their lambdas swap the arguments.
struct Routine {
    const char* name;
    bool encoder;
    int32_t (*call)(Bytes& a, Bytes& b, int32_t len, TIMA_PARAMS& p);
};

// Every routine with (ADPCM, PCM) buffers, whichever order it takes them in.
const Routine kRoutines[] = {
    {"WMPCMTOIMA", true,
     [](Bytes& a, Bytes& b, int32_t n, TIMA_PARAMS& p) { return WMPCMTOIMA(a.data(), b.data(), n, p); }},
    {"WSPCMTOIMA", true,
     [](Bytes& a, Bytes& b, int32_t n, TIMA_PARAMS& p) { return WSPCMTOIMA(b.data(), a.data(), n, p); }},
    {"WMPCMTODVI", true,
     [](Bytes& a, Bytes& b, int32_t n, TIMA_PARAMS& p) { return WMPCMTODVI(a.data(), b.data(), n, p); }},
    {"WSPCMTODVI", true,
     [](Bytes& a, Bytes& b, int32_t n, TIMA_PARAMS& p) { return WSPCMTODVI(b.data(), a.data(), n, p); }},
    {"WMIMATOPCM", false,
     [](Bytes& a, Bytes& b, int32_t n, TIMA_PARAMS& p) { return WMIMATOPCM(a.data(), b.data(), n, p); }},
    {"WSIMATOPCM", false,
     [](Bytes& a, Bytes& b, int32_t n, TIMA_PARAMS& p) { return WSIMATOPCM(a.data(), b.data(), n, p); }},
    {"WMDVITOPCM", false,
     [](Bytes& a, Bytes& b, int32_t n, TIMA_PARAMS& p) { return WMDVITOPCM(a.data(), b.data(), n, p); }},
    {"WSDVITOPCM", false,
     [](Bytes& a, Bytes& b, int32_t n, TIMA_PARAMS& p) { return WSDVITOPCM(a.data(), b.data(), n, p); }},
};

// Encoders return len / 4, because four PCM bytes become one code byte. Decoders return len × 4.
// Stereo DVI works only in whole units of 8 PCM bytes or 2 code bytes, so len 9 encodes to 2 and
// len 7 decodes to 24. A zero length must leave every byte of the record as it was.
TEST(Antex, ReturnSizesAndLengthZero) {
    std::mt19937 rng(7);
    for (const Routine& r : kRoutines) {
        SCOPED_TRACE(r.name);
        for (int32_t len : {0, 1, 3, 4, 7, 8, 9, 100, 1001}) {
            Bytes adpcm(4096), pcm(4096);
            for (auto& v : adpcm) v = uint8_t(rng());
            for (auto& v : pcm) v = uint8_t(rng());
            const TIMA_PARAMS start{3, 40, -1234, 5, 20, 999};
            TIMA_PARAMS p = start;
            const int32_t n = r.call(adpcm, pcm, len, p);
            int32_t want = r.encoder ? len / 4 : len * 4;
            if (std::string(r.name) == "WSPCMTODVI") want = len / 8 * 2;
            if (std::string(r.name) == "WSDVITOPCM") want = len / 2 * 8;
            EXPECT_EQ(n, want) << len;
            if (len == 0) {
                EXPECT_EQ(std::memcmp(&p, &start, sizeof p), 0);
            }
        }
    }
}

TEST(Antex, TwoCallsEqualOne) {
    std::mt19937 rng(11);
    for (const Routine& r : kRoutines) {
        SCOPED_TRACE(r.name);
        // Pieces that keep every routine's unit whole: 8 PCM or 2 ADPCM bytes.
        const int32_t total = r.encoder ? 800 : 200, cut = r.encoder ? 296 : 74;
        Bytes adpcm(total * 4), pcm(total * 4);
        // Values are kept below 64 so that encoder input stays small and decoder input is
        // arbitrary codes.
        for (auto& v : (r.encoder ? pcm : adpcm)) v = uint8_t(rng() % 64);
        Bytes a1 = adpcm, p1 = pcm;
        TIMA_PARAMS one{};
        r.call(a1, p1, total, one);
        Bytes a2 = adpcm, p2 = pcm;
        TIMA_PARAMS two{};
        const int32_t n1 = r.call(a2, p2, cut, two);
        // The second call starts where the first stopped in both buffers: n1 output bytes in, or
        // cut input bytes in. It must then write exactly the tail that the single call wrote from
        // offset n1.
        Bytes a3(a2.begin() + (r.encoder ? n1 : cut), a2.end()),
            p3(p2.begin() + (r.encoder ? cut : n1), p2.end());
        r.call(a3, p3, total - cut, two);
        // After the second call the record must match the single call's record byte for byte, so
        // no state may be lost at the cut.
        EXPECT_EQ(std::memcmp(&one, &two, sizeof one), 0);
        if (r.encoder) {
            EXPECT_TRUE(std::equal(a3.begin(), a3.begin() + (total - cut) / 4, a1.begin() + n1));
        } else {
            EXPECT_TRUE(std::equal(p3.begin(), p3.begin() + (total - cut) * 4, p1.begin() + n1));
        }
    }
}

// An odd length: the lone byte is not read and nothing is written past the
// whole pairs. The buffers are exactly as large as the routine may touch.
TEST(Antex, StereoDviOddLengthStaysInsideItsBuffers) {
    // With odd lengths the last byte is a partial unit. Each output buffer is given only the
    // whole-unit size, and a null pointer when that size is zero.
    for (int32_t len : {1, 3, 5, 63}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> in(size_t(len), 0x5A);
        std::vector<uint8_t> out(size_t(len / 2 * 8));
        TIMA_PARAMS p{};
        EXPECT_EQ(WSDVITOPCM(in.data(), out.empty() ? nullptr : out.data(), len, p), len / 2 * 8);
        std::vector<uint8_t> pcm(static_cast<size_t>(len));
        std::vector<uint8_t> codes(size_t(len / 8 * 2));
        TIMA_PARAMS q{};
        EXPECT_EQ(WSPCMTODVI(pcm.data(), codes.empty() ? nullptr : codes.data(), len, q), len / 8 * 2);
    }
}

// ---- against sox ------------------------------------------------------------

class AntexSox : public ::testing::Test {
  protected:
    // Every test in this fixture is skipped when sox cannot be run.
    void SetUp() override { REQUIRE_SOX(); }

    // sox's IMA codes of a mono 8000 Hz tone at the given level.
    Bytes sox_codes(const std::string& name, double level, const char* tone = "sine 440 sine 1234") {
        const std::string ref = dir_.file(name + ".wav"), codes = dir_.file(name + ".ima");
        adpcm_test::run("sox -D -n -r 8000 -c 1 -b 16 -e signed " + ref + " synth 0.5 " + tone + " vol " +
                        std::to_string(level) + " 2>&1");
        adpcm_test::run("sox -D " + ref + " -t ima " + codes + " 2>&1");
        return fixtures::read_file(codes);
    }
    std::vector<int16_t> sox_ima_decode(const Bytes& codes) {
        const std::string path = dir_.file("decode.ima");
        fixtures::write_file(path, codes);
        // sox decodes the raw codes as 8 kHz mono IMA, which is the oracle for our mono DVI
        // decoder.
        return samples16(adpcm_test::sox_decode(path, "-t ima -r 8000 -c 1"));
    }
    std::vector<int16_t> reference(const std::string& name) {
        return samples16(adpcm_test::wav_parts(fixtures::read_file(dir_.file(name + ".wav"))).data);
    }
    TempDir dir_;
};

TEST_F(AntexSox, MonoDviDecodesAsSox) {
    for (double level : {0.5, 0.8, 0.95}) {
        SCOPED_TRACE(level);
        const Bytes codes = sox_codes("tone", level);
        ASSERT_FALSE(codes.empty());
        EXPECT_EQ(decode(WMDVITOPCM, codes), sox_ima_decode(codes));
    }
}

TEST_F(AntexSox, StereoDviDecodesAsTwoSoxStreams) {
    const Bytes l = sox_codes("left", 0.8, "sine 440"), r = sox_codes("right", 0.6, "sine 1234");
    ASSERT_EQ(l.size(), r.size());
    // Frame k takes code k of each stream; the bytes are stored in swapped pairs.
    Bytes frames;
    // Byte 0 of each frame holds the first left code in its high nibble and the first right code
    // in its low nibble. Byte 1 holds the second pair the same way. High nibbles come first, as in
    // the mono stream.
    for (size_t i = 0; i < l.size(); ++i) {
        frames.push_back(uint8_t((l[i] & 0xF0) | (r[i] >> 4)));
        frames.push_back(uint8_t(((l[i] & 0x0F) << 4) | (r[i] & 0x0F)));
    }
    // The decoder takes byte 1 of each pair first (see the edge case "byte 1 first"), so each pair
    // is swapped before decoding.
    for (size_t i = 0; i + 1 < frames.size(); i += 2) std::swap(frames[i], frames[i + 1]);
    const auto left = sox_ima_decode(l), right = sox_ima_decode(r);
    std::vector<int16_t> want;
    for (size_t i = 0; i < left.size(); ++i) {
        want.push_back(left[i]);
        want.push_back(right[i]);
    }
    EXPECT_EQ(decode(WSDVITOPCM, frames), want);
}

// Random codes pin the index at 88, where the difference of the larger codes
// passes 32767. Both decoders walk the same index from the codes alone; each
// adds (2m + 1) x step / 8 to its last sample and clamps the sum, sox in full
// and we at most 32767. So ours follows the capped rule at every sample, sox
// the full one wherever its sum did not clamp, and the cap decides samples.
TEST_F(AntexSox, RandomCodesHitTheCap) {
    std::mt19937 rng(3);
    Bytes codes(4000);
    for (auto& c : codes) c = uint8_t(rng());
    const auto ours = decode(WMDVITOPCM, codes);
    const auto sox = sox_ima_decode(codes);
    ASSERT_EQ(ours.size(), codes.size() * 2);
    ASSERT_EQ(sox.size(), ours.size());
    // The index step for each magnitude: magnitudes below 4 lower the index by 1, and higher ones
    // raise it by 2, 4, 6 or 8.
    constexpr int kAdjust[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    int index = 0;
    int32_t last_ours = 0, last_sox = 0;
    size_t capped = 0, sox_unclamped = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        // Even samples come from the high nibble and odd samples from the low nibble of the same
        // byte.
        const int code = i % 2 == 0 ? codes[i / 2] >> 4 : codes[i / 2] & 0x0F;
        const int m = code & 7, sign = code & 8 ? -1 : 1;
        const int32_t full = (2 * m + 1) * antex::dvi_step(index) / 8;
        // Our decoder is modelled with the difference capped before it is added. The result must
        // match every sample exactly.
        const int32_t capped_sum = std::clamp(last_ours + sign * std::min(full, 32767), -32768, 32767);
        ASSERT_EQ(ours[i], capped_sum) << "sample " << i << ", index " << index << ", code " << code;
        // Counts the samples where capping changed the result, compared with adding the full
        // difference and clamping after.
        if (std::clamp(last_ours + sign * full, -32768, 32767) != capped_sum) ++capped;
        const int32_t sox_sum = last_sox + sign * full;
        // The bounds are strict, because a sum that sox clamped cannot be told apart from one that
        // landed on the bound.
        if (sox_sum > -32768 && sox_sum < 32767) {
            ASSERT_EQ(sox[i], sox_sum) << "sample " << i;
            ++sox_unclamped;
        }
        last_ours = ours[i];
        last_sox = sox[i];
        index = std::clamp(index + kAdjust[m], 0, antex::kIndexCount - 1);
    }
    // Requires more than 100 capped samples and a quarter of samples unclamped in sox. The
    // comparison must cover real cap effects as well as long runs where sox is free.
    EXPECT_GT(capped, 100u);
    EXPECT_GT(sox_unclamped, ours.size() / 4);
    EXPECT_NE(ours, sox);
}

TEST_F(AntexSox, OurDviCodesDecodeInSoxAsHereAndSoundAsGood) {
    for (double level : {0.5, 0.8, 0.95}) {
        SCOPED_TRACE(level);
        const Bytes theirs = sox_codes("tone", level);
        const auto ref = reference("tone");
        Bytes pcm = bytes16(ref), ours(pcm.size() / 4);
        TIMA_PARAMS p{};
        // One code byte is written per four PCM bytes, the same count decode() later expands back.
        ASSERT_EQ(WMPCMTODVI(ours.data(), pcm.data(), int32_t(pcm.size()), p), int32_t(ours.size()));
        const auto here = decode(WMDVITOPCM, ours);
        // Our codes must decode the same in sox as here. Our encoder's SNR must come within 0.5 dB
        // of sox's own encoder on the same tone.
        EXPECT_EQ(sox_ima_decode(ours), here);
        const double snr_ours = adpcm_test::snr_db(ref, here);
        const double snr_sox = adpcm_test::snr_db(ref, sox_ima_decode(theirs));
        EXPECT_GE(snr_ours, snr_sox - 0.5) << snr_ours << " against sox's " << snr_sox;
    }
}

// ---- round trips --------------------------------------------------------------

struct Pair {
    const char* name;
    int channels;
    int32_t (*encode)(const Bytes& pcm, Bytes& codes, TIMA_PARAMS& p);
    Coder decode;
};

const Pair kPairs[] = {
    {"IMA mono", 1,
     [](const Bytes& pcm, Bytes& c, TIMA_PARAMS& p) {
         return WMPCMTOIMA(c.data(), pcm.data(), int32_t(pcm.size()), p);
     },
     WMIMATOPCM},
    {"IMA stereo", 2,
     [](const Bytes& pcm, Bytes& c, TIMA_PARAMS& p) {
         return WSPCMTOIMA(pcm.data(), c.data(), int32_t(pcm.size()), p);
     },
     WSIMATOPCM},
    {"DVI mono", 1,
     [](const Bytes& pcm, Bytes& c, TIMA_PARAMS& p) {
         return WMPCMTODVI(c.data(), pcm.data(), int32_t(pcm.size()), p);
     },
     WMDVITOPCM},
    {"DVI stereo", 2,
     [](const Bytes& pcm, Bytes& c, TIMA_PARAMS& p) {
         return WSPCMTODVI(pcm.data(), c.data(), int32_t(pcm.size()), p);
     },
     WSDVITOPCM},
};

// The codes buffer is a quarter of the PCM size and is then trimmed to what the encoder reports.
// Decoding always starts from a fresh zero record.
std::vector<int16_t> round_trip(const Pair& pair, const std::vector<int16_t>& in) {
    const Bytes pcm = bytes16(in);
    Bytes codes(pcm.size() / 4);
    TIMA_PARAMS p{};
    codes.resize(size_t(pair.encode(pcm, codes, p)));
    return decode(pair.decode, codes);
}

TEST(Antex, RoundTripsKeepLevelAndChannels) {
    for (const Pair& pair : kPairs) {
        SCOPED_TRACE(pair.name);
        const int frames = 4000;
        std::vector<int16_t> in;
        // The left, or only, channel carries a 440 Hz sine of amplitude 20000 at 8000 Hz. In
        // stereo the right channel is all zeros.
        for (int f = 0; f < frames; ++f) {
            in.push_back(int16_t(20000 * std::sin(f * 2 * M_PI * 440 / 8000)));
            if (pair.channels == 2) in.push_back(0);
        }
        const auto out = round_trip(pair, in);
        ASSERT_EQ(out.size(), in.size());
        std::vector<int16_t> l_in, l_out;
        int32_t right_peak = 0;
        for (size_t i = 0; i < in.size(); i += size_t(pair.channels)) {
            l_in.push_back(in[i]);
            l_out.push_back(out[i]);
            if (pair.channels == 2) right_peak = std::max<int32_t>(right_peak, std::abs(out[i + 1]));
        }
        EXPECT_GT(adpcm_test::snr_db(l_in, l_out), 20.0);
        // 64 is the tolerance for silence in the right channel. Crosstalk from the left channel's
        // large steps would push it far past that.
        EXPECT_LT(right_peak, 64) << "the silent right channel must stay silent";
    }
}

TEST(Antex, FullSwingHasNoSignError) {
    for (const Pair& pair : kPairs) {
        SCOPED_TRACE(pair.name);
        std::vector<int16_t> in;
        for (int f = 0; f < 256; ++f)
            for (int c = 0; c < pair.channels; ++c) in.push_back(f < 128 ? int16_t(32767) : int16_t(-32768));
        const auto out = round_trip(pair, in);
        ASSERT_EQ(out.size(), in.size());
        const size_t ch = size_t(pair.channels);
        for (size_t c = 0; c < ch; ++c) {
            EXPECT_GT(out[127 * ch + c], 30000);
            // A difference taken in 16 bits would turn the swing into a small rise.
            EXPECT_LT(out[128 * ch + c], out[127 * ch + c]);
            // By frame 160, 32 frames after the swing, every channel must have fallen below
            // −20000.
            for (size_t f = 160; f < 256; ++f) EXPECT_LT(out[f * ch + c], -20000) << f;
        }
    }
}

}  // namespace
}  // namespace mm
