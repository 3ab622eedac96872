// PCM analysis routines over small blocks built in code.
#include "engine/pcm/pcmanalysis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace mm;

namespace {

// The fields follow WAVEFORMATEX order: tag, channels, 8000 Hz, bytes per second, block align,
// bits and a cbSize of 0.
WAVEFORMATEX Fmt(uint16_t bits, uint16_t channels) {
    const uint16_t align = static_cast<uint16_t>(channels * bits / 8);
    return WAVEFORMATEX{WAVE_FORMAT_PCM, channels, 8000, 8000u * align, align, bits, 0};
}

// Copies the samples in host byte order.
std::vector<uint8_t> S16(std::initializer_list<int16_t> samples) {
    std::vector<uint8_t> v(samples.size() * 2);
    std::memcpy(v.data(), samples.begin(), v.size());
    return v;
}

// PCMFINDPEAK reports the signed sample of largest magnitude for each channel, keeping the first
// on a tie, and mono copies the left result to the right. 8-bit bytes are measured from 128 but
// returned raw, so in the stereo case 10 wins the left (118 away) and 130 wins the right. Empty
// input yields 0, overwriting the 7, and -32768 beats 32767.
TEST(PcmAnalysis, Peaks) {
    struct Case {
        const char* what;
        uint16_t bits, channels;
        std::vector<uint8_t> data;
        int16_t left, right;
    };
    const Case cases[] = {
        {"first of equal magnitudes", 16, 1, S16({100, -300, 300}), -300, -300},
        {"8-bit silence", 8, 1, {128, 128, 128}, 128, 128},
        {"8-bit stereo", 8, 2, {10, 128, 200, 130}, 10, 130},
        {"empty 16-bit", 16, 2, {}, 0, 0},
        {"16-bit stereo, odd tail ignored", 16, 2,
         [] {
             auto v = S16({1, -2, 3, 4});
             v.push_back(0x7F);
             return v;
         }(),
         3, 4},
        {"full scale", 16, 1, S16({-32768, 32767}), -32768, -32768},
    };
    for (const Case& c : cases) {
        const WAVEFORMATEX f = Fmt(c.bits, c.channels);
        int16_t l = 7, r = 7;
        PCMFINDPEAK(&f, c.data.data(), static_cast<int32_t>(c.data.size()), l, r);
        EXPECT_EQ(l, c.left) << c.what;
        EXPECT_EQ(r, c.right) << c.what;
    }
}

// PCMFINDMINMAX gives each channel's minimum and maximum in the order they occur. In the stereo
// case, left -5 comes before 7 and right 20 before -30. Input shorter than a frame gives silence
// for the width, 128 or 0.
TEST(PcmAnalysis, ExtremesInTheirOrder) {
    struct Case {
        const char* what;
        uint16_t bits, channels;
        std::vector<uint8_t> data;
        int16_t lf, ls, rf, rs;
    };
    const Case cases[] = {
        {"maximum first", 16, 1, S16({5, 100, -50}), 100, -50, 100, -50},
        {"minimum first", 16, 1, S16({5, -50, 100}), -50, 100, -50, 100},
        {"8-bit all zero bytes", 8, 1, {0, 0, 0}, 0, 1, 0, 1},
        {"empty 8-bit mono", 8, 1, {}, 128, 128, 128, 128},
        {"8-bit stereo with one byte", 8, 2, {200}, 128, 128, 128, 128},
        {"16-bit stereo with 3 bytes", 16, 2, {1, 2, 3}, 0, 0, 0, 0},
        {"16-bit stereo", 16, 2, S16({1, 10, -5, 20, 7, -30}), -5, 7, 20, -30},
    };
    for (const Case& c : cases) {
        const WAVEFORMATEX f = Fmt(c.bits, c.channels);
        int16_t lf = 9, ls = 9, rf = 9, rs = 9;
        PCMFINDMINMAX(&f, c.data.data(), static_cast<int32_t>(c.data.size()), lf, ls, rf, rs);
        EXPECT_EQ(lf, c.lf) << c.what;
        EXPECT_EQ(ls, c.ls) << c.what;
        EXPECT_EQ(rf, c.rf) << c.what;
        EXPECT_EQ(rs, c.rs) << c.what;
    }
}

// pcmFindZeroCross returns the byte offset of the sample after the crossing, or -1, and the final
// pair of samples is never tested. Direction 1 is rising and 2 is falling, while 0 finds nothing.
// Channel 0 checks both channels, 1 the left and 2 the right, and mono ignores the channel. A
// level moves the threshold, as the 8-bit case names and the 16-bit 3270 case show. With both
// channels checked, the left crossing at offset 4 wins over the right at 6.
TEST(PcmAnalysis, ZeroCross) {
    struct Case {
        const char* what;
        uint16_t bits, channels;
        std::vector<uint8_t> data;
        int32_t channel, direction, level, result;
    };
    const Case cases[] = {
        {"rising at 0", 16, 1, S16({-10, 10, 20, 30}), 0, 1, 0, 2},
        {"two samples: last pair untested", 16, 1, S16({-10, 10}), 0, 1, 0, -1},
        {"last pair never tested", 16, 1, S16({-10, -10, 10}), 0, 1, 0, -1},
        {"no direction", 16, 1, S16({-10, 10, 20, 30}), 0, 0, 0, -1},
        {"8-bit falling uses 65", 8, 1, {70, 65, 60, 60}, 0, 2, 50, 1},
        {"8-bit falling: 66 is above 65", 8, 1, {70, 66, 60, 60}, 0, 2, 50, 2},
        {"8-bit rising uses 191", 8, 1, {190, 191, 0, 0}, 0, 1, 50, 1},
        {"8-bit rising: 190 is below 191", 8, 1, {180, 190, 191, 0}, 0, 1, 50, 2},
        {"stereo right channel", 16, 2, S16({5, -5, 5, 5, 5, 5}), 2, 1, 0, 6},
        {"stereo left channel only", 16, 2, S16({5, -5, 5, 5, 5, 5}), 1, 1, 0, -1},
        {"stereo both: left first", 16, 2, S16({-5, -5, 5, 5, 5, 5, 5, 5}), 0, 1, 0, 4},
        {"stereo unknown channel", 16, 2, S16({-5, -5, 5, 5, 5, 5}), 3, 1, 0, -1},
        {"16-bit level 10 rising", 16, 1, S16({3269, 3270, 0, 0}), 0, 1, 10, 2},
        {"16-bit falling from above", 16, 1, S16({100, 0, -100, 0}), 0, 2, 0, 2},
        {"mono ignores the channel", 16, 1, S16({-10, 10, 20, 30}), 9, 1, 0, 2},
    };
    for (const Case& c : cases) {
        const WAVEFORMATEX f = Fmt(c.bits, c.channels);
        EXPECT_EQ(pcmFindZeroCross(&f, c.data.data(), static_cast<uint32_t>(c.data.size()), c.channel,
                                   c.direction, c.level),
                  c.result)
            << c.what;
    }
    const WAVEFORMATEX f = Fmt(16, 1);
    // Null data with zero bytes returns -1.
    EXPECT_EQ(pcmFindZeroCross(&f, nullptr, 0, 0, 1, 0), -1);
}

// pcmCalcStatistics gives the mean and standard deviation per channel, rounded half to even, with
// 8-bit values taken around 128: 0.5 gives 0 and 1.5 gives 2. For 1 and 3 the mean is 2 and the
// deviation 1. For -32768 and 32767 the mean of -0.5 rounds to 0.
TEST(PcmAnalysis, Statistics) {
    struct Case {
        const char* what;
        uint16_t bits, channels;
        std::vector<uint8_t> data;
        int16_t lm, rm, ld, rd;
    };
    const Case cases[] = {
        {"16-bit 1, 3", 16, 1, S16({1, 3}), 2, 2, 1, 1},
        {"8-bit half to even", 8, 1, {128, 129}, 0, 0, 0, 0},
        {"8-bit 1.5 to even", 8, 1, {129, 130}, 2, 2, 0, 0},
        {"empty", 16, 2, {}, 0, 0, 0, 0},
        {"constant: no negative variance", 16, 1, S16({12345, 12345, 12345}), 12345, 12345, 0, 0},
        // A deviation of 32767.5 would round to 32768: it stays a sample value.
        {"largest deviation", 16, 1, S16({-32768, 32767}), 0, 0, 32767, 32767},
        {"stereo", 16, 2, S16({10, -4, 20, 4}), 15, 0, 5, 4},
    };
    for (const Case& c : cases) {
        const WAVEFORMATEX f = Fmt(c.bits, c.channels);
        int16_t lm = 9, rm = 9, ld = 9, rd = 9;
        pcmCalcStatistics(&f, c.data.data(), static_cast<int32_t>(c.data.size()), lm, rm, ld, rd);
        EXPECT_EQ(lm, c.lm) << c.what;
        EXPECT_EQ(rm, c.rm) << c.what;
        EXPECT_EQ(ld, c.ld) << c.what;
        EXPECT_EQ(rd, c.rd) << c.what;
    }
}

// pcmFindSilenceEnd gives the byte offset of the first frame with any channel above the threshold,
// or -1 if there is none. pcmFindSilenceStart gives the offset where the final quiet run begins, 0
// if everything is quiet and -1 if the last frame is loud. In the first case, 40 at offset 4 ends
// the silence and 2 at offset 6 starts it again.
TEST(PcmAnalysis, Silence) {
    struct Case {
        const char* what;
        uint16_t bits, channels;
        std::vector<uint8_t> data;
        int32_t threshold, end, start;
    };
    const Case cases[] = {
        {"leading quiet", 16, 1, S16({3, -8, 40, 2}), 10, 4, 6},
        {"all quiet", 16, 1, S16({3, -8, 2}), 10, -1, 0},
        {"trailing run", 16, 1, S16({40, 3, 100, 2, -5}), 10, 0, 6},
        {"loud last sample", 16, 1, S16({40, 3, 100, 2, 40}), 10, 0, -1},
        {"negative threshold counts as 0", 8, 1, {128, 128, 129, 128}, -5, 2, 3},
        {"stereo: any channel loud", 16, 2, S16({0, 0, 0, 50, 0, 0}), 10, 4, 8},
        {"empty", 16, 1, {}, 10, -1, -1},
    };
    for (const Case& c : cases) {
        const WAVEFORMATEX f = Fmt(c.bits, c.channels);
        int32_t end = 7, start = 7;
        pcmFindSilenceEnd(&f, c.data.data(), static_cast<int32_t>(c.data.size()), c.threshold, end);
        pcmFindSilenceStart(&f, c.data.data(), static_cast<int32_t>(c.data.size()), c.threshold, start);
        EXPECT_EQ(end, c.end) << c.what;
        EXPECT_EQ(start, c.start) << c.what;
    }
}

}  // namespace
