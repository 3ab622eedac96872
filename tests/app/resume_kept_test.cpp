// A resume is kept until it is heard: a device that fails before a resumed
// cart plays on (a sound server lost during the pause) is opened afresh and
// the cart goes on from where it paused; a fresh device that fails as well is
// told once and the next Play resumes there. A resume that was heard is a
// play like any other: its loss is told, and the next Play starts the cart.
#include "tests/app/playback_fixture.h"

namespace quelmo::playtest {
namespace {

struct ResumeKept : PlaybackFixture {
    ResumeKept() {
        mm::TMMWaveOutHooks h;
        h.ShowException = [this](mm::TObject*, const std::string& text) { told.push_back(text); };
        mm::SetWaveOutHooks(h);
        fixtures::CartSpec c;
        c.format = fixtures::kFormatStereo;
        c.audio = fixtures::pcm_tone_be(48000 * 3, 2, 48000);
        audio = c.audio;
        select(cart("1001.daf", c));
    }
    ~ResumeKept() override { mm::SetWaveOutHooks({}); }
    // Plays the cart and pauses it with the device at `ms`.
    void play_and_pause_at(int32_t ms) {
        player->PlayButtonClick();
        ASSERT_TRUE(playing());
        sink->complete(5);
        ASSERT_TRUE(sink->wait_writes(35, std::chrono::seconds(5)));
        player->PauseButtonClick();
        ASSERT_TRUE(paused());
        sink->set_position(static_cast<uint32_t>(ms * 48));
    }
    // Completes a buffer of the resumed ring; with the device failing, its
    // refill fails and the output stops.
    bool fails_after_resume() {
        const int stops = player->stopsHandled();
        sink->complete(1);
        return pump_until([&] { return player->stopsHandled() > stops; });
    }
    // The bytes a device gets of the cart from `ms` on (byte pairs exchanged).
    std::vector<uint8_t> cart_from(int32_t ms, size_t n) const {
        std::vector<uint8_t> v(audio.begin() + ms * 192, audio.begin() + ms * 192 + static_cast<long>(n));
        for (size_t i = 0; i + 1 < v.size(); i += 2) std::swap(v[i], v[i + 1]);
        return v;
    }
    std::vector<std::string> told;
    std::vector<uint8_t> audio;
};

TEST_F(ResumeKept, ADeviceLostDuringThePauseGoesOnWhereItPausedOnADeviceOpenedAfresh) {
    ASSERT_NO_FATAL_FAILURE(play_and_pause_at(200));
    sink->fail("write", mm::MMSYSERR_NODRIVER);
    sink->clear_record();
    player->PlayButtonClick();
    ASSERT_TRUE(fails_after_resume());
    ASSERT_TRUE(pump_until([&] { return playing(); }));
    EXPECT_EQ(sink->count("open"), 1u);
    ASSERT_FALSE(pcm.set_positions.empty());
    EXPECT_EQ(pcm.set_positions.back(), 200);
    const std::vector<uint8_t> got = sink->written();
    ASSERT_GE(got.size(), 2048u);
    EXPECT_TRUE(std::vector<uint8_t>(got.begin(), got.begin() + 2048) == cart_from(200, 2048));
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(messages.service.shown.empty());
}

TEST_F(ResumeKept, StillGoneAtTheResumeIsToldOnceAndTheNextPlayResumesThere) {
    ASSERT_NO_FATAL_FAILURE(play_and_pause_at(300));
    sink->fail("write", mm::MMSYSERR_NODRIVER);
    sink->fail("open", mm::MMSYSERR_NODRIVER);
    player->PlayButtonClick();
    ASSERT_TRUE(fails_after_resume());
    ASSERT_TRUE(pump_until([&] { return !messages.service.shown.empty(); }));
    pump_until([] { return false; }, 50);
    EXPECT_EQ(messages.service.shown.size(), 1u);
    EXPECT_TRUE(told.empty());
    EXPECT_FALSE(playing());
    // A device again: Play resumes where the cart paused.
    pcm.set_positions.clear();
    player->PlayButtonClick();
    EXPECT_TRUE(playing());
    ASSERT_EQ(pcm.set_positions.size(), 1u);
    EXPECT_EQ(pcm.set_positions[0], 300);
    // Heard, it is a play like another: Stop, and Play starts the cart.
    player->StopButtonClick();
    ASSERT_TRUE(pump_until([&] { return !playing(); }));
    player->PlayButtonClick();
    EXPECT_TRUE(playing());
    EXPECT_EQ(pcm.set_positions.size(), 1u);
}

TEST_F(ResumeKept, AResumeThatWasHeardIsToldWhenItsDeviceIsLostAndTheNextPlayStartsTheCart) {
    ASSERT_NO_FATAL_FAILURE(play_and_pause_at(200));
    player->PlayButtonClick();
    EXPECT_FALSE(paused());
    sink->set_position(static_cast<uint32_t>(600 * 48));  // played on
    player->Timer1Timer();
    sink->fail("write", mm::MMSYSERR_NODRIVER);
    ASSERT_TRUE(fails_after_resume());
    pump_until([] { return false; }, 50);
    EXPECT_FALSE(playing());
    ASSERT_EQ(told.size(), 1u);
    pcm.set_positions.clear();
    player->PlayButtonClick();
    EXPECT_TRUE(playing());
    EXPECT_TRUE(pcm.set_positions.empty());
}

}  // namespace
}  // namespace quelmo::playtest
