/*
 * Checks the PCM support routines against small hand-built inputs. The routines covered are
 * whole-buffer conversion between rates, widths and channel counts, the matching output-size
 * estimate, format validity and header builders, silence filling, and the align helpers that
 * change one property at a time. Formats come from pcmBuildWaveHeader through a local helper, and
 * 16-bit samples are packed and decoded byte by byte, so expected values are plain integers. The
 * resampling tests number the source frames, so each written value shows which frame it came from.
 */
#include "engine/pcm/mmpcmsup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace mm {
namespace {

// Zero-initialises the header before filling it from bits, channels and rate.
WAVEFORMATEX pcm(uint16_t bits, uint16_t channels, int32_t rate) {
    WAVEFORMATEX f{};
    pcmBuildWaveHeader(&f, bits, channels, rate);
    return f;
}

// The unsigned shift yields the two's-complement high byte, so -256 packs as 0x00, 0xFF.
std::vector<uint8_t> le16(std::initializer_list<int> samples) {
    std::vector<uint8_t> b;
    for (int s : samples) {
        b.push_back(uint8_t(s));
        b.push_back(uint8_t(unsigned(s) >> 8));
    }
    return b;
}

// Decodes only the first bytes, stopping before an odd last byte, and sign-extends through int16_t
// regardless of host byte order.
std::vector<int> as16(const std::vector<uint8_t>& b, size_t bytes) {
    std::vector<int> v;
    for (size_t i = 0; i + 1 < bytes; i += 2) v.push_back(int16_t(uint16_t(b[i] | (b[i + 1] << 8))));
    return v;
}

// Mono 16-bit frames numbered 1..n, so the written frame numbers show the
// resampling pattern.
std::vector<int> resample_pattern(int32_t from, int32_t to, int frames) {
    // Frame i holds the value i, so each written value names the source frame it was taken from.
    std::vector<int> src;
    for (int i = 1; i <= frames; ++i) src.push_back(i);
    std::vector<uint8_t> in;
    for (int s : src) {
        in.push_back(uint8_t(s));
        in.push_back(0);
    }
    const WAVEFORMATEX s = pcm(16, 1, from), d = pcm(16, 1, to);
    // Gives eight output bytes per input byte plus slack, enough for the fourfold upsampling case.
    std::vector<uint8_t> out(in.size() * 8 + 16);
    // PCMCONVERT takes the destination format first and returns the bytes written, which limits
    // the decode.
    const int32_t n = PCMCONVERT(&d, out.data(), &s, in.data(), uint32_t(in.size()));
    return as16(out, size_t(n));
}

// Halving the rate keeps the second frame of each pair, so 7 frames give 2, 4, 6. Raising the rate
// repeats frames: 11025 to 44100 writes the first frame three times and later frames four times.
// 44100 to 48000 turns 7 frames into 8 by repeating the last.
TEST(PcmConvert, NearestFramePatterns) {
    struct Case {
        int32_t from, to;
        int frames;
        std::vector<int> written;
    } cases[] = {
        {44100, 22050, 7, {2, 4, 6}},
        {22050, 44100, 3, {1, 1, 2, 2, 3, 3}},
        {11025, 44100, 3, {1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}},
        {44100, 44100, 3, {1, 2, 3}},
        {44100, 48000, 7, {1, 2, 3, 4, 5, 6, 7, 7}},  // 8 frames out of 7
        {48000, 44100, 1, {1}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resample_pattern(c.from, c.to, c.frames), c.written) << c.from << " -> " << c.to;
}

// The estimate can fall a frame short of what PCMCONVERT writes. 14 bytes at 44100 predict 14 at
// 48000, yet 16 are written. One 48000 frame predicts 0 at 44100, yet one frame is written. For
// 22050 8-bit stereo to 44100 16-bit stereo, 100 bytes are 50 frames, doubled and 4 bytes each,
// giving 400.
TEST(PcmConvert, SizeRoutineCanBeOneFrameShort) {
    const WAVEFORMATEX a = pcm(16, 1, 44100), b = pcm(16, 1, 48000);
    EXPECT_EQ(PCMCONVERTSIZEOUTPUTDATA(&b, &a, 14), 14);  // 7 frames -> 7, while 8 are written
    EXPECT_EQ(PCMCONVERTSIZEOUTPUTDATA(&a, &b, 2), 0);    // 1 frame -> 0, while 1 is written
    const WAVEFORMATEX s8 = pcm(8, 2, 22050), d16 = pcm(16, 2, 44100);
    EXPECT_EQ(PCMCONVERTSIZEOUTPUTDATA(&d16, &s8, 100), 50 * 2 * 4);
}

// 4000 to 100000 Hz gives 25 times the frames, and each goes from 1 byte to 4, so 1000 bytes give
// 100000. INT32_MAX bytes would need a size past 32 bits, so the routine returns -1.
TEST(PcmConvert, SizeRoutineRefusesResultsBeyond32Bits) {
    const WAVEFORMATEX s = pcm(8, 1, 4000), d = pcm(16, 2, 100000);
    EXPECT_EQ(PCMCONVERTSIZEOUTPUTDATA(&d, &s, INT32_MAX), -1);
    EXPECT_EQ(PCMCONVERTSIZEOUTPUTDATA(&d, &s, 1000), 1000 * 25 * 4);
}

// Stereo to mono averages the pair: (10, 250) gives 130 and (-1, 0) gives -1. Widening moves the
// 8-bit offset from 128 up by 8 bits, so 255 becomes 32512. Narrowing keeps the high byte and adds
// 128, so -1 becomes 127 and 32767 becomes 255.
TEST(PcmConvert, SampleValuesAcrossLayouts) {
    struct Case {
        const char* what;
        WAVEFORMATEX src, dst;
        std::vector<uint8_t> in, out;
    } cases[] = {
        {"16 stereo (-1, 0) -> 16 mono", pcm(16, 2, 8000), pcm(16, 1, 8000), le16({-1, 0}), le16({-1})},
        {"16 stereo (-1, 0) -> 8 mono", pcm(16, 2, 8000), pcm(8, 1, 8000), le16({-1, 0}), {127}},
        {"8 stereo (129, 127) -> 16 mono", pcm(8, 2, 8000), pcm(16, 1, 8000), {129, 127}, le16({0})},
        {"8 stereo (255, 255) -> 16 mono", pcm(8, 2, 8000), pcm(16, 1, 8000), {255, 255}, le16({32512})},
        {"16 stereo (256, -256) -> 8 stereo",
         pcm(16, 2, 8000),
         pcm(8, 2, 8000),
         le16({256, -256}),
         {129, 127}},
        {"8 mono 0 -> 16 stereo", pcm(8, 1, 8000), pcm(16, 2, 8000), {0}, le16({-32768, -32768})},
        {"16 mono -32768 -> 8 stereo", pcm(16, 1, 8000), pcm(8, 2, 8000), le16({-32768}), {0, 0}},
        {"8 stereo (10, 250) -> 8 mono", pcm(8, 2, 8000), pcm(8, 1, 8000), {10, 250}, {130}},
        {"8 stereo -> 16 stereo keeps order",
         pcm(8, 2, 8000),
         pcm(16, 2, 8000),
         {0, 255},
         le16({-32768, 32512})},
        {"16 stereo (32767, 32767) -> 8 mono",
         pcm(16, 2, 8000),
         pcm(8, 1, 8000),
         le16({32767, 32767}),
         {255}},
    };
    for (const auto& c : cases) {
        // The 16-byte buffer filled with 0xEE lets the test check the returned count first, then
        // the bytes up to that count.
        std::vector<uint8_t> out(16, 0xEE);
        const int32_t n = PCMCONVERT(&c.dst, out.data(), &c.src, c.in.data(), uint32_t(c.in.size()));
        ASSERT_EQ(n, int32_t(c.out.size())) << c.what;
        out.resize(size_t(n));
        EXPECT_EQ(out, c.out) << c.what;
    }
}

// Four channels, rate 0, tag 2 and 24 bits each give -1 from both routines, whether in the source
// or the destination format. pcmIsValidFormat accepts four channels, so that limit is specific to
// conversion.
TEST(PcmConvert, RefusedFormatsAndCounts) {
    const WAVEFORMATEX ok = pcm(16, 2, 44100);
    WAVEFORMATEX four = pcm(16, 4, 44100), zero_rate = pcm(16, 2, 0), adpcm = ok, bits24 = pcm(24, 2, 44100);
    adpcm.wFormatTag = 2;
    uint8_t buf[64] = {};
    for (const WAVEFORMATEX* bad : {&four, &zero_rate, &adpcm, &bits24}) {
        EXPECT_EQ(PCMCONVERT(bad, buf, &ok, buf, 16), -1);
        EXPECT_EQ(PCMCONVERT(&ok, buf, bad, buf, 16), -1);
        EXPECT_EQ(PCMCONVERTSIZEOUTPUTDATA(bad, &ok, 16), -1);
        EXPECT_EQ(PCMCONVERTSIZEOUTPUTDATA(&ok, bad, 16), -1);
    }
    EXPECT_EQ(PCMCONVERT(static_cast<const WAVEFORMATEX*>(nullptr), buf, &ok, buf, 16), -1);
    // A count of 0 returns 0 before any format is checked, while 0xFFFFFFFE gets its own -2. 3
    // bytes are less than the 4-byte frame and convert to nothing.
    EXPECT_EQ(PCMCONVERT(&ok, buf, &ok, buf, 0), 0);
    EXPECT_EQ(PCMCONVERT(&ok, buf, &ok, buf, 0xFFFFFFFEu), -2);
    EXPECT_EQ(PCMCONVERT(&four, buf, &ok, buf, 0), 0);  // the count is looked at first
    EXPECT_EQ(PCMCONVERT(&ok, buf, &ok, buf, 3), 0);    // no whole frame
}

// The accepted formats are 8 or 16 bits, 1, 2 or 4 channels, and rates from 4000 to 100000
// inclusive. 12 bits, 3 or 0 channels and rates one step outside that range fail, as do a null
// pointer and tag 3.
TEST(PcmFormat, ValidityLimitsAndHeaders) {
    struct Case {
        uint16_t bits, channels;
        int32_t rate;
        bool valid;
    } cases[] = {
        {16, 2, 44100, true},   {8, 1, 4000, true},    {16, 4, 100000, true}, {16, 2, 3999, false},
        {16, 2, 100001, false}, {12, 2, 44100, false}, {16, 3, 44100, false}, {16, 0, 44100, false},
    };
    for (const auto& c : cases) {
        const WAVEFORMATEX f = pcm(c.bits, c.channels, c.rate);
        EXPECT_EQ(pcmIsValidFormat(&f), c.valid) << c.bits << "/" << c.channels << "/" << c.rate;
    }
    EXPECT_FALSE(pcmIsValidFormat(nullptr));
    WAVEFORMATEX tagged = pcm(16, 2, 44100);
    tagged.wFormatTag = 3;
    EXPECT_FALSE(pcmIsValidFormat(&tagged));

    // The builder sets nBlockAlign to channels * bits / 8 and nAvgBytesPerSec to the rate times
    // that, e.g. 44100 * 4 = 176400, and leaves cbSize at 0.
    const WAVEFORMATEX a = pcm(16, 2, 44100), b = pcm(8, 1, 22050);
    EXPECT_EQ(a.nBlockAlign, 4);
    EXPECT_EQ(a.nAvgBytesPerSec, 176400u);
    EXPECT_EQ(a.cbSize, 0);
    EXPECT_EQ(b.nBlockAlign, 1);
    EXPECT_EQ(b.nAvgBytesPerSec, 22050u);

    // The extensible header uses tag 0xFFFE with 22 extra bytes. Six 16-bit channels give a
    // 12-byte block, and 48000 * 12 = 576000 bytes per second. The valid bits equal the sample
    // width, and the mask is stored as given.
    TWaveFormatExtensible x{};
    pcmBuildWaveFormatExtensible(&x, 16, 6, 48000, 0x3F);
    EXPECT_EQ(x.Format.wFormatTag, 0xFFFE);
    EXPECT_EQ(x.Format.cbSize, 22);
    EXPECT_EQ(x.Format.nBlockAlign, 12);
    EXPECT_EQ(x.Format.nAvgBytesPerSec, 576000u);
    EXPECT_EQ(x.wValidBitsPerSample, 16);
    EXPECT_EQ(x.dwChannelMask, 0x3Fu);
    EXPECT_EQ(std::memcmp(&x.SubFormat, &KSDATAFORMAT_SUBTYPE_PCM, sizeof(GUID16)), 0);
    // SubFormat is checked against both the library constant and a literal byte table, so a change
    // to either one shows up.
    const uint8_t guid_bytes[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    EXPECT_EQ(std::memcmp(&x.SubFormat, guid_bytes, 16), 0);
}

// 16-bit silence is zero bytes and only the given count is written, which leaves bytes 4 and 5 at
// 7. 8-bit silence is 128, and a negative count writes nothing.
TEST(PcmFormat, SilenceFollowsTheWidth) {
    uint8_t buf[6];
    const WAVEFORMATEX f16 = pcm(16, 1, 8000), f8 = pcm(8, 1, 8000);
    std::memset(buf, 7, sizeof buf);
    pcmFillSilence(&f16, buf, 4);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), (std::vector<uint8_t>{0, 0, 0, 0, 7, 7}));
    pcmFillSilence(&f8, buf, 6);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 6), std::vector<uint8_t>(6, 128));
    pcmFillSilence(&f16, buf, -1);
    EXPECT_EQ(buf[0], 128);
}

