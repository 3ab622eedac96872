// The apt-X codec library, loaded as the player loads it: exact 4:1 sizes,
// round trips of tones, the mono decoding checked against the channels of
// stereo decodes, and the stereo decoding against libopenaptx itself.
#include <gtest/gtest.h>
extern "C" {  // the library's header has no C++ guard
#include <openaptx.h>
}

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codecs/aptx/aptx100.h"
#include "tests/codecs/codec_library.h"
#include "tests/support/aptx_fixtures.h"
#include "tests/support/mpeg_fixtures.h"

namespace {

using codec_test::Library;

// Holds the five entry points resolved by name. A failed lookup records a test failure through
// get() but still stores a null pointer.
struct Aptx {
    explicit Aptx(const Library& lib)
        : Create(lib.get<aptxCreate_t>("aptxCreate")),
          Delete(lib.get<aptxDelete_t>("aptxDelete")),
          Enc(lib.get<aptxEnc_t>("aptxEnc")),
          Dec(lib.get<aptxDec_t>("aptxDec")),
          AutoAux(lib.get<aptxAutoAux_t>("aptxAutoAux")) {}
    aptxCreate_t Create;
    aptxDelete_t Delete;
    aptxEnc_t Enc;
    aptxDec_t Dec;
    aptxAutoAux_t AutoAux;
};

class AptxLibrary : public ::testing::Test {
  protected:
    // lib_ is declared before a_, so the library is loaded before Aptx resolves its symbols;
    // members are initialised in declaration order.
    AptxLibrary() : lib_(APTX_LIBRARY_NAME), a_(lib_) {}
    // Every handle made through create(), including those made inside decode and encode, is
    // deleted when the test ends.
    ~AptxLibrary() override {
        for (int32_t h : handles_) a_.Delete(h);
    }

    int32_t create(int channels) {
        // A positive handle means success. 0 is what Create returns when it refuses, as
        // BadHandlesAndArgumentsAreRefused checks.
        const int32_t h = a_.Create(4, -1, 0, channels);
        EXPECT_GT(h, 0);
        handles_.push_back(h);
        return h;
    }

    // Decodes apt-X data the way the player does: `frames` per call, each
    // call given frames x channels / 2 bytes.
    std::vector<int16_t> decode(int channels, const std::vector<uint8_t>& data, int32_t frames = 512) {
        const int32_t h = create(channels);
        const size_t in_bytes = static_cast<size_t>(frames) * static_cast<size_t>(channels) / 2;
        std::vector<int16_t> out;
        // Before each call the buffer is refilled with 12345, so any sample the decoder leaves
        // unwritten shows as 12345 rather than as the previous call's output.
        std::vector<int16_t> buf(static_cast<size_t>(frames) * static_cast<size_t>(channels), 12345);
        // Only whole calls are decoded, and trailing bytes short of one call's input are dropped.
        // For example, 512 stereo frames read 512 bytes and write 1024 samples.
        for (size_t at = 0; at + in_bytes <= data.size(); at += in_bytes) {
            std::fill(buf.begin(), buf.end(), int16_t{12345});
            EXPECT_EQ(a_.Dec(h, frames, buf.data(), data.data() + at, 0), frames);
            out.insert(out.end(), buf.begin(), buf.end());
        }
        return out;
    }

    std::vector<uint8_t> encode(int channels, const std::vector<int16_t>& pcm, int32_t frames = 512) {
        const int32_t h = create(channels);
        const size_t ch = static_cast<size_t>(channels);
        std::vector<uint8_t> out;
        std::vector<uint8_t> buf(static_cast<size_t>(frames) * ch / 2);
        // Encoding likewise takes whole blocks of frames x channels samples and skips a final
        // partial block.
        for (size_t at = 0; at + static_cast<size_t>(frames) * ch <= pcm.size();
             at += static_cast<size_t>(frames) * ch) {
            EXPECT_EQ(a_.Enc(h, frames, buf.data(), pcm.data() + at, 0), frames);
            out.insert(out.end(), buf.begin(), buf.end());
        }
        return out;
    }

