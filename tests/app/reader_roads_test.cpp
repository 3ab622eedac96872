// The program's own readers on the PCM and MPEG roads: a cart played through
// the real wave file component and the real MPEG reader reaches the device.
#include "app/reader_roads.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "app/display_text.h"
#include "app/main_window.h"
#include "app/path_bytes.h"
#include "tests/app/playback_fixture.h"
#include "tests/support/failing_reads.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/outside_tools.h"
#include "tests/support/road_carts.h"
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
    // Played whole: none of them ends before its play time.
    pump_until([&] { return !messages.service.shown.empty(); }, 100);
    EXPECT_TRUE(messages.service.shown.empty());
}

// A PCM cart with less than a millisecond of audio (1 or 3 bytes, none at
// all) is empty to the wave reader: Play, Intro and Outro show it and play
// nothing, without blaming the device. A cart of one millisecond plays whole.
TEST_F(RealReaders, APcmCartWithoutAMillisecondOfAudioPlaysAsTheEmptyCartItIs) {
    using Press = void (CartPlayback::*)();
    const struct {
        const char* name;
        Press press;
    } presses[] = {{"Play", &CartPlayback::PlayButtonClick},
                   {"Intro", &CartPlayback::IntroClick},
                   {"Outro", &CartPlayback::OutroClick}};
    int n = 0;
    for (const size_t bytes : {size_t{0}, size_t{1}, size_t{3}, size_t{96}}) {
        fixtures::CartSpec spec;
        spec.description = "short";
        spec.audio = std::vector<uint8_t>(bytes, 0x21);
        for (const auto& press : presses) {
            SCOPED_TRACE(testing::Message() << bytes << " bytes, " << press.name);
            const std::string path = cart(std::to_string(1101 + n++) + ".daf", spec);
            select(path);
            sink->clear_record();
            display.cart.clear();
            display.time.clear();
            const int stops = player->stopsHandled();
            try {
                (player.get()->*press.press)();
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            EXPECT_EQ(display.cart.toStdString(), std::to_string(1101 + n - 1));
            EXPECT_EQ(display.description, "short");
            EXPECT_EQ(display.length, "00:00:00");
            if (bytes < 96) {
                EXPECT_FALSE(playing());
                EXPECT_TRUE(sink->written().empty());
                EXPECT_EQ(display.time, "00:00:00");
            } else {
                ASSERT_TRUE(ends(stops));
                EXPECT_EQ(sink->written().size(), bytes);
            }
        }
    }
    EXPECT_TRUE(messages.service.shown.empty());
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

// A cart whose file fails while it plays, on each road: cut below the play
// position, cut to nothing, its reads failing with EIO or with the share gone
// (ENOTCONN). What was read plays out, the cart stops, the operator is told
// once, naming the file, and the running time stays where the audio stopped.
// Beside them the healthy cases: left alone, rewritten in place (the same
// bytes) or renamed over, the cart plays on to its end without a word.
struct FailingStore : RealReaders {
    static constexpr double kSeconds = 2.5;
    static constexpr int32_t kHarmAtMs = 1200;

    // The road's read position in ms, as the running time shows it.
    int32_t read_ms(fixtures::CartRoad road) {
        switch (road) {
            case fixtures::CartRoad::PCM:
                return wave_road.GetPosition();
            case fixtures::CartRoad::MPEG:
                return mpeg_road.GetPositionMs();
            case fixtures::CartRoad::AptX:
                break;
        }
        return BlocksToMs(static_cast<int32_t>(state.BytesConsumed.load() >> 8), state.AptxKbps);
    }
    // Plays buffers one by one until the read position has passed `ms` (or
    // the playback has ended).
    bool play_to(fixtures::CartRoad road, int32_t ms) {
        return pump_until([&] {
            if (read_ms(road) >= ms || !playing()) return true;
            if (sink->queued() >= 30) sink->complete(1);
            return false;
        });
    }
};

TEST_F(FailingStore, ACartWhoseFileFailsStopsAndIsToldOnceNamingTheFile) {
    using fixtures::CartRoad;
    enum class Harm { None, CutBelow, CutToNothing, Eio, ShareGone, RewrittenInPlace, RenamedOver };
    struct Case {
        const char* name;
        Harm harm;
        const char* says;  // the end of the message; null: no message
    } const cases[] = {
        {"left alone", Harm::None, nullptr},
        {"rewritten in place", Harm::RewrittenInPlace, nullptr},
        {"renamed over", Harm::RenamedOver, nullptr},
        {"cut below the position", Harm::CutBelow, " stopped: the file ends before its length."},
        {"cut to nothing", Harm::CutToNothing, " stopped: the file ends before its length."},
        {"EIO", Harm::Eio, " stopped: the file cannot be read (Input/output error)."},
        {"share gone", Harm::ShareGone,
         " stopped: the file cannot be read (Transport endpoint is not connected)."},
    };
    const struct {
        CartRoad road;
        const char* name;
    } roads[] = {{CartRoad::PCM, "PCM"}, {CartRoad::MPEG, "MPEG"}, {CartRoad::AptX, "apt-X"}};
    int n = 0;
    for (const auto& road : roads) {
        const fixtures::RoadCart made =
            fixtures::noise_road_cart(road.road, "failing", kSeconds, 7, folder.file("scratch.mp2"));
        const std::vector<uint8_t> bytes = fixtures::make_cart_bytes(made.spec);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << road.name << ", " << c.name);
            const std::string path = folder.file(std::to_string(3001 + n++) + ".daf");
            fixtures::write_file(path, bytes);
            select(path);
            messages.service.shown.clear();
            const int stops = player->stopsHandled();
            player->PlayCart(QString::fromStdString(path));
            ASSERT_TRUE(playing());
            const QString full = display.length;
            ASSERT_TRUE(play_to(road.road, kHarmAtMs));
            std::optional<fixtures::FailingReads> failing;
            switch (c.harm) {
                case Harm::None:
                    break;
                case Harm::CutBelow:
                    ASSERT_EQ(::truncate(path.c_str(), 256 + 1000), 0);
                    break;
                case Harm::CutToNothing:
                    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
                    break;
                case Harm::Eio:
                    failing.emplace(path, 1, EIO);
                    break;
                case Harm::ShareGone:
                    failing.emplace(path, 1, ENOTCONN);
                    break;
                case Harm::RewrittenInPlace:
                    fixtures::write_file(path, bytes);
                    break;
                case Harm::RenamedOver:
                    fixtures::write_file(path + ".new", bytes);
                    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
                    break;
            }
            ASSERT_TRUE(ends(stops));
            failing.reset();
            // The message comes out of the stop handler; give it its turn.
            pump_until([&] { return !messages.service.shown.empty(); }, c.says ? 2000 : 200);
            if (!c.says) {
                EXPECT_TRUE(messages.service.shown.empty()) << messages.service.shown[0].text.toStdString();
                EXPECT_EQ(display.time, full);
                continue;
            }
            ASSERT_EQ(messages.service.shown.size(), 1u);
            const QString text = messages.service.shown[0].text;
            const QString start = QStringLiteral("Playing ") + pathDisplayText(QString::fromStdString(path));
            EXPECT_TRUE(text.startsWith(start)) << text.toStdString();
            // The MPEG library tells a failed read in its own words, or ends
            // the stream early.
            if (road.road != CartRoad::MPEG || c.harm == Harm::CutBelow || c.harm == Harm::CutToNothing) {
                EXPECT_EQ(text.mid(start.size()).toStdString(), c.says);
            }
            EXPECT_EQ(display.time, "00:00:01");
            EXPECT_FALSE(playing());
        }
    }
}