// The arguments are destination channels, output, source channels, source, bits and byte count,
// and the return is the bytes written. Stereo to mono sums with clipping: 8-bit (200, 200) is 72 +
// 72 and clips to 255, while (10, 20) is -118 - 108 and clips to 0. Two 16-bit channels of 30000
// give 32765 rather than full scale, and the negative pair mirrors it. Mono to stereo repeats each
// sample.
TEST(PcmAlign, ChannelsSumWithTheirLimits) {
    uint8_t out[8];
    auto stereo16 = le16({30000, 30000});
    EXPECT_EQ(pcmChannelAlign(1, out, 2, stereo16.data(), 16, 4), 2u);
    EXPECT_EQ(as16(std::vector<uint8_t>(out, out + 2), 2), std::vector<int>{32765});
    auto neg16 = le16({-30000, -30000});
    pcmChannelAlign(1, out, 2, neg16.data(), 16, 4);
    EXPECT_EQ(as16(std::vector<uint8_t>(out, out + 2), 2), std::vector<int>{-32765});
    const uint8_t s8[] = {128, 128, 200, 200, 10, 20};
    EXPECT_EQ(pcmChannelAlign(1, out, 2, s8, 8, 6), 3u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{128, 255, 0}));
    const uint8_t m8[] = {1, 2};
    EXPECT_EQ(pcmChannelAlign(2, out, 1, m8, 8, 2), 4u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 1, 2, 2}));
    auto m16 = le16({-5, 7});
    EXPECT_EQ(pcmChannelAlign(2, out, 1, m16.data(), 16, 4), 8u);
    EXPECT_EQ(as16(std::vector<uint8_t>(out, out + 8), 8), (std::vector<int>{-5, -5, 7, 7}));
}