    Library lib_;
    Aptx a_;
    std::vector<int32_t> handles_;
};

// Signal-to-noise ratio in dB of `got` against `want` delayed by the codec.
double snr_db(const std::vector<int16_t>& want, const std::vector<int16_t>& got, int channels) {
    // The output lags the input by APTX_DELAY_FRAMES frames, which is that many times `channels`
    // samples. The sums stop at whichever vector runs out first.
    const size_t delay = APTX_DELAY_FRAMES * static_cast<size_t>(channels);
    double signal = 0, noise = 0;
    for (size_t i = 0; i + delay < got.size() && i < want.size(); ++i) {
        const double w = want[i], g = got[i + delay];
        signal += w * w;
        noise += (w - g) * (w - g);
    }
    // The noise is floored at 1e-9, so an exact match gives a large finite ratio instead of
    // dividing by zero.
    return 10.0 * std::log10(signal / std::max(noise, 1e-9));
}

TEST_F(AptxLibrary, ExportsTheFiveEntryPoints) {
    // If the library did not load, the test stops here and reports dlerror's text, since every
    // raw() call would return null.
    ASSERT_TRUE(lib_.loaded()) << lib_.error();
    for (const char* name : {"aptxCreate", "aptxDelete", "aptxEnc", "aptxDec", "aptxAutoAux"})
        EXPECT_NE(lib_.raw(name), nullptr) << name;
}

struct RoundTrip {
    int rate;
    int channels;
};

class AptxRoundTrip : public AptxLibrary, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(AptxRoundTrip, DecodesWhatItEncodedWithExactSizes) {
    const RoundTrip c = GetParam();
    const std::vector<int16_t> pcm = fixtures::aptx_tone_pcm(c.rate, c.channels, 1.0);
    const std::vector<uint8_t> coded = encode(c.channels, pcm);
    // The sample count is rounded down to whole 512-frame calls. For example, 16000 mono samples
    // make 31 calls, so 31 x 512 = 15872 samples.
    const size_t whole =
        pcm.size() / (512 * static_cast<size_t>(c.channels)) * 512 * static_cast<size_t>(c.channels);
    // Each 2-byte sample becomes a quarter of that in coded bytes, so coded bytes x 4 equals
    // sample bytes.
    EXPECT_EQ(coded.size() * 4, whole * 2);  // 4:1
    const std::vector<uint8_t> fixture = fixtures::encode_aptx(pcm, c.channels);
    ASSERT_GE(fixture.size(), coded.size());
    // The library must match the fixture encoder byte for byte over what it produced. The fixture
    // may be longer because encode() drops a final partial block.
    EXPECT_TRUE(std::equal(coded.begin(), coded.end(), fixture.begin()));
    const std::vector<int16_t> out = decode(c.channels, coded);
    ASSERT_EQ(out.size(), whole);
    // The codec's delay comes out as silence first, then the tone.
    for (size_t i = 0; i < APTX_DELAY_FRAMES * static_cast<size_t>(c.channels); ++i)
        ASSERT_EQ(out[i], 0) << i;
    // The SNR is measured after shifting the output by the codec delay and must reach at least 30
    // dB.
    EXPECT_GE(snr_db(pcm, out, c.channels), 30.0);
}

INSTANTIATE_TEST_SUITE_P(Carts, AptxRoundTrip,
                         ::testing::Values(RoundTrip{32000, 2}, RoundTrip{16000, 2}, RoundTrip{32000, 1},
                                           RoundTrip{16000, 1}),
                         [](const auto& info) {
                             // Names each instance from its rate and channel count, e.g.
                             // "32000Stereo" or "16000Mono".
                             return std::to_string(info.param.rate) +
                                    (info.param.channels == 1 ? "Mono" : "Stereo");
                         });

// libopenaptx decoding a stereo stream at once, in 16 bits as the library
// converts its 24-bit samples.
std::vector<int16_t> reference_stereo(const std::vector<uint8_t>& coded) {
    // In libopenaptx, aptx_init(0) sets up standard apt-X decoding rather than apt-X HD.
    aptx_context* ctx = aptx_init(0);
    // Each 4-byte stereo codeword decodes to 4 frames of two 3-byte samples, 24 bytes, and one
    // codeword's worth of extra room is added.
    std::vector<uint8_t> out24(coded.size() / 4 * 24 + 24);
    size_t written = 0;
    // aptx_decode returns the number of input bytes it consumed, which must be all of them.
    EXPECT_EQ(aptx_decode(ctx, coded.data(), coded.size(), out24.data(), out24.size(), &written),
              coded.size());
    aptx_finish(ctx);
    std::vector<int16_t> out(written / 3);
    for (size_t i = 0; i < out.size(); ++i) {
        // Joins three little-endian bytes into a 24-bit value and sign-extends it by subtracting
        // 2^24 when bit 23 is set.
        int32_t v = out24[3 * i] | (out24[3 * i + 1] << 8) | (out24[3 * i + 2] << 16);
        if (v & 0x800000) v -= 0x1000000;
        // Adding 128 before the 8-bit shift rounds to nearest. For example, 384 gives (384 + 128)
        // >> 8 = 2 instead of 1. The clamp catches values that round past 32767.
        out[i] = static_cast<int16_t>(std::clamp((v + 128) >> 8, -32768, 32767));
    }
    return out;
}

// The mono decoding leans on the library's inner state layout; this guards it.
TEST_F(AptxLibrary, MonoDecodingMatchesEachChannelOfAStereoDecode) {
    const std::vector<uint8_t> coded = fixtures::make_aptx_tone(32000, 2, 2.0, 700.0);
    const std::vector<int16_t> stereo = decode(2, coded);
    const std::vector<int16_t> reference = reference_stereo(coded);
    // The reference output has no leading delay, so the library's stereo output is shifted by
    // APTX_DELAY_FRAMES frames before the comparison.
    const size_t delay = APTX_DELAY_FRAMES * 2;
    ASSERT_GE(stereo.size(), reference.size());
    for (size_t i = 0; i + delay < stereo.size() && i < reference.size(); ++i)
        ASSERT_EQ(stereo[i + delay], reference[i]) << i;

    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side);
        std::vector<uint8_t> mono(coded.size() / 2);
        // Each 4-byte stereo codeword holds 2 bytes per channel, left first. Copying bytes 2 x
        // side and 2 x side + 1 of each codeword builds one channel's mono stream at half the
        // size.
        for (size_t g = 0; g < coded.size() / 4; ++g) std::memcpy(&mono[2 * g], &coded[4 * g + 2 * side], 2);
        const std::vector<int16_t> out = decode(1, mono);
        ASSERT_EQ(out.size() * 2, stereo.size());
        size_t differ = 0;
        // Every sample of the mono decode, delay included, must equal the same side's sample in
        // the stereo decode.
        for (size_t i = 0; i < out.size(); ++i) differ += out[i] != stereo[2 * i + static_cast<size_t>(side)];
        EXPECT_EQ(differ, 0u);
    }
}

