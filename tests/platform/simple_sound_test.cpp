// The simple sound service against the capture sink: what reaches the device,
// when the call returns, looping, stopping and the sounds it refuses.
#include "platform/simple_sound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/waveout_capture.h"
#include "tests/support/wave_fixtures.h"

namespace {

using namespace quelmo::platform;
using mm::fixtures::Bytes;
using namespace std::chrono_literals;

// 16-bit stereo, long enough for several of the service's buffers.
Bytes sound_data(uint32_t frames = 10000) {
    // 10000 frames of 2 channels at 2 bytes each give 40000 bytes of ramp samples.
    return mm::fixtures::pcm16(frames, 2, mm::fixtures::ramp16);
}
Bytes sound_image(const Bytes& data) {
    // The same 16-bit stereo format as sound_data, so bytes that reach the sink can be compared
    // with data directly.
    return mm::fixtures::pcm_wave(16, 2, 22050, data);
}

// Polls every millisecond until done() holds or the limit (5 s by default) passes; returning false
// lets an ASSERT end the test instead of hanging.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Each test installs its CaptureSink as the wave-out backend for its lifetime; sink_ is declared
// first so it exists when scoped_ is built. Tests that must hold buffers switch to Manual and
// release them with complete().
class SimpleSound : public testing::Test {
  protected:
    void TearDown() override { stop_sound(); }
    std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>(CaptureCompletion::Instant);
    ScopedWaveOutBackend scoped_{sink_};
};

TEST_F(SimpleSound, SynchronousPlayReturnsWhenAllWasPlayed) {
    const Bytes data = sound_data();
    const Bytes image = sound_image(data);
    // A synchronous play returns only after every data byte has reached the device and the device
    // is closed, with the image's rate and channel count.
    ASSERT_TRUE(play_sound_image(image, kSndSync | kSndNoDefault));
    EXPECT_EQ(sink_->played(), data);
    EXPECT_FALSE(sink_->is_open());
    EXPECT_FALSE(sound_playing());
    EXPECT_EQ(sink_->last_format().nSamplesPerSec, 22050u);
    EXPECT_EQ(sink_->last_format().nChannels, 2);
}

// Zeroing the image after the call shows that the service plays its own copy. Completing the
// queued buffers until the device closes lets the whole sound through.
TEST_F(SimpleSound, AsynchronousPlayReturnsAtOnceAndTheCopyPlaysOn) {
    sink_->set_mode(CaptureCompletion::Manual);
    const Bytes data = sound_data();
    Bytes image = sound_image(data);
    ASSERT_TRUE(play_sound_image(image, kSndAsync | kSndNoDefault));
    EXPECT_TRUE(sound_playing());
    // The caller's image may change while the sound plays.
    std::fill(image.begin(), image.end(), uint8_t{0});
    ASSERT_TRUE(wait_for([&] { return sink_->queued() > 0; }));
    while (sink_->is_open()) {
        sink_->complete(sink_->queued());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(sink_->written(), data);
    EXPECT_TRUE(wait_for([] { return !sound_playing(); }));
}

TEST_F(SimpleSound, LoopRepeatsUntilStopped) {
    sink_->set_mode(CaptureCompletion::Manual);
    const Bytes data = sound_data(3000);  // 12000 bytes: less than one buffer
    ASSERT_TRUE(play_sound_image(sound_image(data), kSndAsync | kSndLoop | kSndNoDefault));
    // Waits until at least three full repeats of the data have been written.
    ASSERT_TRUE(wait_for([&] { return sink_->written().size() >= 3 * data.size(); }));
    for (int round = 0; round < 5; ++round) {
        // Each round frees one buffer and waits until the service has four buffers queued again.
        sink_->complete(1);
        ASSERT_TRUE(wait_for([&] { return sink_->queued() == 4; }));
    }
    const Bytes written = sink_->written();
    ASSERT_GE(written.size(), 5 * data.size());
    // Every written byte equals data at the same position modulo its length, so the repeats follow
    // one another without a gap.
    for (size_t i = 0; i < written.size(); ++i) ASSERT_EQ(written[i], data[i % data.size()]) << "byte " << i;
    stop_sound();
    EXPECT_FALSE(sink_->is_open());
    EXPECT_FALSE(sound_playing());
    // Stopping resets the device exactly once and closes it.
    EXPECT_EQ(sink_->count("reset"), 1u);
}

TEST_F(SimpleSound, StopEndsAPlayingSoundAndANewSoundReplacesTheOld) {
    sink_->set_mode(CaptureCompletion::Manual);
    const Bytes first = sound_data(20000), second = sound_data(500);
    // 20000 frames are enough to fill four buffers; 500 frames (2000 bytes) fit in one.
    ASSERT_TRUE(play_sound_image(sound_image(first), kSndAsync));
    ASSERT_TRUE(wait_for([&] { return sink_->queued() == 4; }));
    ASSERT_TRUE(play_sound_image(sound_image(second), kSndAsync));
    EXPECT_EQ(sink_->count("close"), 1u) << "the first sound was stopped";
    ASSERT_TRUE(wait_for([&] { return sink_->queued() == 1; }));
    sink_->complete(1);
    EXPECT_TRUE(wait_for([] { return !sound_playing(); }));
    EXPECT_EQ(sink_->count("close"), 2u);
    // Stopping with nothing playing leaves the close count at two.
    stop_sound();  // nothing plays: nothing happens
    EXPECT_EQ(sink_->count("close"), 2u);
}

TEST_F(SimpleSound, FilesPlayAndWhatIsNoPlayablePcmIsRefused) {
    mm::fixtures::TempDir dir;
    const Bytes data = sound_data(1000);
    const std::string wav = dir.file("a.wav");
    mm::fixtures::write_file(wav, sound_image(data));
    ASSERT_TRUE(play_sound_file(wav, kSndSync));
    EXPECT_EQ(sink_->played(), data);

    const std::string text = dir.file("text.wav");
    mm::fixtures::write_file(text, Bytes(200, 'x'));
    Bytes adpcm = mm::fixtures::riff_image(
        "WAVE", {{"fmt ", mm::fixtures::fmt_body(0x11, 1, 8000, 4055, 256, 4, true, 2, {0xF9, 0x01})},
                 {"data", Bytes(512, 0x11)}});
    Bytes no_data = mm::fixtures::riff_image("WAVE", {{"fmt ", mm::fixtures::pcm_fmt(16, 1, 8000)}});
    Bytes short_fmt = mm::fixtures::riff_image("WAVE", {{"fmt ", Bytes(10, 1)}, {"data", Bytes(64, 0)}});
    Bytes empty = mm::fixtures::pcm_wave(16, 1, 8000, {});
    sink_->clear_record();
    // Refused here: a file that is no RIFF image, a missing file, a folder, an empty path, a
    // non-PCM format, an image without a data chunk, a 10-byte fmt chunk, empty data and an empty
    // image; none of them opens the device.
    EXPECT_FALSE(play_sound_file(text, kSndSync));
    EXPECT_FALSE(play_sound_file(dir.file("missing.wav"), kSndAsync));
    EXPECT_FALSE(play_sound_file(dir.path(), kSndAsync));  // a folder
    EXPECT_FALSE(play_sound_file("", kSndAsync));
    EXPECT_FALSE(play_sound_image(adpcm, kSndAsync));
    EXPECT_FALSE(play_sound_image(no_data, kSndAsync));
    EXPECT_FALSE(play_sound_image(short_fmt, kSndAsync));
    EXPECT_FALSE(play_sound_image(empty, kSndAsync));
    EXPECT_FALSE(play_sound_image({}, kSndAsync));
    EXPECT_EQ(sink_->count("open"), 0u);
}

TEST_F(SimpleSound, DataRunningPastTheImageIsCutAtItsEnd) {
    Bytes data = sound_data(1000);
    Bytes image = mm::fixtures::riff_image(
        "WAVE", {{"fmt ", mm::fixtures::pcm_fmt(16, 2, 22050)}, {"data", data, 0x7FFFFFF0u}}, 0x7FFFFFF0u);
    ASSERT_TRUE(play_sound_image(image, kSndSync));
    EXPECT_EQ(sink_->played(), data);
}

TEST_F(SimpleSound, ARefusedDeviceMeansNoSound) {
    // When the device cannot be opened, play_sound_image returns false and nothing is marked as
    // playing.
    sink_->fail("open", mm::MMSYSERR_ALLOCATED);
    EXPECT_FALSE(play_sound_image(sound_image(sound_data(100)), kSndAsync));
    EXPECT_FALSE(sound_playing());
}

}  // namespace