// Narrowing to 8 bits rounds toward zero, so -1 gives 128 but -256 gives 127. It runs in place,
// and each output byte lies at or before the input bytes it comes from. Widening in place uses a
// buffer with room for 6 bytes and maps v to (v - 128) * 256.
TEST(PcmAlign, WidthsRoundTowardZeroAndRunInPlace) {
    auto b = le16({-1, -256, 256, 32767, -32768});
    EXPECT_EQ(pcmBitsPerSampleAlign(8, b.data(), 16, b.data(), uint32_t(b.size())), 5u);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 5), (std::vector<uint8_t>{128, 127, 129, 255, 0}));
    std::vector<uint8_t> w = {0, 128, 255, 0, 0, 0};
    EXPECT_EQ(pcmBitsPerSampleAlign(16, w.data(), 8, w.data(), 3), 6u);
    EXPECT_EQ(as16(w, 6), (std::vector<int>{-32768, 0, 32512}));
}

// The arguments are destination rate, output, source rate, source, bits, channels and byte count.
// Doubling inserts the midpoint between neighbours and repeats the last frame, giving 100, 105,
// 110, 110. Halving five 16-bit samples yields two, the first being 15 from 10 and 20.
TEST(PcmAlign, WholeNumberRateFactors) {
    uint8_t out[32] = {};
    const uint8_t two[] = {100, 110};
    EXPECT_EQ(pcmSamplesPerSecAlign(22050, out, 11025, two, 8, 1, 2), 4u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{100, 105, 110, 110}));

    auto five = le16({10, 20, 30, 40, 50});
    EXPECT_EQ(pcmSamplesPerSecAlign(22050, out, 44100, five.data(), 16, 1, 10), 4u);
    EXPECT_EQ(as16(std::vector<uint8_t>(out, out + 4), 4), (std::vector<int>{15, 30}));

    const uint8_t frames[] = {1, 2, 3, 4};
    // 8000 and 11025 are not whole-number multiples of each other, so the frames are copied
    // unchanged both ways.
    EXPECT_EQ(pcmSamplesPerSecAlign(8000, out, 11025, frames, 8, 1, 4), 4u);  // 1:1
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(pcmSamplesPerSecAlign(11025, out, 8000, frames, 8, 1, 4), 4u);
    EXPECT_EQ(pcmSamplesPerSecAlign(22050, out, 11025, frames, 16, 2, 3), 0u);  // less than a frame
    EXPECT_EQ(pcmSamplesPerSecAlign(11025, out, 44100, frames, 8, 1, 2), 1u);  // fewer frames than the factor

    auto st = le16({0, 100, 10, -100});
    // Stereo doubling interpolates each channel on its own: left 0 and 10 give 5, right 100 and
    // -100 give 0. The last frame is repeated.
    EXPECT_EQ(pcmSamplesPerSecAlign(44100, out, 22050, st.data(), 16, 2, 8), 16u);
    EXPECT_EQ(as16(std::vector<uint8_t>(out, out + 16), 16),
              (std::vector<int>{0, 100, 5, 0, 10, -100, 10, -100}));
}