TEST_F(AptxLibrary, CallSizesDoNotChangeTheOutput) {
    const std::vector<uint8_t> coded = fixtures::make_aptx_tone(32000, 2, 1.0);
    // Decoding in calls of 4096, 512 and 4 frames must give the same samples. Larger calls drop
    // more of the tail, so all three are compared over big's length.
    const std::vector<int16_t> big = decode(2, coded, 4096);
    const std::vector<int16_t> small = decode(2, coded, 512);
    const std::vector<int16_t> tiny = decode(2, coded, 4);
    ASSERT_LE(big.size(), small.size());
    ASSERT_LE(small.size(), tiny.size());
    EXPECT_EQ(std::vector<int16_t>(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(big.size())),
              big);
    EXPECT_EQ(std::vector<int16_t>(tiny.begin(), tiny.begin() + static_cast<std::ptrdiff_t>(big.size())),
              big);
}

TEST_F(AptxLibrary, FrameCountsOffTheCodewordGridStillFillTheBuffer) {
    const std::vector<uint8_t> coded = fixtures::make_aptx_tone(16000, 2, 0.2);
    const int32_t h = create(2);
    // Room for 510 stereo frames, 1020 samples, plus 8 guard samples of 777, so any write past the
    // asked frames would show.
    std::vector<int16_t> out(510 * 2 + 8, 777);
    ASSERT_EQ(a_.Dec(h, 510, out.data(), coded.data(), 0), 510);
    EXPECT_EQ(out[1018], 0);  // frames 508 and 509: no whole codeword, silence
    EXPECT_EQ(out[1019], 0);
    EXPECT_EQ(out[1020], 777);  // nothing past the asked frames
    // A zero frame count returns 0 without touching the buffers, even when both are null.
    ASSERT_EQ(a_.Dec(h, 0, out.data(), coded.data(), 0), 0);
    ASSERT_EQ(a_.Dec(h, 0, nullptr, nullptr, 0), 0);
}

