/*
 * Tests the Microsoft ADPCM codec functions directly. It runs the validity check on records built
 * by hand with any field falsified, builds headers in both directions, decodes hand-traced blocks
 * and decodes under a capacity limit, and encodes edge inputs. A second group runs where sox is
 * present. It compares our headers and decodes with sox's and checks that files we encode decode
 * in sox exactly as they do here. decode sizes its output from the block count and turns a
 * negative result into an empty output.
 */
#include "engine/convert/mmadpcm.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/pcm/mmpcmsup.h"
#include "tests/engine/convert/adpcm_oracle.h"

namespace mm {
namespace {

using adpcm_test::Bytes;
using adpcm_test::samples16;
using fixtures::TempDir;

// A Microsoft ADPCM record as bytes, built by hand so that any field can lie.
Bytes adpcm_record(uint16_t channels, uint32_t rate, uint16_t align, uint16_t spb, uint16_t bits = 4,
                   uint16_t cb = 32, uint16_t pairs = 7) {
    Bytes b;
    fixtures::put16(b, WAVE_FORMAT_ADPCM);
    fixtures::put16(b, channels);
    fixtures::put32(b, rate);
    // max keeps spb 0 from dividing by zero, so records with that field can still be built for the
    // validity cases.
    fixtures::put32(b, rate * align / std::max<uint16_t>(spb, 1));
    fixtures::put16(b, align);
    fixtures::put16(b, bits);
    // The default 32 is 2 + 2 + 7 × 4: spb, pair count and seven pairs.
    fixtures::put16(b, cb);
    fixtures::put16(b, spb);
    fixtures::put16(b, pairs);
    for (const ADPCMCOEFSET& c : ADPCMStandardCoef) {
        fixtures::put16(b, uint16_t(c.iCoef1));
        fixtures::put16(b, uint16_t(c.iCoef2));
    }
    return b;
}

const WAVEFORMATEX* fmt(const Bytes& b) {
    return reinterpret_cast<const WAVEFORMATEX*>(b.data());
}

WAVEFORMATEX pcm_format(uint16_t bits, uint16_t channels, int32_t rate) {
    WAVEFORMATEX f{};
    pcmBuildWaveHeader(&f, bits, channels, rate);
    return f;
}

Bytes decode(const Bytes& record, const Bytes& data, uint16_t bits = 16) {
    const WAVEFORMATEX pcm = pcm_format(bits, fmt(record)->nChannels, int32_t(fmt(record)->nSamplesPerSec));
    // One block more than the whole blocks covers a short last block; 600 bytes at align 256 give
    // room for 3 blocks.
    const int32_t blocks = int32_t(data.size() / fmt(record)->nBlockAlign + 1);
    Bytes out(size_t(blocks) * adpcmSamplesPerBlock(fmt(record)) * pcm.nBlockAlign);
    const int32_t n = adpcmDecode4Bit(fmt(record), &pcm, data.data(), out.data(), int32_t(data.size()),
                                      int32_t(out.size()));
    // A negative result becomes an empty output.
    out.resize(size_t(std::max(n, 0)));
    return out;
}

// One block of a mono stream: predictor, step, newer and older sample, codes.
Bytes mono_block(uint8_t predictor, int16_t step, int16_t s1, int16_t s2, const Bytes& codes) {
    // The 7-byte header holds the predictor index, the step, then the newer sample s1 and the
    // older s2, followed by the code bytes.
    Bytes b{predictor};
    fixtures::put16(b, uint16_t(step));
    fixtures::put16(b, uint16_t(s1));
    fixtures::put16(b, uint16_t(s2));
    b.insert(b.end(), codes.begin(), codes.end());
    return b;
}

TEST(MSADPCM, HandBlocks) {
    struct Case {
        uint16_t align, spb;
        Bytes block;
        std::vector<int16_t> out16;
        Bytes out8;
    };
    // 9 bytes are the header plus two code bytes, so four codes and the two header samples give
    // spb 6, and output starts with the older sample 900. With pair 1 the prediction is (1000 ×
    // 512 − 900 × 256) / 256 = 1100, and code 7 times step 20 adds 140, giving 1240.
    const Case cases[] = {
        {9,
         6,
         mono_block(1, 20, 1000, 900, {0x7F, 0x80}),
         {900, 1000, 1240, 1433, 1290, 1147},
         {131, 131, 132, 133, 133, 132}},
        // The prediction -457.8 floors to -458; toward zero it would give -441.
        {8, 4, mono_block(5, 16, -300, -100, {0x19}), {-100, -300, -442, -663}, {128, 127, 127, 126}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.align);
        const Bytes rec = adpcm_record(1, 8000, c.align, c.spb);
        ASSERT_TRUE(adpcmIsValidFormat(fmt(rec)));
        EXPECT_EQ(samples16(decode(rec, c.block)), c.out16);
        // 8-bit output is the 16-bit sample divided by 256 toward zero, plus 128: 1240 gives 4 +
        // 128 = 132, and −300 gives −1 + 128 = 127.
        EXPECT_EQ(decode(rec, c.block, 8), c.out8);
    }
}

TEST(MSADPCM, Validity) {
    struct Case {
        const char* name;
        Bytes record;
        bool valid;
    };
    // cbSize 28 fits six pairs (2 + 2 + 6 × 4), and the record is cut to exactly 18 + 28 bytes.
    Bytes six_pairs = adpcm_record(1, 8000, 256, 500, 4, 28, 6);
    six_pairs.resize(18 + 28);
    Bytes altered = adpcm_record(2, 11025, 512, 500);
    // The pairs begin at offset 22, after the 18-byte header, spb and pair count; this flips the
    // low bit of pair 3's first coefficient.
    altered[22 + 4 * 3] ^= 1;
    Bytes short_cb = adpcm_record(1, 8000, 256, 500, 4, 0);
    // Cut to the bare 18 bytes, so spb and the pairs are absent.
    short_cb.resize(18);
    // A stereo 512-byte block has 14 header bytes and 498 code bytes, giving 498 × 2 / 2 + 2 = 500
    // samples per channel, so 400 passes while 501 and 600 fail. Align 13 is below stereo's 14
    // header bytes and holds only 14 mono samples.
    const Case cases[] = {
        {"mono 256/500", adpcm_record(1, 8000, 256, 500), true},
        {"stereo 512/500", adpcm_record(2, 11025, 512, 500), true},
        {"four channels", adpcm_record(4, 8000, 1024, 500), true},
        {"spb 2", adpcm_record(1, 8000, 256, 2), true},
        {"spb 400 at 512 stereo", adpcm_record(2, 8000, 512, 400), true},
        {"3 bits", adpcm_record(1, 8000, 256, 500, 3), false},
        {"8 bits", adpcm_record(1, 8000, 256, 500, 8), false},
        {"0 channels", adpcm_record(0, 8000, 256, 500), false},
        {"5 channels", adpcm_record(5, 8000, 2048, 500), false},
        {"6 pairs", six_pairs, false},
        {"an altered pair", altered, false},
        {"cbSize 0", short_cb, false},
        {"cbSize 31", adpcm_record(1, 8000, 256, 500, 4, 31), false},
        {"spb 0", adpcm_record(1, 8000, 256, 0), false},
        {"spb 1", adpcm_record(1, 8000, 256, 1), false},
        {"spb 501 at 512 stereo", adpcm_record(2, 8000, 512, 501), false},
        {"spb 600 at 512 stereo", adpcm_record(2, 8000, 512, 600), false},
        {"nBlockAlign 0", adpcm_record(1, 8000, 0, 500), false},
        {"nBlockAlign 13", adpcm_record(1, 8000, 13, 500), false},
        {"nBlockAlign 13 stereo", adpcm_record(2, 8000, 13, 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Exactly as large as the record says, so that any read past it shows.
        std::vector<uint8_t> exact(c.record.begin(), c.record.end());
        EXPECT_EQ(adpcmIsValidFormat(reinterpret_cast<const WAVEFORMATEX*>(exact.data())), c.valid);
    }
    // A null pointer and a PCM record must both be rejected.
    EXPECT_FALSE(adpcmIsValidFormat(nullptr));
    const WAVEFORMATEX pcm = pcm_format(16, 1, 8000);
    EXPECT_FALSE(adpcmIsValidFormat(&pcm));
}

TEST(MSADPCM, BuildHeaderBothWays) {
    struct Case {
        int32_t rate;
        uint16_t channels, align, spb;
        uint32_t avg;
    };
    // Samples per block follow the block size: stereo 2048 gives (2048 − 14) + 2 = 2036, and mono
    // 1024 gives (1024 − 7) × 2 + 2 = 2036.
    const Case cases[] = {
        {8000, 1, 256, 500, 0},        {11025, 2, 512, 500, 0},   {22050, 1, 512, 1012, 0},
        {44100, 2, 2048, 2036, 44408}, {48000, 1, 1024, 2036, 0}, {96000, 2, 4096, 4084, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        const WAVEFORMATEX pcm = pcm_format(16, c.channels, c.rate);
        Bytes out(ADPCMFormatBytes, 0xCC);
        // Zero channel and rate arguments take those values from the source.
        ASSERT_TRUE(adpcmBuildFormatHeader(&pcm, reinterpret_cast<WAVEFORMATEX*>(out.data()), 16, 0, 0));
        const WAVEFORMATEX* a = fmt(out);
        EXPECT_TRUE(adpcmIsValidFormat(a));
        EXPECT_EQ(a->nSamplesPerSec, uint32_t(c.rate));
        EXPECT_EQ(a->nChannels, c.channels);
        EXPECT_EQ(a->nBlockAlign, c.align);
        EXPECT_EQ(adpcmSamplesPerBlock(a), c.spb);
        if (c.avg) {
            EXPECT_EQ(a->nAvgBytesPerSec, c.avg);
        }
        WAVEFORMATEX back{};
        // Going from ADPCM back to PCM, the bits argument sets the PCM sample size.
        ASSERT_TRUE(adpcmBuildFormatHeader(a, &back, 8, 0, 0));
        EXPECT_EQ(back.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(back.wBitsPerSample, 8);
        EXPECT_EQ(back.nChannels, c.channels);
        EXPECT_EQ(back.nSamplesPerSec, uint32_t(c.rate));
    }
    // Arguments override the source; a source that fails its check changes nothing.
    const WAVEFORMATEX pcm = pcm_format(8, 1, 8000);
    Bytes out(ADPCMFormatBytes, 0xCC);
    // Channels 2 and rate 22050 replace the mono 8000 source's values, which yields a 1024-byte
    // block.
    ASSERT_TRUE(adpcmBuildFormatHeader(&pcm, reinterpret_cast<WAVEFORMATEX*>(out.data()), 0, 2, 22050));
    EXPECT_EQ(fmt(out)->nChannels, 2);
    EXPECT_EQ(fmt(out)->nBlockAlign, 1024);
    // Prefilled with 0xCC so the failing calls can be shown to write nothing.
    Bytes untouched(ADPCMFormatBytes, 0xCC);
    WAVEFORMATEX bad = pcm_format(16, 3, 8000);
    // A three-channel PCM source, a five-channel override and an ADPCM source with spb 1 must each
    // fail.
    EXPECT_FALSE(adpcmBuildFormatHeader(&bad, reinterpret_cast<WAVEFORMATEX*>(untouched.data()), 0, 0, 0));
    EXPECT_FALSE(adpcmBuildFormatHeader(&pcm, reinterpret_cast<WAVEFORMATEX*>(untouched.data()), 0, 5, 0));
    const Bytes rec = adpcm_record(1, 8000, 256, 1);
    EXPECT_FALSE(
        adpcmBuildFormatHeader(fmt(rec), reinterpret_cast<WAVEFORMATEX*>(untouched.data()), 0, 0, 0));
    EXPECT_EQ(untouched, Bytes(ADPCMFormatBytes, 0xCC));
}

// A step at the top of the header and then codes that triple it every time.
TEST(MSADPCM, TheStepStopsBelowOverflow) {
    // The step must stop growing short of overflow, so the final sample clamps at −32768.
    Bytes block = mono_block(0, 32767, 0, 0, Bytes(250, 0x88));
    // Align 257 holds 7 header bytes and 250 code bytes, so (257 − 7) × 2 + 2 = 502 samples.
    const Bytes rec = adpcm_record(1, 8000, 257, 502);
    const auto s = samples16(decode(rec, block));
    ASSERT_EQ(s.size(), 502u);
    EXPECT_EQ(s.back(), -32768);
}

// Output stops at the capacity, on a whole frame.
TEST(MSADPCM, DecodeKeepsToItsCapacity) {
    const Bytes rec = adpcm_record(2, 8000, 512, 500);
    // Three full stereo blocks and a 100-byte partial one; zeroing the first two bytes of each
    // block sets both channel predictors to 0.
    Bytes data(512 * 3 + 100, 0x11);
    for (size_t b = 0; b < 4; ++b) data[b * 512] = data[b * 512 + 1] = 0;
    const WAVEFORMATEX pcm = pcm_format(16, 2, 8000);
    // A stereo 16-bit frame is 4 bytes, so the count rounds down to whole frames: 2001 gives 2000
    // and 3 gives 0. The 0xEE byte just past cap must survive.
    for (int32_t cap : {0, 3, 4, 2001, 4000, 5999}) {
        SCOPED_TRACE(cap);
        std::vector<uint8_t> out(size_t(cap) + 1, 0xEE);
        const int32_t n = adpcmDecode4Bit(fmt(rec), &pcm, data.data(), out.data(), int32_t(data.size()), cap);
        EXPECT_EQ(n, cap / 4 * 4);
        EXPECT_EQ(out[size_t(cap)], 0xEE);
    }
    Bytes bad = data;
    // A bad predictor for block 2's second channel makes the whole decode return 0, even though
    // blocks 0 and 1 are valid.
    bad[512 * 2 + 1] = 7;
    Bytes out(20000);
    EXPECT_EQ(
        adpcmDecode4Bit(fmt(rec), &pcm, bad.data(), out.data(), int32_t(bad.size()), int32_t(out.size())), 0);
}

TEST(MSADPCM, EncoderReadsNoFrameOutsideItsBlock) {
    const Bytes rec = adpcm_record(1, 8000, 256, 500);
    const WAVEFORMATEX pcm = pcm_format(16, 1, 8000);
    Bytes first;
    for (uint8_t garbage : {0x00, 0x7F, 0xA5}) {
        // Three frames, then garbage the encoder must not see.
        std::vector<uint8_t> src = {0x10, 0x27, 0x00, 0xF0, 0x30, 0x75};
        Bytes padded(src.begin(), src.end());
        padded.insert(padded.end(), 16, garbage);
        // The length passed is 6 in every call, so the bytes after it must not change the codes.
        std::vector<uint8_t> out(size_t(adpcmEncodeBound(&pcm, fmt(rec), 6)));
        const int32_t n =
            adpcmEncode4Bit(&pcm, fmt(rec), garbage ? padded.data() : src.data(), out.data(), 6);
        // Header plus the one code of frame 2, which is a lone nibble and dropped.
        EXPECT_EQ(n, 7);
        out.resize(size_t(n));
        if (first.empty()) first.assign(out.begin(), out.end());
        // All three runs must produce the same seven bytes as the first.
        EXPECT_EQ(Bytes(out.begin(), out.end()), first);
    }
    // A one-frame block takes that frame for both header samples.
    std::vector<uint8_t> one = {0x34, 0x12};
    std::vector<uint8_t> out(7);
    ASSERT_EQ(adpcmEncode4Bit(&pcm, fmt(rec), one.data(), out.data(), 2), 7);
    // Both header samples, at offsets 3 and 5, equal the single frame 0x1234.
    EXPECT_EQ(fixtures::get16(Bytes(out.begin(), out.end()), 3), 0x1234);
    EXPECT_EQ(fixtures::get16(Bytes(out.begin(), out.end()), 5), 0x1234);
}

TEST(MSADPCM, EncodedBlocksKeepTheirAlignment) {
    // Fewer samples per block than the block holds: each whole block is padded.
    const Bytes rec = adpcm_record(1, 8000, 256, 401);
    const WAVEFORMATEX pcm = pcm_format(16, 1, 8000);
    std::vector<int16_t> in;
    for (int i = 0; i < 1000; ++i) in.push_back(int16_t(8000 * std::sin(i * 0.05)));
    const Bytes src = adpcm_test::bytes16(in);
    Bytes out(size_t(adpcmEncodeBound(&pcm, fmt(rec), int32_t(src.size()))));
    const int32_t n = adpcmEncode4Bit(&pcm, fmt(rec), src.data(), out.data(), int32_t(src.size()));
    // Two whole blocks, then 198 frames: header and 196 codes.
    EXPECT_EQ(n, 256 * 2 + 7 + 98);
    out.resize(size_t(n));
    const auto back = samples16(decode(rec, out));
    ASSERT_EQ(back.size(), 1000u);
    // Decoding the padded blocks must give back all 1000 frames at above 20 dB SNR.
    EXPECT_GT(adpcm_test::snr_db(in, back), 20.0);
}

// ---- against sox ------------------------------------------------------------

struct Shape {
    int rate, channels;
};
// Rates and channel counts run against sox; HeadersMatchSox adds 96000 stereo.
const Shape kShapes[] = {{8000, 1}, {11025, 2}, {22050, 1}, {44100, 2}, {48000, 1}};

class MSADPCMSox : public ::testing::Test {
  protected:
    void SetUp() override { REQUIRE_SOX(); }

    // sox's MS ADPCM file of the two-tone fixture.
    adpcm_test::WavParts sox_file(const Shape& s) {
        const std::string ref = dir_.file("ref.wav"), ms = dir_.file("ms.wav");
        adpcm_test::make_two_tone(ref, s.rate, s.channels);
        adpcm_test::run("sox -D " + adpcm_test::quoted(ref) + " -e ms-adpcm " + adpcm_test::quoted(ms) +
                        " 2>&1");
        return adpcm_test::wav_parts(fixtures::read_file(ms));
    }
    std::string write_wave(const std::string& name, const Bytes& fmt_body, const Bytes& data) {
        const std::string path = dir_.file(name);
        fixtures::write_file(path, fixtures::riff_image("WAVE", {{"fmt ", fmt_body}, {"data", data}}));
        return path;
    }
    std::vector<int16_t> reference() {
        return samples16(adpcm_test::wav_parts(fixtures::read_file(dir_.file("ref.wav"))).data);
    }
    TempDir dir_;
};

TEST_F(MSADPCMSox, HeadersMatchSox) {
    std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
    shapes.push_back({96000, 2});
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.rate);
        const auto w = sox_file(s);
        ASSERT_GE(w.fmt.size(), ADPCMFormatBytes);
        const WAVEFORMATEX pcm = pcm_format(16, uint16_t(s.channels), s.rate);
        Bytes ours(ADPCMFormatBytes);
        ASSERT_TRUE(adpcmBuildFormatHeader(&pcm, reinterpret_cast<WAVEFORMATEX*>(ours.data()), 0, 0, 0));
        EXPECT_TRUE(adpcmIsValidFormat(fmt(w.fmt)));
        EXPECT_EQ(fmt(ours)->nBlockAlign, fmt(w.fmt)->nBlockAlign);
        EXPECT_EQ(adpcmSamplesPerBlock(fmt(ours)), adpcmSamplesPerBlock(fmt(w.fmt)));
        // From offset 20, past the 18-byte header and spb, the pair count and coefficient pairs
        // must match sox byte for byte.
        EXPECT_TRUE(std::equal(ours.begin() + 20, ours.end(), w.fmt.begin() + 20)) << "pairs";
    }
}

TEST_F(MSADPCMSox, DecodesAsSoxWholeAndCut) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(std::to_string(s.rate) + "/" + std::to_string(s.channels));
        const auto w = sox_file(s);
        const Bytes want = adpcm_test::sox_decode(dir_.file("ms.wav"));
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(decode(w.fmt, w.data), want);
        // 8 bits: sox's samples taken toward zero to their high byte.
        Bytes want8;
        for (int16_t v : samples16(want)) want8.push_back(uint8_t(v / 256 + 128));
        EXPECT_EQ(decode(w.fmt, w.data, 8), want8);

        const size_t align = fmt(w.fmt)->nBlockAlign;
        // Cuts end at or near the header of the fourth block (14 bytes for stereo, 7 for mono) or
        // further into its codes; sox's decode of each cut file is the reference.
        for (size_t extra : {10, 14, 15, 100, 101, 300}) {
            SCOPED_TRACE(extra);
            const Bytes cut(w.data.begin(), w.data.begin() + long(3 * align + extra));
            const std::string path = write_wave("cut.wav", w.fmt, cut);
            EXPECT_EQ(decode(w.fmt, cut), adpcm_test::sox_decode(path));
        }
    }
}

TEST_F(MSADPCMSox, OurFilesDecodeInSoxAsHere) {
    struct Case {
        Shape shape;
        double floor;
    };
    // Each shape has its own SNR floor, and ours may trail sox's encoding by at most 10 dB.
    const Case cases[] = {{{11025, 2}, 31.0}, {{8000, 1}, 17.0}, {{44100, 2}, 43.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape.rate);
        const auto theirs = sox_file(c.shape);
        const auto ref = reference();
        const Bytes src = adpcm_test::bytes16(ref);
        const WAVEFORMATEX pcm = pcm_format(16, uint16_t(c.shape.channels), c.shape.rate);
        Bytes rec(ADPCMFormatBytes);
        ASSERT_TRUE(adpcmBuildFormatHeader(&pcm, reinterpret_cast<WAVEFORMATEX*>(rec.data()), 0, 0, 0));
        Bytes data(size_t(adpcmEncodeBound(&pcm, fmt(rec), int32_t(src.size()))));
        data.resize(size_t(adpcmEncode4Bit(&pcm, fmt(rec), src.data(), data.data(), int32_t(src.size()))));
        const Bytes here = decode(rec, data);
        // sox's decode of our file must equal our own decode byte for byte.
        EXPECT_EQ(adpcm_test::sox_decode(write_wave("ours.wav", rec, data)), here);
        const double ours_db = adpcm_test::snr_db(ref, samples16(here));
        const double sox_db = adpcm_test::snr_db(ref, samples16(decode(theirs.fmt, theirs.data)));
        EXPECT_GE(ours_db, c.floor);
        EXPECT_GE(ours_db, sox_db - 10.0) << ours_db << " against sox's " << sox_db;
    }
}

// Fewer samples per block than the block holds: blocks are found by their
// size, as sox finds them.
TEST_F(MSADPCMSox, ShortSamplesPerBlockWalkByBlockAlign) {
    // A stereo 512-byte block could hold 500 samples, but the record declares 400.
    const Bytes rec = adpcm_record(2, 8000, 512, 400);
    const WAVEFORMATEX pcm = pcm_format(16, 2, 8000);
    std::vector<int16_t> in;
    for (int f = 0; f < 9600; ++f) {
        in.push_back(int16_t(9000 * std::sin(f * 0.02)));
        in.push_back(int16_t(7000 * std::sin(f * 0.07)));
    }
    const Bytes src = adpcm_test::bytes16(in);
    Bytes data(size_t(adpcmEncodeBound(&pcm, fmt(rec), int32_t(src.size()))));
    data.resize(size_t(adpcmEncode4Bit(&pcm, fmt(rec), src.data(), data.data(), int32_t(src.size()))));
    // 9600 frames at 400 per block make 24 full blocks of 512 bytes, each padded out.
    ASSERT_EQ(data.size(), 24u * 512);
    const Bytes want = adpcm_test::sox_decode(write_wave("spb400.wav", rec, data));
    EXPECT_EQ(want.size(), 9600u * 4);
    // Decoding must step from block to block by nBlockAlign, as sox does.
    EXPECT_EQ(decode(rec, data), want);
}

// 8-bit input: the same codes as its 16-bit image.
TEST(MSADPCM, EightBitInputEncodesAsItsSixteenBitImage) {
    const Bytes rec = adpcm_record(2, 11025, 512, 500);
    const WAVEFORMATEX pcm8 = pcm_format(8, 2, 11025), pcm16 = pcm_format(16, 2, 11025);
    Bytes in8;
    std::vector<int16_t> in16;
    for (int i = 0; i < 2400; ++i) {
        // 8-bit values centred on 128; their 16-bit image is (v − 128) × 256.
        const uint8_t v = uint8_t(128 + 100 * std::sin(i * 0.03));
        in8.push_back(v);
        in16.push_back(int16_t((v - 128) * 256));
    }
    const Bytes src16 = adpcm_test::bytes16(in16);
    // Both 4096-byte buffers are compared whole, including the unwritten zero tail.
    Bytes a(4096), b(4096);
    const int32_t na = adpcmEncode4Bit(&pcm8, fmt(rec), in8.data(), a.data(), int32_t(in8.size()));
    const int32_t nb = adpcmEncode4Bit(&pcm16, fmt(rec), src16.data(), b.data(), int32_t(src16.size()));
    EXPECT_EQ(na, nb);
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace mm