// Rew and Fwd pressed at every half second of an Intro and of an Outro, on
// each road: the playback goes on, or ends as its end does, and no box comes
// up. (A Fwd that took an MPEG intro's feed past the intro's end, after a load
// had said that more follows, made the output report "Error filling wave
// buffer" and cut the intro short.)
struct TransportPresses : FailingStore {
    TransportPresses() { routeEngineMessages(); }
    ~TransportPresses() override { mm::SetWaveOutHooks({}); }
    // As `play_to` and `ends`, but ten buffers at a time while the ring is
    // full, and all of them once it has stopped moving (the feed has ended).
    bool drive(const std::function<bool()>& done) {
        auto still = std::chrono::steady_clock::now();
        size_t last = 0;
        return pump_until([&] {
            const size_t q = sink->queued();
            const auto now = std::chrono::steady_clock::now();
            if (q != last) {
                last = q;
                still = now;
            }
            if (q >= 30) {
                sink->complete(10);
            } else if (q > 0 && now - still > std::chrono::milliseconds(3)) {
                sink->complete(q);
                still = now;
            }
            return done();
        });
    }
    bool fast_to(fixtures::CartRoad road, int32_t ms) {
        return drive([&] { return read_ms(road) >= ms || !playing(); });
    }
    bool fast_end(int stops) {
        return drive(
            [&] { return player->stopsHandled() > stops && (player->WaveOut().State() & mm::wosClose); });
    }
};

