// The real-time tests judge what a sound server rendered with these helpers,
// so they must tell a starved server (silence, then the very next frame) from
// audio that was repeated or skipped, also while a decoder settles.
#include "tests/support/heard_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "tests/support/aptx_fixtures.h"
#include "tests/support/reference_audio.h"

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

// An apt-X cart of noise and what a decoder makes of it along a road that
// jumps: the coded stream up to a buffer boundary, then from where the jump
// landed, with the decoder's state carried over.
struct AptxCart {
    explicit AptxCart(uint32_t seed)
        : coded(::fixtures::encode_aptx(noise_pcm(kFrames, kChannels, seed), kChannels)),
          ref(aptx_reference_stereo(coded)) {}
    std::vector<int16_t> road(const std::vector<RoadSpan>& spans) const {
        return aptx_road_stereo(coded, spans);
    }
    // The road from the cart's start to `left`, then from `landed` to the end.
    std::vector<int16_t> jumped(size_t left, size_t landed) const {
        return road({{0, left}, {landed, coded.size() - landed}});
    }
    Settling settling(size_t jumps, size_t frames = kSettle) const {
        return {jumps, frames, [this](int, const std::vector<RoadSpan>& spans) { return road(spans); },
                kBuffer};
    }
    // 2 s at 32 kHz; a stereo apt-X stream has one byte per frame.
    static constexpr size_t kFrames = 64000;
    // The decoder plays exactly again about 18000 frames after a jump in
    // noise; the real-time tests allow 0.8 s.
    static constexpr size_t kSettle = 25600;
    static constexpr size_t kBuffer = 512;
    std::vector<uint8_t> coded;
    std::vector<int16_t> ref;
};

bool any_other(const std::vector<HeardPiece>& h) {
    return std::any_of(h.begin(), h.end(),
                       [](const HeardPiece& p) { return p.kind == HeardPiece::Kind::Other; });
}

// A decoder settling after a jump while the server runs dry: the silence in
// the unsettled stretch is a gap, so the audio that follows still joins.
TEST(HeardAudio, AGapWhileADecoderSettlesStillJoinsWhatFollows) {
    const AptxCart cart(4);
    const auto road = cart.jumped(8192, 16384);
    Recording r(cart.ref);
    r.audio(0, 8192).of(road, 8192, 8492).silence(320).of(road, 8492, 55000);
    const auto h = heard_between(locate_heard(r.samples, {cart.ref}, kChannels), r.samples, {cart.ref},
                                 kChannels, cart.settling(1));
    ASSERT_EQ(h.size(), 2u) << describe(h, 32000);
    EXPECT_EQ(h[0].end(), 8192u);
    EXPECT_EQ(h[1].kind, HeardPiece::Kind::Audio);
    EXPECT_EQ(h[1].from, 16384u);
    EXPECT_EQ(h[1].end(), 16384u + 55000 - 8192);
    EXPECT_EQ(h[1].gaps, 320u);
    EXPECT_EQ(h[1].at, 8192u);
    EXPECT_EQ(h[1].until(), r.frames());
}