TEST_F(AptxLibrary, DamagedDataKeepsTheStreamGoingWithExactSizes) {
    std::vector<uint8_t> coded = fixtures::make_aptx_tone(32000, 2, 1.0);
    std::mt19937 rng(3);
    // Bytes 4000 to 5999 are overwritten with random bytes. The fixed seed 3 makes the damage the
    // same on every run.
    for (size_t i = 4000; i < 6000; ++i) coded[i] = static_cast<uint8_t>(rng());
    const std::vector<int16_t> out = decode(2, coded);
    // Each 512-byte stereo call yields 1024 samples, so the output counts only whole calls:
    // coded.size() / 512 x 1024.
    EXPECT_EQ(out.size(), coded.size() / 512 * 512 * 2);
    for (int ch : {1, 2}) {
        std::vector<uint8_t> noise(8192);
        for (auto& b : noise) b = static_cast<uint8_t>(rng());
        // 8192 bytes are a whole number of calls for both mono and stereo at 1024 frames, so the
        // output is exactly two samples per input byte.
        const std::vector<int16_t> n = decode(ch, noise, 1024);
        EXPECT_EQ(n.size(), noise.size() * 2);
    }
}

TEST_F(AptxLibrary, BadHandlesAndArgumentsAreRefused) {
    // Create returns 0 for 0 or 3 channels and for a first argument of 8. A handle once deleted is
    // refused with APTX_ERR_HANDLE by every entry point.
    EXPECT_EQ(a_.Create(4, -1, 0, 0), 0);
    EXPECT_EQ(a_.Create(4, -1, 0, 3), 0);
    EXPECT_EQ(a_.Create(8, -1, 0, 2), 0);
    const int32_t gone = a_.Create(4, -1, 0, 2);
    ASSERT_GT(gone, 0);
    EXPECT_EQ(a_.Delete(gone), 0);
    EXPECT_EQ(a_.Delete(gone), APTX_ERR_HANDLE);
    int16_t pcm[64] = {};
    uint8_t data[64] = {};
    for (int32_t h : {0, -1, 77777, gone}) {
        SCOPED_TRACE(h);
        EXPECT_EQ(a_.Dec(h, 16, pcm, data, 0), APTX_ERR_HANDLE);
        EXPECT_EQ(a_.Enc(h, 16, data, pcm, 0), APTX_ERR_HANDLE);
        EXPECT_EQ(a_.AutoAux(h, 0), APTX_ERR_HANDLE);
        EXPECT_EQ(a_.Delete(h), APTX_ERR_HANDLE);
    }
    const int32_t h = create(1);
    EXPECT_EQ(a_.AutoAux(h, 1), 0);
    // On a valid handle, a negative frame count, a null output or input, or the largest int32
    // frame count each give APTX_ERR_ARGUMENT.
    EXPECT_EQ(a_.Dec(h, -4, pcm, data, 0), APTX_ERR_ARGUMENT);
    EXPECT_EQ(a_.Dec(h, 16, nullptr, data, 0), APTX_ERR_ARGUMENT);
    EXPECT_EQ(a_.Enc(h, 16, data, nullptr, 0), APTX_ERR_ARGUMENT);
    EXPECT_EQ(a_.Dec(h, 0x7fffffff, pcm, data, 0), APTX_ERR_ARGUMENT);
}

}  // namespace
