/*
 * Tests pcmVolumeFade and TMMFadeList. Fade points carry byte positions, a volume and left/right
 * gains, where 16384 leaves samples unchanged. A cursor (CurrentIndex, CurrentPosition,
 * CurrentLeft, CurrentRight) carries a ramp from one call to the next, and the tests set it by
 * hand before the first call. They check that split calls give the same samples as one call,
 * steps, clipping with its per-thread FadeOverflow result, pass-through beyond the last point or
 * for non-PCM input, point queries and insertion, volume interpolation, sorting, list errors and
 * Assign.
 */
#include "engine/pcm/mmfade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace mm;

namespace {

// Block align is channels * bits / 8, e.g. 16-bit stereo gives 4 bytes per frame and 88200 bytes
// per second at 22050.
WAVEFORMATEX pcm(uint16_t bits, uint16_t channels, uint16_t tag = WAVE_FORMAT_PCM) {
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = 22050;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
    f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
    return f;
}

// Both gains take the same value; volume is separate and the last field is 0.
TMMFadePoint P(int32_t pos, int32_t gain, int32_t volume = 0) {
    return TMMFadePoint{pos, volume, gain, gain, 0};
}

// A list whose cursor stands at position 0 with the given reached gains.
void start(TMMFadeList& l, int32_t left, int32_t right) {
    l.CurrentIndex = 0;
    l.CurrentPosition = 0;
    l.CurrentLeft = left;
    l.CurrentRight = right;
}

}  // namespace

// The mono ramp of 0 -> unity over 4 frames, processed in one call or split.
TEST(MMFade, RampSplitOverCallsGivesTheSameSamples) {
    const std::vector<std::vector<int32_t>> splits = {{8}, {4, 4}, {2, 6}, {2, 2, 2, 2}, {6, 2}};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.size());
        TMMFadeList l;
        l.Add(P(0, 0));
        l.Add(P(8, 16384));
        start(l, 0, 0);
        std::vector<int16_t> s(4, 10000);
        const WAVEFORMATEX f = pcm(16, 1);
        int32_t off = 0;
        for (int32_t n : split) {
            EXPECT_FALSE(pcmVolumeFade(&f, reinterpret_cast<uint8_t*>(s.data()) + off, n, &l));
            off += n;
        }
        // Over 8 bytes (4 mono frames) the gain at frame k is 16384 * k / 4: 0, 4096, 8192, 12288.
        // Applied to 10000 this gives 0, 2500, 5000, 7500 for every split.
        EXPECT_EQ(s, (std::vector<int16_t>{0, 2500, 5000, 7500}));
        EXPECT_EQ(l.CurrentLeft, 16384);
        EXPECT_EQ(l.CurrentPosition, 8);
    }
}

// Two points at one position make a step: from there on the second one's
// gain holds, whether a call ends at the step or runs over it.
TEST(MMFade, AStepOfTwoPointsAtOnePositionTakesTheSecondGain) {
    const std::vector<std::vector<int32_t>> splits = {{16}, {8, 8}, {4, 12}};
    for (const auto& split : splits) {
        SCOPED_TRACE(split.size());
        TMMFadeList l;
        l.Add(P(0, 16384));
        l.Add(P(8, 16384));
        // Two points at byte 8 form a step, so bytes 0..7 keep 1000 and samples from byte 8 on
        // become 0.
        l.Add(P(8, 0));
        l.Add(P(64, 0));
        start(l, 16384, 16384);
        std::vector<int16_t> s(8, 1000);
        const WAVEFORMATEX f = pcm(16, 1);
        int32_t off = 0;
        for (int32_t n : split) {
            pcmVolumeFade(&f, reinterpret_cast<uint8_t*>(s.data()) + off, n, &l);
            off += n;
        }
        EXPECT_EQ(s, (std::vector<int16_t>{1000, 1000, 1000, 1000, 0, 0, 0, 0}));
        EXPECT_EQ(l.CurrentLeft, 0);
    }
}

TEST(MMFade, DescendingStereoRampReachesTargetExactly) {
    // 7 frames from 16384 down to 1000 (left) and up to 20000 (right):
    // an uneven step, split at an odd frame.
    TMMFadeList l;
    l.Add(P(0, 16384));
    // Brace order is position, volume, left gain, right gain, last field. Byte 28 is 7 stereo
    // frames, and the calls take 12 then 16 bytes (3 and 4 frames).
    TMMFadePoint t{28, 0, 1000, 20000, 0};
    l.Add(t);
    start(l, 16384, 0);
    std::vector<int16_t> s(14, 1);
    const WAVEFORMATEX f = pcm(16, 2);
    pcmVolumeFade(&f, s.data(), 12, &l);
    pcmVolumeFade(&f, reinterpret_cast<uint8_t*>(s.data()) + 12, 16, &l);
    EXPECT_EQ(l.CurrentLeft, 1000);
    EXPECT_EQ(l.CurrentRight, 20000);
}