// A decoder settles only after a jump within a cart, and only as the road's
// decoder does: sound that is not that road's audio frame for frame stays
// "other" sound, however near the cart's it is: at a start, at a resume, at
// another cart's start, after more jumps than were made, a jump that leaves
// the stream inside a buffer, a fade-in, stale audio, and sound in place of
// the cart's that does not follow it.
TEST(HeardAudio, OnlyTheRoadsOwnAudioAfterARightJumpIsFoldedAsADecoderSettling) {
    const AptxCart cart(5);
    const AptxCart second(6);
    constexpr size_t kLeft = 8192, kLanded = 16384, kEnd = 60000;
    const auto road = cart.jumped(kLeft, kLanded);
    const auto tail = [&](Recording& r, size_t from) { r.of(road, from, kEnd - kLanded + kLeft); };
    const std::vector<int16_t> tone = [] {
        std::vector<int16_t> t(AptxCart::kFrames * kChannels);
        for (size_t i = 0; i < t.size(); ++i)
            t[i] = static_cast<int16_t>(9000 * std::sin(static_cast<double>(i / kChannels) * 0.13));
        return t;
    }();
    // The road's sound after the jump at -20 dB, rising to its own level over 0.3 s.
    const std::vector<int16_t> faded = [&] {
        std::vector<int16_t> f = road;
        for (size_t k = kLeft; k < kLeft + 9600; ++k)
            for (size_t ch = 0; ch < kChannels; ++ch) {
                const double gain = 0.1 + 0.9 * static_cast<double>(k - kLeft) / 9600;
                f[k * kChannels + ch] = static_cast<int16_t>(std::lround(f[k * kChannels + ch] * gain));
            }
        return f;
    }();
    // A jump that leaves the stream 100 frames after a buffer boundary.
    const auto inside = cart.jumped(kLeft + 100, kLanded + 100);
    struct Case {
        const char* name;
        std::function<void(Recording&)> make;
        size_t jumps;
        bool folded;
    } const cases[] = {
        {"right after a jump",
         [&](Recording& r) {
             r.audio(0, kLeft);
             tail(r, kLeft);
         },
         1, true},
        {"after a jump the test did not make",
         [&](Recording& r) {
             r.audio(0, kLeft);
             tail(r, kLeft);
         },
         0, false},
        {"at the start", [&](Recording& r) { r.audio(0, 300, false).audio(300, kEnd); }, 1, false},
        {"at the start after silence",
         [&](Recording& r) { r.silence(500).audio(0, 300, false).audio(300, kEnd); }, 1, false},
        {"at a resume", [&](Recording& r) { r.audio(0, kLeft).silence(3000).of(road, kLeft, 40000); }, 1,
         false},
        {"at another cart's start",
         [&](Recording& r) { r.audio(0, kLeft).of(second.ref, 0, 300, false).of(second.ref, 300, 40000); }, 1,
         false},
        {"a jump that leaves the stream inside a buffer",
         [&](Recording& r) { r.audio(0, kLeft + 100).of(inside, kLeft + 100, 50000); }, 1, false},
        {"a fade-in from -20 dB after a jump",
         [&](Recording& r) { r.audio(0, kLeft).of(faded, kLeft, kEnd - kLanded + kLeft); }, 1, false},
        {"10 ms of the cart from before the jump in place of the road's",
         [&](Recording& r) {
             r.audio(0, kLeft + 320);
             tail(r, kLeft + 320);
         },
         1, false},
        {"10 ms of the cart from before the jump, then the road",
         [&](Recording& r) {
             r.audio(0, kLeft).audio(kLeft - 2000, kLeft - 1680);
             tail(r, kLeft);
         },
         1, false},
        {"a tone in place of the road's first 10 ms",
         [&](Recording& r) {
             r.audio(0, kLeft).of(tone, 0, 320);
             tail(r, kLeft + 320);
         },
         1, false},
        {"other noise in place of the cart after a jump",
         [&](Recording& r) {
             r.audio(0, kLeft).of(second.ref, 4000, 4300, false).audio(kLanded + 300, kEnd);
         },
         1, false},
        {"the cart's sound, each sample off by one, after the jump",
         [&](Recording& r) {
             r.audio(0, kLeft).audio(kLanded, kLanded + 300, false).audio(kLanded + 300, kEnd);
         },
         1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r(cart.ref);
        c.make(r);
        const std::vector<std::vector<int16_t>> refs = {cart.ref, second.ref};
        const auto located = locate_heard(r.samples, refs, kChannels);
        const auto h = heard_between(located, r.samples, refs, kChannels, cart.settling(c.jumps));
        EXPECT_EQ(!any_other(h), c.folded) << describe(h, 32000);
        if (c.folded) {
            ASSERT_EQ(h.size(), 2u) << describe(h, 32000);
            EXPECT_EQ(h[0].end(), kLeft);
            EXPECT_EQ(h[1].from, kLanded);
            EXPECT_EQ(h[1].at, kLeft);
            EXPECT_EQ(h[1].end(), kEnd);
        }
        // Without settling nothing is folded at all.
        EXPECT_TRUE(any_other(heard_between(located))) << describe(heard_between(located), 32000);
    }
}

// The first frames of a new road may equal what the old one would have
// played: the jump is then found at the buffer boundary before them, not
// where the exact audio seemed to end. A decoder made up for it: after each
// jump, the frames are the reference's with one added, but the first few are
// the old span's next frames.
TEST(HeardAudio, AJumpWhoseFirstFramesEqualTheOldRoadsIsFoundAtItsBoundary) {
    const std::vector<int16_t> ref = noise_pcm(20000, kChannels, 10);
    const RoadDecoder decode = [&](int, const std::vector<RoadSpan>& road) {
        std::vector<int16_t> out;
        for (size_t s = 0; s < road.size(); ++s)
            for (size_t k = 0; k < road[s].frames && road[s].from + k < 20000; ++k)
                for (size_t ch = 0; ch < kChannels; ++ch) {
                    if (s > 0 && k < 5) {
                        out.push_back(ref[(road[s - 1].from + road[s - 1].frames + k) * kChannels + ch]);
                        continue;
                    }
                    const int16_t v = ref[(road[s].from + k) * kChannels + ch];
                    out.push_back(s > 0 && k < 300 ? static_cast<int16_t>(v + 1) : v);
                }
        return out;
    };
    const auto road = decode(0, {{0, 2048}, {6144, 20000 - 6144}});
    Recording r(ref);
    r.of(road, 0, 12000);
    const auto h = heard_between(locate_heard(r.samples, {ref}, kChannels), r.samples, {ref}, kChannels,
                                 Settling{1, 1000, decode, 512});
    ASSERT_EQ(h.size(), 2u) << describe(h, 48000);
    EXPECT_EQ(h[0].end(), 2048u);
    EXPECT_EQ(h[1].from, 6144u);
    EXPECT_EQ(h[1].at, 2048u);
    EXPECT_EQ(h[1].until(), 12000u);
}

// One jump settles once: a second jump needs a second allowance, and the
// frames still settling late are folded only within the settling time of the
// jump, and only where they are the road's own audio.
TEST(HeardAudio, EachJumpSettlesOnceAndOnlyForItsTimeAlongItsRoad) {
    const AptxCart cart(7);
    // Forward from 8192 to 16384, then back from 40960 (on the road) to 32768.
    const auto once = cart.jumped(8192, 16384);
    const auto twice = cart.road({{0, 8192}, {16384, 40960 - 16384}, {32768, AptxCart::kFrames - 32768}});
    struct Case {
        const char* name;
        std::function<void(Recording&)> make;
        size_t jumps, settle;
        size_t pieces;
    } const cases[] = {
        // The server running dry where the old road still settles, just
        // before the second jump.
        {"two jumps, two allowed",
         [&](Recording& r) { r.audio(0, 8192).of(twice, 8192, 32700).silence(320).of(twice, 32700, 60000); },
         2, AptxCart::kSettle, 3},
        {"two jumps, one allowed", [&](Recording& r) { r.audio(0, 8192).of(twice, 8192, 60000); }, 1,
         AptxCart::kSettle, 0},
        {"late frames within the settling time",
         [&](Recording& r) { r.audio(0, 8192).of(once, 8192, 50000); }, 1, AptxCart::kSettle, 2},
        {"late frames after the settling time", [&](Recording& r) { r.audio(0, 8192).of(once, 8192, 50000); },
         1, 14000, 0},
        {"a late frame off the road",
         [&](Recording& r) {
             r.audio(0, 8192).of(once, 8192, 8192 + 16000).of(once, 8192 + 16000, 8192 + 16001, false);
             r.of(once, 8192 + 16001, 50000);
         },
         1, AptxCart::kSettle, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r(cart.ref);
        c.make(r);
        const auto h = heard_between(locate_heard(r.samples, {cart.ref}, kChannels), r.samples, {cart.ref},
                                     kChannels, cart.settling(c.jumps, c.settle));
        if (c.pieces) {
            ASSERT_EQ(h.size(), c.pieces) << describe(h, 32000);
            EXPECT_FALSE(any_other(h)) << describe(h, 32000);
            EXPECT_EQ(h[0].end(), 8192u) << describe(h, 32000);
            EXPECT_EQ(h[1].from, 16384u) << describe(h, 32000);
            if (c.pieces == 3) {
                // Left at the road's 32768th frame, the cart's 40960th.
                EXPECT_EQ(h[1].end(), 40960u) << describe(h, 32000);
                EXPECT_EQ(h[1].gaps, 320u) << describe(h, 32000);
                EXPECT_EQ(h[2].at, 32768u + 320) << describe(h, 32000);
                EXPECT_EQ(h[2].from, 32768u) << describe(h, 32000);
                EXPECT_EQ(h[2].until(), 60320u) << describe(h, 32000);
            }
        } else {
            EXPECT_TRUE(any_other(h)) << describe(h, 32000);
        }
    }
}

// Every silence left out of the audio is found again and judged by number,
// length and total.
TEST(HeardAudio, GapsLeftOutAreListedAndBounded) {
    const std::vector<int16_t> ref = noise_pcm(12000, kChannels, 8);
    Recording r(ref);
    r.silence(400)
        .audio(0, 1000)
        .silence(200)
        .audio(1000, 2000)
        .silence(300)
        .audio(2000, 7000)
        .silence(2000)
        .audio(7000, 8000);
    const auto located = locate_heard(r.samples, {ref}, kChannels);
    const auto h = bridge_gaps(heard_between(located), 1000);
    ASSERT_EQ(h.size(), 3u) << describe(h, 48000);
    const auto gaps = left_out_gaps(located, h);
    ASSERT_EQ(gaps.size(), 2u) << describe(gaps, 48000);
    EXPECT_EQ(gaps[0].at, 1400u);
    EXPECT_EQ(gaps[0].frames, 200u);
    EXPECT_EQ(gaps[1].at, 2600u);
    EXPECT_EQ(gaps[1].frames, 300u);
    // A silence longer than a bridge is no gap, nor is one at either end.
    EXPECT_EQ(h[1].kind, HeardPiece::Kind::Silence);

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

// A silence inside a cart passes only where the writer's counters show that it
// kept the device fed all the run (a server that ran dry on its own): with
// silence fed between buffers or an underrun, any silence inside fails, also
// the shortest. Every such silence is bridged all the same, so that what was
// heard around it is still told.
TEST(HeardAudio, ASilenceInsideACartPassesOnlyWhereTheWriterKeptTheDeviceFed) {
    constexpr int kRate = 48000;
    const std::vector<int16_t> ref = noise_pcm(96000, kChannels, 9);
    const GapLimits limits{4, kRate * 3 / 10, kRate * 4 / 10};  // the app's real-time tests
    const WriterRun clean{};
    const WriterRun fed{9600, 0};
    const WriterRun ran_dry{0, 1};
    const auto holes = [](std::vector<size_t> gaps) {
        return [gaps = std::move(gaps)](Recording& r) {
            size_t from = 0;
            for (const size_t g : gaps) {
                r.audio(from, from + 10000).silence(g);
                from += 10000;
            }
            r.audio(from, 90000);
        };
    };
    struct Case {
        const char* name;
        std::function<void(Recording&)> make;
        WriterRun run;
        bool passes;
    } const cases[] = {
        {"a 300 ms hole mid-cart, the writer's silence", holes({14400}), {14400, 0}, false},
        {"20 ms of sound, then 200 ms of silence, the writer's",
         [](Recording& r) { r.audio(0, 960).silence(9600).audio(960, 90000); }, fed, false},
        {"a period of silence, in a run that fed silence elsewhere", holes({480}), fed, false},
        {"a period of silence, in a run that ran dry", holes({480}), ran_dry, false},
        {"a starved server's silence, the writer's counters clean", holes({2000}), clean, true},
        {"four starved server's silences, the writer's counters clean", holes({2000, 960, 480, 4000}), clean,
         true},
        {"five of them, more than the limits let pass", holes({2000, 960, 480, 4000, 480}), clean, false},
        {"silence fed behind the cart, none inside", [](Recording& r) { r.audio(0, 90000).silence(9600); },
         fed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recording r(ref);
        c.make(r);
        const auto located = locate_heard(r.samples, {ref}, kChannels);
        const auto h = bridge_gaps(heard_between(located), limits.longest);
        ASSERT_EQ(h.size(), 1u) << describe(h, kRate);
        EXPECT_EQ(h[0].from, 0u);
        EXPECT_EQ(h[0].end(), 90000u);
        const std::string why = gaps_judged(left_out_gaps(located, h), c.run, limits, kRate);
        EXPECT_EQ(why.empty(), c.passes) << why;
    }
}

}  // namespace
}  // namespace quelmo::fixtures
