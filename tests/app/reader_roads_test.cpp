// The program's own readers on the PCM and MPEG roads: a cart played through
// the real wave file component and the real MPEG reader reaches the device.
#include "app/reader_roads.h"

#include "app/display_text.h"
#include "tests/app/playback_fixture.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/outside_tools.h"
#include "tests/support/sparse_files.h"
#include "tests/support/wave_fixtures.h"

namespace quelmo::playtest {
namespace {

struct RealReaders : PlaybackFixture {
    RealReaders() {
        player->setPcmRoad(&wave_road);
        player->setMpegRoad(&mpeg_road);
    }
    // The player unlinks the readers when it goes: it must go first.
    ~RealReaders() override { player.reset(); }
    WaveFileRoad wave_road;
    MpegFileRoad mpeg_road;
};

TEST_F(RealReaders, PcmCartPlaysWholeAndByteSwappedThroughTheWaveFile) {
    fixtures::CartSpec cart_spec;
    cart_spec.rate_code = 1;
    cart_spec.format = fixtures::format_byte(CartAudioCode::PCM, true);
    // 1.5 s: the length shows whole seconds, so a wave that reports no length is seen.
    cart_spec.audio = fixtures::pcm_tone_be(44100 * 3 / 2, 2, 44100);
    const std::string path = cart("1001.daf", cart_spec);
    select(path);
    player->PlayCart(QString::fromStdString(path));
    ASSERT_TRUE(ends());
    std::vector<uint8_t> expect = cart_spec.audio;
    for (size_t i = 0; i + 1 < expect.size(); i += 2) std::swap(expect[i], expect[i + 1]);
    EXPECT_EQ(sink->written(), expect);
    EXPECT_EQ(sink->last_format().nSamplesPerSec, 44100u);
    EXPECT_EQ(sink->last_format().nChannels, 2);
    EXPECT_EQ(display.audio_type, "PCM");
    EXPECT_EQ(wave_road.GetLength(), 1500);
    EXPECT_EQ(display.length, "00:00:01");
}

TEST_F(RealReaders, MpegCartDecodesFromByte256ThroughTheMpegReader) {
    ::fixtures::Mp2Options o;
    o.rate = 48000;
    o.channels = 2;
    o.kbps = 192;
    fixtures::CartSpec cart_spec;
    cart_spec.format = fixtures::format_byte(CartAudioCode::MPEG, true);
    cart_spec.mpeg_rate_code = 10;
    cart_spec.audio = ::fixtures::make_mp2_tone(o, 2.0);
    ASSERT_FALSE(cart_spec.audio.empty());
    const std::string path = cart("2001.daf", cart_spec);
    select(path);
    player->PlayCart(QString::fromStdString(path));
    ASSERT_TRUE(ends());
    EXPECT_EQ(display.audio_type, "MP2");
    EXPECT_EQ(display.length, "00:00:02");
    EXPECT_EQ(sink->last_format().nSamplesPerSec, 48000u);
    // Two seconds of 16-bit stereo, give or take the encoder's padding frames.
    const double seconds = static_cast<double>(sink->written().size()) / (48000.0 * 4);
    EXPECT_NEAR(seconds, 2.0, 0.1);
}

// The mono/stereo lamp shows the channels of the frames that play, on Play,
// Intro and Outro alike, whatever the header's channel bit says and whatever
// cart played before (a stereo MPEG cart after a mono one showed mono).
TEST_F(RealReaders, TheModeLampShowsTheChannelsOfTheMpegFramesThatPlay) {
    const auto mpegCart = [&](const std::string& name, int channels, bool headerStereo) {
        ::fixtures::Mp2Options o;
        o.rate = 48000;
        o.channels = channels;
        fixtures::CartSpec cart_spec;
        cart_spec.format = fixtures::format_byte(CartAudioCode::MPEG, headerStereo);
        cart_spec.mpeg_rate_code = 10;
        cart_spec.audio = ::fixtures::make_mp2_tone(o, 0.3);
        return cart(name, cart_spec);
    };
    fixtures::CartSpec monoPcm;
    monoPcm.audio = fixtures::pcm_tone_be(4800, 1, 48000);
    fixtures::CartSpec stereoPcm;
    stereoPcm.format = fixtures::format_byte(CartAudioCode::PCM, true);
    stereoPcm.audio = fixtures::pcm_tone_be(4800, 2, 48000);
    const struct {
        const char* what;
        std::string path;
        void (CartPlayback::*press)();
        bool stereo;
    } steps[] = {
        {"mono PCM", cart("1001.daf", monoPcm), &CartPlayback::PlayButtonClick, false},
        {"stereo MPEG, header mono", mpegCart("2001.daf", 2, false), &CartPlayback::PlayButtonClick, true},
        {"mono MPEG, header stereo", mpegCart("2002.daf", 1, true), &CartPlayback::PlayButtonClick, false},
        {"stereo MPEG intro", mpegCart("2003.daf", 2, false), &CartPlayback::IntroClick, true},
        {"mono MPEG outro", mpegCart("2004.daf", 1, true), &CartPlayback::OutroClick, false},
        {"stereo PCM", cart("1002.daf", stereoPcm), &CartPlayback::PlayButtonClick, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        select(step.path);
        display.stereo = !step.stereo;
        const int stops = player->stopsHandled();
        (player.get()->*step.press)();
        EXPECT_EQ(display.stereo, step.stereo);
        ASSERT_TRUE(ends(stops));
        EXPECT_EQ(sink->last_format().nChannels, step.stereo ? 2 : 1);
    }
    EXPECT_TRUE(messages.service.shown.empty());
}

// Layer II carts whose audio ffmpeg's own encoder wrote (padded frames at
// 44.1 kHz, mono, the cart's sample-rate bits as the header gives them)
// reach the device as mpg123 decodes the same frames, sample for sample.
TEST_F(RealReaders, MpegCartsThatFfmpegEncodedPlayAsMpg123DecodesThem) {
    ASSERT_TRUE(mm::fixtures::require_tool("ffmpeg", "ffmpeg"));
    ASSERT_TRUE(mm::fixtures::require_tool("mpg123", "mpg123"));
    struct Case {
        const char* name;
        int rate, rate_code, channels, kbps, rate_index;
    } const cases[] = {
        {"48 kHz stereo 256k", 48000, 0, 2, 256, 12},
        {"44.1 kHz mono 128k", 44100, 1, 1, 128, 8},
        {"32 kHz stereo 192k", 32000, 2, 2, 192, 10},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mp2 = folder.file("ff" + std::to_string(n) + ".mp2");
        const std::string src =
            "aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*1234*t):s=" + std::to_string(c.rate) + ":d=1.7";
        ASSERT_TRUE(mm::fixtures::ffmpeg_write(
            src, "-acodec mp2 -ac " + std::to_string(c.channels) + " -b:a " + std::to_string(c.kbps) + "k",
            mp2));
        std::vector<uint8_t> want = mm::fixtures::mpg123_decode_s16(mp2);
        ASSERT_FALSE(want.empty());
        fixtures::CartSpec cart_spec;
        cart_spec.rate_code = c.rate_code;
        cart_spec.format = fixtures::format_byte(CartAudioCode::MPEG, c.channels == 2);
        cart_spec.mpeg_rate_code = c.rate_index;
        cart_spec.audio = mm::fixtures::read_file(mp2);
        const std::string path = cart(std::to_string(2001 + n++) + ".daf", cart_spec);
        select(path);
        sink->clear_record();
        player->PlayCart(QString::fromStdString(path));
        ASSERT_TRUE(ends());
        EXPECT_EQ(sink->last_format().nSamplesPerSec, static_cast<uint32_t>(c.rate));
        EXPECT_EQ(sink->last_format().nChannels, c.channels);
        const std::vector<uint8_t> got = sink->written();
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }
}

// A 3.5-hour 48 kHz stereo PCM cart, 2.4 GB of audio made as a sparse file:
// a counting signal for 6 s from 11198 s (past 2^31 bytes) and in its last
// 10 s, zeros elsewhere.
struct LongCart : RealReaders {
    static constexpr uint64_t kAudio = 2419200000;  // 12600 s x 192000 bytes
    static constexpr uint64_t kSecond = 192000;
    static constexpr uint64_t kMiddle = 11198 * kSecond;
    static constexpr uint64_t kTail = kAudio - 10 * kSecond;
    LongCart() {
        fixtures::CartSpec long_cart;
        long_cart.format = fixtures::format_byte(CartAudioCode::PCM, true);
        long_cart.length_blocks = static_cast<int32_t>(kAudio / 256);
        long_cart.aux_mark = static_cast<uint32_t>(kAudio / 512);  // half way
        long_cart.log_length = "3:30:00";
        const std::vector<uint8_t> head = fixtures::make_cart_bytes(long_cart);
        path = folder.file("3500.daf");
        fixtures::write_sparse_file(path, head, 256 + kAudio,
                                    {{256 + kMiddle, fixtures::counting_frames(kMiddle / 4, 6 * 48000, true)},
                                     {256 + kTail, fixtures::counting_frames(kTail / 4, 10 * 48000, true)}});
        select(path);
    }
    // What the device gets of the audio from byte `at` on: the counting
    // signal with its byte pairs exchanged.
    static std::vector<uint8_t> heard(uint64_t at, uint64_t bytes) {
        return fixtures::swapped_pairs(fixtures::counting_frames(at / 4, bytes / 4, true));
    }
    std::string path;
};

TEST_F(LongCart, OutroPlaysItsLastFiveSeconds) {
    player->OutroClick();
    ASSERT_TRUE(ends());
    EXPECT_EQ(sink->written(), heard(kAudio - 5 * kSecond, 5 * kSecond));
    EXPECT_EQ(display.length, "03:30:00");
    EXPECT_EQ(display.aux, "01:45:00");
}

TEST_F(LongCart, RewindAndForwardPastTwoGibibytesPlayOnFromTheirPlaceAndShowIt) {
    struct Case {
        bool forward;
        int32_t at, to;  // ms
    } const cases[] = {{true, 11199000, 11200000}, {false, 11202000, 11201000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.forward ? "forward" : "rewind") << " at " << c.at);
        player->PlayCart(QString::fromStdString(path));
        ASSERT_TRUE(playing());
        EXPECT_EQ(display.length, "03:30:00");
        // The output holds its buffers: nothing reads until the test completes one.
        wave_road.SetPosition(c.at);
        sink->clear_record();
        c.forward ? player->FForwardClick() : player->RewindClick();
        ASSERT_TRUE(playing());
        EXPECT_EQ(wave_road.GetPosition(), c.to);
        sink->complete(8);
        ASSERT_TRUE(sink->wait_writes(8, std::chrono::seconds(5)));
        const std::vector<uint8_t> got = sink->written();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got, heard(static_cast<uint64_t>(c.to) * 192, got.size()));
        // The running time follows what is heard, past 2^31 bytes: the
        // buffers queued before the jump play first, then the new place.
        const QString shown = hmsText(c.to);
        EXPECT_EQ(shown.left(7), "03:06:4");
        player->Timer1Timer();
        EXPECT_NE(display.time, shown);
        for (int played = 8; played < 30;) {
            ASSERT_TRUE(pump_until([&] { return sink->queued() >= 30; }, 2000));
            played += static_cast<int>(sink->complete(1));
        }
        EXPECT_TRUE(pump_until([&] { return display.time == shown; }, 2000)) << display.time.toStdString();
        player->StopButtonClick();
        ASSERT_TRUE(pump_until([&] { return !playing(); }));
    }
}

}  // namespace
}  // namespace quelmo::playtest