TEST_F(TransportPresses, RewAndFwdAtEveryPointOfAnIntroAndAnOutroEndAsTheirEndDoes) {
    using fixtures::CartRoad;
    using Press = void (CartPlayback::*)();
    const struct {
        CartRoad road;
        const char* name;
        size_t intro_bytes;  // the most an intro of 5 s plays
        size_t rew_bytes;    // and what a Rew adds
    } roads[] = {{CartRoad::PCM, "PCM", 5 * 192000, 192000},
                 {CartRoad::MPEG, "MPEG", 5 * 192000, 192000 + 4608},  // a Rew lands on a frame
                 {CartRoad::AptX, "apt-X", 321 * 2048, 192 * 2048}};
    const struct {
        const char* name;
        Press start;
        bool intro;
    } modes[] = {{"Intro", &CartPlayback::IntroClick, true}, {"Outro", &CartPlayback::OutroClick, false}};
    const struct {
        const char* name;
        Press press;
    } presses[] = {{"Rew", &CartPlayback::RewindClick}, {"Fwd", &CartPlayback::FForwardClick}};
    int n = 0;
    for (const auto& road : roads) {
        // Long enough for a Fwd in the MPEG intro: it moves while 5 s remain.
        const fixtures::RoadCart made =
            fixtures::noise_road_cart(road.road, "presses", 11.0, 11, folder.file("scratch.mp2"));
        const std::string path = cart(std::to_string(4001 + n++) + ".daf", made.spec);
        select(path);
        for (const auto& mode : modes) {
            for (const auto& press : presses) {
                for (int32_t at = 0; at <= 5000; at += 500) {
                    SCOPED_TRACE(testing::Message() << road.name << " " << mode.name << ", " << press.name
                                                    << " at " << at << " ms");
                    messages.service.shown.clear();
                    sink->clear_record();
                    const int stops = player->stopsHandled();
                    (player.get()->*mode.start)();
                    ASSERT_TRUE(playing()) << player->requestWaiting() << " " << player->WaveOut().State();
                    const int32_t from = mode.intro ? 0 : read_ms(road.road);
                    ASSERT_TRUE(fast_to(road.road, from + at));
                    (player.get()->*press.press)();
                    ASSERT_TRUE(fast_end(stops)) << player->requestWaiting();
                    pump_until([&] { return !messages.service.shown.empty(); }, 20);
                    EXPECT_TRUE(messages.service.shown.empty())
                        << messages.service.shown[0].text.toStdString();
                    if (mode.intro) {
                        const bool rew = press.press == &CartPlayback::RewindClick;
                        EXPECT_LE(sink->written().size(),
                                  road.intro_bytes + (rew ? road.rew_bytes : 0) + 2048);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace quelmo::playtest
