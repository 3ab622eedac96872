// The real-time tests judge what a sound server rendered with these helpers,
// so they must tell a starved server (silence, then the very next frame) from
// audio that was repeated or skipped, also while a decoder settles.
#include "tests/support/heard_audio.h"

#include <gtest/gtest.h>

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
        const auto raw = heard_between(locate_heard(r.samples, {ref}, kChannels), 0);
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
    const auto h = heard_between(locate_heard(r.samples, {ref}, kChannels), 1000);
    ASSERT_EQ(h.size(), 2u) << describe(h, 48000);
    EXPECT_EQ(h[0].end(), 1000u);
    EXPECT_EQ(h[1].kind, HeardPiece::Kind::Audio);
    EXPECT_EQ(h[1].from, 4000u);
    EXPECT_EQ(h[1].end(), 7000u);
    EXPECT_EQ(h[1].gaps, 320u);
    EXPECT_EQ(h[1].at, 1000u);
    EXPECT_EQ(h[1].until(), r.frames());
}

}  // namespace
}  // namespace quelmo::fixtures