TEST(MMFade, ClippingAndUnityAndSilence) {
    struct Case {
        const char* name;
        uint16_t bits;
        uint16_t channels;
        int32_t gain;
        std::vector<int32_t> in, out;
        bool clipped;
    };
    // 8-bit samples centre on 128, so silence gives 128 and doubling pushes 255 and 0 past both
    // ends. For 16-bit, 16384 at gain 32767 gives 32767 and fits, at 32768 gives 32768 and is held
    // at 32767, while -16384 doubled is exactly -32768 and fits.
    const Case cases[] = {
        {"8-bit stereo clips", 8, 2, 32768, {255, 0}, {255, 0}, true},
        {"8-bit unity unchanged", 8, 2, 16384, {255, 3}, {255, 3}, false},
        {"8-bit silent", 8, 1, 0, {255, 3}, {128, 128}, false},
        {"16-bit 32767 no clip", 16, 1, 32767, {16384}, {32767}, false},
        {"16-bit 32768 clips high", 16, 1, 32768, {16384}, {32767}, true},
        {"16-bit 32768 low fits", 16, 1, 32768, {-16384}, {-32768}, false},
        {"16-bit silent", 16, 2, 0, {1234, -5}, {0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMMFadeList l;
        l.Add(P(0, c.gain));
        l.Add(P(1000, c.gain));
        start(l, c.gain, c.gain);
        const WAVEFORMATEX f = pcm(c.bits, c.channels);
        std::vector<uint8_t> buf;
        for (int32_t v : c.in) {
            if (c.bits == 8) {
                buf.push_back(static_cast<uint8_t>(v));
            } else {
                buf.push_back(static_cast<uint8_t>(v & 0xFF));
                buf.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
            }
        }
        EXPECT_EQ(pcmVolumeFade(&f, buf.data(), static_cast<int32_t>(buf.size()), &l), c.clipped);
        // FadeOverflow reports the same clip result as the return value of the call just made.
        EXPECT_EQ(FadeOverflow(), c.clipped);
        std::vector<int32_t> out;
        // 8-bit samples are read back as unsigned bytes, 16-bit ones as little-endian signed
        // values.
        for (size_t i = 0; i < buf.size(); i += c.bits / 8)
            out.push_back(c.bits == 8 ? buf[i] : static_cast<int16_t>(buf[i] | (buf[i + 1] << 8)));
        EXPECT_EQ(out, c.out);
    }
}

TEST(MMFade, BytesBeyondTheLastPointAndNonPcmPassUnchanged) {
    TMMFadeList l;
    l.Add(P(0, 0));
    l.Add(P(4, 0));
    start(l, 0, 0);
    std::vector<int16_t> s(4, 500);
    const WAVEFORMATEX f = pcm(16, 1);
    // The last point sits at byte 4, so only the first two samples are faded to 0 and bytes 4..7
    // pass unchanged.
    pcmVolumeFade(&f, s.data(), 8, &l);
    EXPECT_EQ(s, (std::vector<int16_t>{0, 0, 500, 500}));

    std::vector<int16_t> t(4, 500);
    const WAVEFORMATEX adpcm = pcm(16, 1, WAVE_FORMAT_ADPCM);
    start(l, 0, 0);
    // An ADPCM tag, a null format and an empty list each return false and leave the samples as
    // they were.
    EXPECT_FALSE(pcmVolumeFade(&adpcm, t.data(), 8, &l));
    EXPECT_FALSE(pcmVolumeFade(nullptr, t.data(), 8, &l));
    EXPECT_FALSE(pcmVolumeFade16(&adpcm, t.data(), 8, &l));
    EXPECT_EQ(t, (std::vector<int16_t>(4, 500)));

    TMMFadeList empty;
    EXPECT_FALSE(pcmVolumeFade(&f, t.data(), 8, &empty));
    EXPECT_EQ(t, (std::vector<int16_t>(4, 500)));
}

// A target less than one frame away (a point off the frame grid) must not
// divide by zero: the samples take the target's gain.
TEST(MMFade, UnalignedTargetTakesTheTargetGain) {
    TMMFadeList l;
    l.Add(P(0, 16384));
    // Byte 3 is inside the first 4-byte frame; the first frame takes 8192, so 1000 becomes 500,
    // and the cursor ends at byte 8 with gain 8192.
    l.Add(P(3, 8192));  // 16-bit stereo frames are 4 bytes
    l.Add(P(8, 8192));
    start(l, 16384, 16384);
    std::vector<int16_t> s(4, 1000);
    const WAVEFORMATEX f = pcm(16, 2);
    pcmVolumeFade(&f, s.data(), 8, &l);
    EXPECT_EQ(s[0], 500);
    EXPECT_EQ(l.CurrentPosition, 8);
    EXPECT_EQ(l.CurrentLeft, 8192);
}

TEST(MMFade, QueryAndAddFadePoint) {
    TMMFadeList l;
    // An empty list accepts any point, a single point accepts none, and with two points only
    // positions strictly between the first and the last are accepted.
    EXPECT_TRUE(l.QueryFadePoint(P(5, 0)));
    l.Add(P(0, 0, 0));
    EXPECT_FALSE(l.QueryFadePoint(P(5, 0)));  // one point accepts nothing
    EXPECT_FALSE(l.QueryFadePoint(P(-5, 0)));
    l.Add(P(1000, 0, 16384));
    struct Case {
        int32_t pos;
        bool ok;
    };
    for (Case c : {Case{500, true}, Case{0, false}, Case{1000, false}, Case{-1, false}, Case{1001, false}}) {
        SCOPED_TRACE(c.pos);
        EXPECT_EQ(l.QueryFadePoint(P(c.pos, 0)), c.ok);
    }
    // With true, the new point's volume is replaced by CalcFadeVolume at its position: 250 of
    // 0..1000 towards 16384 gives 4096. With false, the given 77 is kept. A second point at 250 is
    // refused.
    EXPECT_TRUE(l.AddFadePoint(P(250, 0, 1), true));
    EXPECT_EQ(l.Count(), 3);
    EXPECT_EQ(l.Get(1)->Position, 250);
    EXPECT_EQ(l.Get(1)->Volume, 4096);
    EXPECT_TRUE(l.AddFadePoint(P(600, 0, 77), false));
    EXPECT_EQ(l.Get(2)->Volume, 77);
    EXPECT_FALSE(l.AddFadePoint(P(250, 0, 1), true));
}

TEST(MMFade, CalcFadeVolume) {
    TMMFadeList l;
    EXPECT_EQ(l.CalcFadeVolume(10), 0);
    l.Add(P(0, 0, 0));
    EXPECT_EQ(l.CalcFadeVolume(10), 0);  // a single point
    l.Add(P(1000, 0, 16384));
    struct Case {
        int32_t pos, vol;
    };
    // Volume is interpolated along the line through the two points: position -1 gives 0, and 1500
    // runs past the last point to 16384 * 1500 / 1000 = 24576.
    for (Case c : {Case{-1, 0}, Case{0, 0}, Case{500, 8192}, Case{1000, 16384}, Case{1500, 24576}}) {
        SCOPED_TRACE(c.pos);
        EXPECT_EQ(l.CalcFadeVolume(c.pos), c.vol);
    }
}

TEST(MMFade, SortOrdersByPosition) {
    TMMFadeList l;
    // Enough points for several gaps.
    const int32_t positions[] = {50, 10, 30, 10, 90, 30, 0, 70, 10, 60, 20, 30, 80, 40, 0, 10, 30, 5, 99, 1, 30};
    int32_t k = 0;
    for (int32_t p : positions) l.Add(TMMFadePoint{p, 0, 0, 0, k++});
    l.Sort();
    for (int32_t i = 1; i < l.Count(); ++i) {
        const TMMFadePoint& a = *l.Get(i - 1);
        const TMMFadePoint& b = *l.Get(i);
        ASSERT_LE(a.Position, b.Position);
    }
}

TEST(MMFade, ListErrorsAndAssign) {
    TMMFadeList l;
    l.Add(TMMFadePoint{0, 1, 2, 3, 1});
    EXPECT_THROW(l.Get(1), EListError);
    EXPECT_THROW(l.Delete(-1), EListError);
    EXPECT_THROW(l.Insert(2, P(0, 0)), EListError);
    EXPECT_THROW(l.SetCount(-1), EListError);
    // A capacity below the current count of 1 raises.
    EXPECT_THROW(l.SetCapacity(0), EListError);
    EXPECT_TRUE(l.Selected(0));
    l.CurrentPosition = 42;
    TMMFadeList m;
    // Assign copies the points but not their selection or the cursor.
    m.Assign(&l);
    EXPECT_EQ(m.Count(), 1);
    EXPECT_FALSE(m.Selected(0));
    EXPECT_EQ(m.CurrentPosition, 0);  // the cursor is not copied
    m.Assign(nullptr);
    EXPECT_EQ(m.Count(), 0);
}

// Two threads fading at once each get their own clip result.
TEST(MMFade, ClipResultIsPerCall) {
    std::atomic<bool> wrong{false};
    // Gain 32768 on 30000 overflows and 8192 does not. Each thread checks FadeOverflow right after
    // its own call for 2000 rounds, so a result shared between threads would show up as a
    // mismatch.
    auto worker = [&](int32_t gain, int16_t sample, bool expectClip) {
        const WAVEFORMATEX f = pcm(16, 1);
        for (int round = 0; round < 2000; ++round) {
            TMMFadeList l;
            l.Add(P(0, gain));
            l.Add(P(64, gain));
            start(l, gain, gain);
            std::vector<int16_t> s(32, sample);
            if (pcmVolumeFade(&f, s.data(), 64, &l) != expectClip || FadeOverflow() != expectClip) wrong = true;
        }
    };
    std::thread a(worker, 32768, int16_t{30000}, true);
    std::thread b(worker, 8192, int16_t{30000}, false);
    a.join();
    b.join();
    EXPECT_FALSE(wrong);
}
