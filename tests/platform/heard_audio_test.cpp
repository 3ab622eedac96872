// The real-time tests judge what a sound server rendered with these helpers,
// so they must tell a starved server (silence, then the very next frame) from
// audio that was repeated or skipped, also while a decoder settles.
#include "tests/support/heard_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

namespace quelmo::fixtures {
namespace {

constexpr int kChannels = 2;

struct Recording {
    explicit Recording(const std::vector<int16_t>& reference) : ref(reference) {}
    // Frames [from, to) of the reference, exact or each sample off by one (a
    // decoder that has not settled yet).
    Recording& audio(size_t from, size_t to, bool exact = true) {
        for (size_t i = from * kChannels; i < to * kChannels; ++i)
            samples.push_back(static_cast<int16_t>(ref[i] + (exact ? 0 : 1)));
        return *this;
    }
    // Frames [from, to) of another signal, exact or each sample off by one.
    Recording& of(const std::vector<int16_t>& signal, size_t from, size_t to, bool exact = true) {
        for (size_t i = from * kChannels; i < to * kChannels; ++i)
            samples.push_back(static_cast<int16_t>(signal[i] + (exact ? 0 : 1)));
        return *this;
    }
    Recording& silence(size_t frames) {
        samples.insert(samples.end(), frames * kChannels, 0);
        return *this;
    }
    size_t frames() const { return samples.size() / kChannels; }
    const std::vector<int16_t>& ref;
    std::vector<int16_t> samples;
};

TEST(HeardAudio, AStarvedGapIsBridgedButARepeatOrASkipAfterItIsNot) {
    const std::vector<int16_t> ref = noise_pcm(8000, kChannels, 3);
    struct Case {
        const char* name;
        size_t resume;  // the frame the audio goes on with after the gap
        size_t pieces;
    } const cases[] = {{"the next frame", 2000, 1}, {"repeated", 1950, 3}, {"skipped", 2050, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r(ref);
        r.audio(0, 2000).silence(320).audio(c.resume, 6000);
        const auto raw = heard_between(locate_heard(r.samples, {ref}, kChannels));
        size_t bridged = 0;
        const auto h = bridge_gaps(raw, 4800, &bridged);
        ASSERT_EQ(h.size(), c.pieces) << describe(h, 48000);
        EXPECT_EQ(bridged, c.pieces == 1 ? 1u : 0u);
        if (c.pieces == 1) {
            EXPECT_EQ(h[0].from, 0u);
            EXPECT_EQ(h[0].end(), 6000u);
            EXPECT_EQ(h[0].gaps, 320u);
            EXPECT_EQ(h[0].until(), r.frames());
        }
    }
}

// A decoder settling after a jump while the server runs dry: the silence in
// the unsettled stretch is a gap, so the audio that follows still joins.
TEST(HeardAudio, AGapWhileADecoderSettlesStillJoinsWhatFollows) {
    const std::vector<int16_t> ref = noise_pcm(8000, kChannels, 4);
    Recording r(ref);
    r.audio(0, 1000)
        .audio(4000, 4300, false)
        .silence(320)
        .audio(4300, 4400, false)
        .audio(4400, 6000)
        .audio(6000, 6001, false)
        .audio(6001, 7000);
    const auto h = heard_between(locate_heard(r.samples, {ref}, kChannels), r.samples, {ref}, kChannels,
                                 Settling{1, 3000});
    ASSERT_EQ(h.size(), 2u) << describe(h, 48000);
    EXPECT_EQ(h[0].end(), 1000u);
    EXPECT_EQ(h[1].kind, HeardPiece::Kind::Audio);
    EXPECT_EQ(h[1].from, 4000u);
    EXPECT_EQ(h[1].end(), 7000u);
    EXPECT_EQ(h[1].gaps, 320u);
    EXPECT_EQ(h[1].at, 1000u);
    EXPECT_EQ(h[1].until(), r.frames());
}

// A decoder settles only after a jump within a cart: sound that is not
// exact at a start, at a resume, at another cart's start or after more jumps
// than were made stays "other" sound, and so does sound in place of the cart's
// that does not follow it, however short.
TEST(HeardAudio, OnlyARightJumpIsFoldedAsADecoderSettling) {
    const std::vector<int16_t> ref = noise_pcm(8000, kChannels, 5);
    const std::vector<int16_t> second = noise_pcm(8000, kChannels, 6);
    const std::vector<int16_t> tone = [] {
        std::vector<int16_t> t(8000 * kChannels);
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = static_cast<int16_t>(9000 * std::sin(static_cast<double>(i / kChannels) * 0.13));
        return t;
    }();
    struct Case {
        const char* name;
        std::function<void(Recording&)> make;
        size_t jumps;
        bool folded;
    } const cases[] = {
        {"right after a jump",
         [](Recording& r) { r.audio(0, 1000).audio(4000, 4300, false).audio(4300, 6000); }, 1, true},
        {"after a jump the test did not make",
         [](Recording& r) { r.audio(0, 1000).audio(4000, 4300, false).audio(4300, 6000); }, 0, false},
        {"at the start", [](Recording& r) { r.audio(0, 300, false).audio(300, 6000); }, 1, false},
        {"at the start after silence",
         [](Recording& r) { r.silence(500).audio(0, 300, false).audio(300, 6000); }, 1, false},
        {"at a resume",
         [](Recording& r) { r.audio(0, 1000).silence(3000).audio(1000, 1300, false).audio(1300, 6000); }, 1,
         false},
        {"at another cart's start",
         [&](Recording& r) { r.audio(0, 1000).of(second, 0, 300, false).of(second, 300, 6000); }, 1, false},
        {"a tone in place of the cart after a jump",
         [&](Recording& r) { r.audio(0, 1000).of(tone, 0, 300, false).audio(4300, 6000); }, 1, false},
        {"other noise in place of the cart after a jump",
         [&](Recording& r) { r.audio(0, 1000).of(second, 4000, 4300, false).audio(4300, 6000); }, 1, false},
        {"the cart's sound repeated after a jump",
         [](Recording& r) { r.audio(0, 1000).audio(1000, 1300, false).audio(4300, 6000); }, 1, false},
        {"longer than a decoder settles",
         [](Recording& r) { r.audio(0, 1000).audio(1000, 3000, false).audio(3000, 6000); }, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r(ref);
        c.make(r);
        const std::vector<std::vector<int16_t>> refs = {ref, second};
        const auto located = locate_heard(r.samples, refs, kChannels);
        const auto h = heard_between(located, r.samples, refs, kChannels, Settling{c.jumps, 1500});
        const bool other = std::any_of(h.begin(), h.end(),
                                       [](const HeardPiece& p) { return p.kind == HeardPiece::Kind::Other; });
        EXPECT_EQ(!other, c.folded) << describe(h, 48000);
        if (c.folded) {
            ASSERT_EQ(h.size(), 2u) << describe(h, 48000);
            EXPECT_EQ(h[1].from, 4000u);
            EXPECT_EQ(h[1].at, 1000u);
            EXPECT_EQ(h[1].end(), 6000u);
        }
        // Without settling nothing is folded at all.
        const auto exact = heard_between(located);
        EXPECT_TRUE(std::any_of(exact.begin(), exact.end(), [](const HeardPiece& p) {
            return p.kind == HeardPiece::Kind::Other;
        })) << describe(exact, 48000);
    }
}

// One jump settles once: a second jump needs a second allowance, and a late
// frame still settling is folded only within the settling time of the jump.
TEST(HeardAudio, EachJumpSettlesOnceAndOnlyForItsTime) {
    const std::vector<int16_t> ref = noise_pcm(12000, kChannels, 7);
    struct Case {
        const char* name;
        bool second_jump;  // else a late frame off after the one jump
        size_t late;       // the frame in the reference that is off
        size_t jumps, settle;
        size_t pieces;
    } const cases[] = {
        {"two jumps, two allowed", true, 0, 2, 1500, 3},
        {"two jumps, one allowed", true, 0, 1, 1500, 4},
        {"a late frame within the settling time", false, 5000, 1, 1500, 2},
        {"a late frame after the settling time", false, 7000, 1, 1500, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r(ref);
        r.audio(0, 1000).audio(4000, 4300, false);
        if (c.second_jump)
            r.audio(4300, 5000).audio(2000, 2300, false).audio(2300, 9000);
        else
            r.audio(4300, c.late).audio(c.late, c.late + 1, false).audio(c.late + 1, 9000);
        const auto h = heard_between(locate_heard(r.samples, {ref}, kChannels), r.samples, {ref}, kChannels,
                                     Settling{c.jumps, c.settle});
        EXPECT_EQ(h.size(), c.pieces) << describe(h, 48000);
        EXPECT_EQ(h.back().end(), 9000u) << describe(h, 48000);
    }
}

// Every silence left out of the audio is found again, wherever it was left
// out (a starved server at a bridge, or while a decoder settles), and judged
// by number, length and total.
TEST(HeardAudio, GapsLeftOutAreListedAndBounded) {
    const std::vector<int16_t> ref = noise_pcm(12000, kChannels, 8);
    Recording r(ref);
    r.silence(400)
        .audio(0, 1000)
        .silence(200)
        .audio(1000, 2000)
        .audio(5000, 5200, false)
        .silence(300)
        .audio(5200, 5300, false)
        .audio(5300, 7000)
        .silence(2000)
        .audio(7000, 8000);
    const auto located = locate_heard(r.samples, {ref}, kChannels);
    const auto h = bridge_gaps(heard_between(located, r.samples, {ref}, kChannels, Settling{1, 1500}), 1000);
    ASSERT_EQ(h.size(), 4u) << describe(h, 48000);
    const auto gaps = left_out_gaps(located, h);
    ASSERT_EQ(gaps.size(), 2u) << describe(gaps, 48000);
    EXPECT_EQ(gaps[0].at, 1400u);
    EXPECT_EQ(gaps[0].frames, 200u);
    EXPECT_EQ(gaps[1].at, 2800u);
    EXPECT_EQ(gaps[1].frames, 300u);
    // A silence longer than a bridge is no gap, nor is one at either end.
    EXPECT_EQ(h[2].kind, HeardPiece::Kind::Silence);

    struct Case {
        const char* name;
        GapLimits limits;
        bool within;
    } const cases[] = {
        {"within every limit", {2, 300, 500}, true},
        {"one gap too many", {1, 300, 500}, false},
        {"one gap too long", {2, 299, 500}, false},
        {"too much in all", {2, 300, 499}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gaps_beyond(gaps, c.limits, 48000).empty(), c.within) << gaps_beyond(gaps, c.limits, 48000);
    }
}

}  // namespace
}  // namespace quelmo::fixtures