// pcmAvgSample8 averages count frames per channel, so the left 0, 1, 2 gives 1 and the right stays
// 255. pcmRepSample8 writes count frames, stepping from the first sample toward the next by the
// difference divided by count and truncated. Here (100 - 200) / 3 = -33, giving 200, 167, 134. A
// count of 0 writes nothing, and a count of 1 writes only the first sample.
TEST(PcmAlign, AverageAndRepeatPerChannel) {
    uint8_t out[16] = {};
    const uint8_t s8[] = {0, 255, 1, 255, 2, 255};
    pcmAvgSample8(out, s8, 3, 2);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 255);
    auto s16 = le16({-3, 0, -4});
    pcmAvgSample16(out, s16.data(), 3, 1);
    EXPECT_EQ(as16(std::vector<uint8_t>(out, out + 2), 2), std::vector<int>{-2});  // -7 / 3 toward zero
    const uint8_t r8[] = {200, 100};
    std::memset(out, 0xEE, sizeof out);
    pcmRepSample8(out, r8, 3, 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{200, 167, 134, 0xEE}));
    std::memset(out, 0xEE, sizeof out);
    pcmRepSample8(out, r8, 0, 1);
    EXPECT_EQ(out[0], 0xEE);
    pcmRepSample8(out, r8, 1, 1);
    EXPECT_EQ(out[0], 200);
}

}  // namespace
}  // namespace mm
