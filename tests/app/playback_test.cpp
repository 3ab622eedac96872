// The PCM and MPEG roads, the transport handlers, the stop/close order, the
// display texts, intro, outro, rewind and forward.
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/display_text.h"
#include "tests/app/playback_fixture.h"

namespace quelmo::playtest {
namespace {

using fixtures::CartSpec;

std::vector<uint8_t> swapped(std::vector<uint8_t> v) {
    for (size_t i = 0; i + 1 < v.size(); i += 2) std::swap(v[i], v[i + 1]);
    return v;
}

CartSpec pcm_cart(int frames, int channels, int rate_code) {
    CartSpec s;
    s.format = fixtures::format_byte(CartAudioCode::PCM, channels == 2);
    s.rate_code = rate_code;
    s.audio = fixtures::pcm_tone_be(frames, channels, kCartSampleRates[static_cast<size_t>(rate_code)]);
    return s;
}

using PcmRoadTest = PlaybackFixture;

TEST_F(PcmRoadTest, StereoCartReachesTheDeviceByteSwappedAndComplete) {
    CartSpec cart_spec = pcm_cart(48000 / 4 + 77, 2, 0);
    cart_spec.description = "Morning show";
    cart_spec.start_date = 1;
    cart_spec.aux_mark = 10;
    const std::string path = cart("1234.daf", cart_spec);
    player->PlayCart(QString::fromStdString(path));
    ASSERT_TRUE(ends());
    EXPECT_EQ(sink->written(), swapped(cart_spec.audio));
    const auto f = sink->last_format();
    EXPECT_EQ(f.nSamplesPerSec, 48000u);
    EXPECT_EQ(f.nChannels, 2);
    EXPECT_EQ(f.wBitsPerSample, 16);
    EXPECT_EQ(player->stopsHandled(), 1);
    EXPECT_EQ(player->closesHandled(), 1);
    EXPECT_FALSE(player->Timer1().isActive());
    EXPECT_EQ(display.cart, "1234");
    EXPECT_EQ(display.audio_type, "PCM");
    EXPECT_EQ(display.begin, "1/1/1901");
    EXPECT_TRUE(display.stereo);
    EXPECT_EQ(state.AptxSampleRate, 48000);
    EXPECT_EQ(state.AptxChannels, 2);
    EXPECT_EQ(state.CurrentAudioType, CartAudioCode::PCM);
}

// A path as an inventory gives it, for a file whose name differs in case.
TEST_F(PcmRoadTest, ACartWhoseFileDiffersInCasePlays) {
    const CartSpec cart_spec = pcm_cart(3000, 1, 0);
    cart("1234.DAF", cart_spec);
    const QString asked = QString::fromStdString(folder.file("1234.daf"));
    for (const auto& play : std::vector<std::function<void()>>{[&] { player->PlayCart(asked); },
                                                               [&] {
                                                                   state.CurrentCartPath = asked;
                                                                   player->IntroClick();
                                                               }}) {
        sink->clear_record();
        const int stops = player->stopsHandled();
        play();
        ASSERT_TRUE(ends(stops));
        EXPECT_EQ(sink->written(), swapped(cart_spec.audio));
    }
    EXPECT_TRUE(messages.service.shown.empty());
}

TEST(PlaybackSwap, OddCountLeavesTheLastByteAlone) {
    char data[] = {1, 2, 3, 4, 5, 6};
    CartPlayback::swap_pairs(data, 5);
    EXPECT_EQ(std::vector<char>(data, data + 6), (std::vector<char>{2, 1, 4, 3, 5, 6}));
}

TEST(PlaybackAux, LengthOfZeroBlocksAndLargeValues) {
    EXPECT_EQ(CartPlayback::aux_time(60000, 10, 0), 0);
    EXPECT_EQ(CartPlayback::aux_time(60000, 50, 100), 30000);
    EXPECT_EQ(CartPlayback::aux_time(60000, 0xFFFFFFFFu, 1), INT32_MAX);
}

struct ClockedPlayback : PlaybackFixture {
    ClockedPlayback() : PlaybackFixture(CaptureCompletion::Clocked) {}
};

// A press on a file that cannot be played, while another cart plays: the
// other cart stops, the device is not opened again, the display keeps what it
// showed, and one message names the file and says why.
TEST_F(ClockedPlayback, AFileThatCannotBePlayedStopsTheOldCartAndIsToldOnce) {
    CartSpec neither = pcm_cart(4800, 1, 0);
    neither.kind_word = 0;
    CartSpec multi;
    multi.multi_cut = true;
    const struct {
        const char* what;
        std::function<std::string()> make;
        QString caption, says;  // says: the end of the text after the path; empty: the whole text
    } cases[] = {
        {"missing", [&] { return folder.file("0404.daf"); }, "Quelmo", " the file does not exist."},
        {"a folder",
         [&] {
             const std::string p = folder.file("0405.daf");
             ::mkdir(p.c_str(), 0700);
             return p;
         },
         "Quelmo", " the file cannot be read."},
        {"of neither kind", [&] { return cart("0406.daf", neither); }, "Quelmo",
         " the file holds no cart header."},
        {"a multi-cut cart", [&] { return cart("0407.daf", multi); }, "Quelmo - Corrupt Multicut Cart", ""},
    };
    const std::string good = cart("good.daf", pcm_cart(48000 * 20, 1, 0));
    const std::function<void(const std::string&)> presses[] = {
        [&](const std::string& p) { player->PlayCart(QString::fromStdString(p)); },
        [&](const std::string& p) {
            select(p);
            player->PlayButtonClick();
        },
        [&](const std::string& p) {
            select(p);
            player->IntroClick();
        },
        [&](const std::string& p) {
            select(p);
            player->OutroClick();
        },
    };
    for (const auto& c : cases) {
        const std::string path = c.make();
        for (std::size_t k = 0; k < std::size(presses); ++k) {
            SCOPED_TRACE(std::string(c.what) + ", press " + std::to_string(k));
            player->PlayCart(QString::fromStdString(good));
            ASSERT_TRUE(playing());
            display.cart.clear();
            const int stops = player->stopsHandled();
            messages.service.shown.clear();
            sink->clear_record();
            presses[k](path);
            EXPECT_FALSE(playing());
            EXPECT_EQ(player->stopsHandled(), stops + 1);
            EXPECT_EQ(sink->count("open"), 0u);
            EXPECT_FALSE(player->Timer1().isActive());
            EXPECT_EQ(display.cart, "");
            ASSERT_EQ(messages.service.shown.size(), 1u);
            const MessageRequest& m = messages.service.shown[0];
            EXPECT_EQ(m.caption, c.caption);
            EXPECT_EQ(m.text, c.says.isEmpty()
                                  ? QStringLiteral("This cart appears to be corrupt, no cuts found.")
                                  : "An Attempt to open " + QString::fromStdString(path) + c.says);
        }
    }
    // The healthy case beside them: a cart plays with no word.
    messages.service.shown.clear();
    select(good);
    player->PlayButtonClick();
    EXPECT_TRUE(playing());
    EXPECT_EQ(display.cart, "good");
    EXPECT_TRUE(messages.service.shown.empty());
    player->StopButtonClick();
    EXPECT_TRUE(pump_until([&] { return !playing() && (player->WaveOut().State() & mm::wosClose); }));
}

// Before any cart was chosen a press has nothing to play, and nothing to tell.
TEST_F(PcmRoadTest, APressBeforeAnyCartWasChosenDoesNothing) {
    player->PlayButtonClick();
    player->IntroClick();
    player->OutroClick();
    player->PlayCart(QString());
    EXPECT_EQ(sink->count("open"), 0u);
    EXPECT_TRUE(messages.service.shown.empty());
}

TEST_F(PcmRoadTest, OwnerTextFromTheStationNamesOrKeptFromTheCartBefore) {
    for (size_t i = 0; i < kStationCount; ++i)
        state.MainSettings.station_names[i] = "ST" + std::to_string(i + 1);
    struct Case {
        uint8_t owner;
        const char* shown;
    } cases[] = {{0, "ST1"}, {15, "ST16"}, {16, "ST16"}, {255, "ST16"}, {3, "ST4"}, {200, "ST4"}};
    int n = 0;
    for (const auto& c : cases) {
        CartSpec cart_spec = pcm_cart(100, 1, 0);
        cart_spec.owner = c.owner;
        player->PlayCart(QString::fromStdString(cart("o" + std::to_string(n++) + ".daf", cart_spec)));
        ASSERT_TRUE(ends(n - 1));
        EXPECT_EQ(display.owner, c.shown) << int(c.owner);
    }
}

TEST(PlaybackDescription, ScrollsFromTwentyNineCharacters) {
    for (int len : {0, 26, 28, 29, 40})
        EXPECT_EQ(CartPlayback::description_scrolls(QString(len, 'x')), len >= 29) << len;
}

TEST_F(PcmRoadTest, FullLengthDescriptionDoesNotScroll) {
    // The header's field holds 26 characters, below the 29 that scroll.
    CartSpec cart_spec = pcm_cart(100, 1, 0);
    cart_spec.description = std::string(26, 'D');
    player->PlayCart(QString::fromStdString(cart("d.daf", cart_spec)));
    ASSERT_TRUE(ends());
    EXPECT_EQ(display.description, QString(26, 'D'));
    EXPECT_EQ(display.scroll_sets, 1);
    EXPECT_FALSE(display.scroll);
}

TEST_F(ClockedPlayback, PlayWhilePausedResumes) {
    select(cart("long.daf", pcm_cart(48000 * 20, 1, 0)));
    player->PlayButtonClick();
    ASSERT_TRUE(playing());
    player->PauseButtonClick();
    ASSERT_TRUE(paused());
    const int32_t at = pcm.GetPosition();
    player->PlayButtonClick();
    EXPECT_TRUE(playing());
    EXPECT_FALSE(paused());
    EXPECT_EQ(player->stopsHandled(), 0);
    EXPECT_EQ(pcm.iocbs, 1);
    EXPECT_GE(pcm.GetPosition(), at);
    player->StopButtonClick();
    EXPECT_TRUE(pump_until([&] { return player->closesHandled() == 1; }));
}

TEST_F(ClockedPlayback, NewPlaybackRunsTheOldStopAndCloseFirst) {
    const std::string a = cart("aaaa.daf", pcm_cart(48000 * 20, 1, 0));
    const std::string b = cart("bbbb.daf", pcm_cart(48000 * 20, 2, 1));
    player->PlayCart(QString::fromStdString(a));
    ASSERT_TRUE(playing());
    pcm.place(0);
    player->PlayCart(QString::fromStdString(b));  // as a double click on another row
    EXPECT_EQ(player->stopsHandled(), 1);
    EXPECT_EQ(player->closesHandled(), 1);
    EXPECT_TRUE(playing());
    EXPECT_EQ(sink->last_format().nSamplesPerSec, 44100u);
    EXPECT_TRUE(player->Timer1().isActive());
    EXPECT_EQ(display.cart, "bbbb");
    player->StopButtonClick();
    EXPECT_TRUE(pump_until([&] { return player->closesHandled() == 2; }));
}

// A refill that is still at work when a new cart is asked for: the old stop
// cannot complete within its wait. The new cart is not lost; it starts as
// soon as the old stop and close handlers have run, unless Stop was pressed
// in the meantime.
TEST_F(PcmRoadTest, ANewCartWhoseOldStopIsLateStartsOnceTheStopCompletes) {
    const std::string a = cart("aaaa.daf", pcm_cart(48000 * 20, 1, 0));
    const CartSpec b_spec = pcm_cart(4000, 2, 1);
    const std::string b = cart("bbbb.daf", b_spec);
    for (const bool stopPressed : {false, true}) {
        SCOPED_TRACE(stopPressed);
        const int stops = player->stopsHandled();
        player->PlayCart(QString::fromStdString(a));
        ASSERT_TRUE(playing());

        std::mutex m;
        std::condition_variable cv;
        bool entered = false, released = false;
        pcm.on_load = [&] {
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        };
        std::thread completer([&] { sink->complete(1); });  // the refill runs on the callback thread
        {
            std::unique_lock lock(m);
            ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; }));
        }
        player->setStopWaitMs(50);
        player->PlayCart(QString::fromStdString(b));
        EXPECT_TRUE(player->requestWaiting());
        EXPECT_EQ(display.cart, "aaaa");
        EXPECT_EQ(player->stopsHandled(), stops);
        if (stopPressed) player->StopButtonClick();
        sink->clear_record();
        {
            std::lock_guard lock(m);
            released = true;
            cv.notify_all();
        }
        completer.join();
        pcm.on_load = nullptr;
        player->setStopWaitMs(5000);

        if (stopPressed) {
            ASSERT_TRUE(pump_until([&] { return player->stopsHandled() > stops; }));
            for (int i = 0; i < 20; ++i) pump_until([] { return false; }, 1);
            EXPECT_FALSE(playing());
            EXPECT_FALSE(player->requestWaiting());
            EXPECT_EQ(display.cart, "aaaa");
            continue;
        }
        ASSERT_TRUE(ends(stops + 1));  // the old stop, then cart b played to its end
        EXPECT_FALSE(player->requestWaiting());
        EXPECT_EQ(player->stopsHandled(), stops + 2);
        EXPECT_EQ(display.cart, "bbbb");
        EXPECT_EQ(sink->last_format().nSamplesPerSec, 44100u);
        const std::vector<uint8_t> got = sink->written(), want = swapped(b_spec.audio);
        ASSERT_GE(got.size(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.end() - std::ptrdiff_t(want.size())));
    }
    EXPECT_TRUE(messages.service.shown.empty());
}

TEST_F(ClockedPlayback, AptxCartWithoutCodecStopsTheOldCartOnly) {
    player->setAptxCodec({});
    state.AptxLoaded = false;
    player->PlayCart(QString::fromStdString(cart("pcm.daf", pcm_cart(48000 * 20, 1, 0))));
    ASSERT_TRUE(playing());
    CartSpec cart_spec;
    cart_spec.format = fixtures::format_byte(CartAudioCode::AptX, true);
    cart_spec.audio.assign(4096, 0);
    player->PlayCart(QString::fromStdString(cart("aptx.daf", cart_spec)));
    EXPECT_FALSE(playing());
    EXPECT_EQ(player->stopsHandled(), 1);
    EXPECT_EQ(display.cart, "pcm");
    EXPECT_EQ(state.CurrentAudioType, CartAudioCode::AptX);
}

// Intro and outro of a 60 s PCM cart (mono 16000 Hz keeps the file small).
TEST_F(PcmRoadTest, IntroPlaysTheFirstAndOutroTheLastSeconds) {
    CartSpec cart_spec = pcm_cart(16000 * 60, 1, 3);
    select(cart("sixty.daf", cart_spec));
    const size_t five = 16000 * 2 * 5;
    player->IntroClick();
    ASSERT_TRUE(ends());
    EXPECT_EQ(sink->written().size(), five);
    EXPECT_EQ(sink->written(),
              swapped(std::vector<uint8_t>(cart_spec.audio.begin(), cart_spec.audio.begin() + five)));
    EXPECT_EQ(display.audio_type, "PCM");
    EXPECT_EQ(display.scroll_sets, 0);
    sink->clear_record();
    player->OutroClick();
    ASSERT_TRUE(ends(1));
    EXPECT_EQ(pcm.set_positions.back(), 55000);
    EXPECT_EQ(sink->written(),
              swapped(std::vector<uint8_t>(cart_spec.audio.end() - five, cart_spec.audio.end())));
}

TEST_F(PcmRoadTest, OutroOfAShortCartPlaysItWhole) {
    CartSpec cart_spec = pcm_cart(16000 * 3, 1, 3);
    select(cart("three.daf", cart_spec));
    player->OutroClick();
    ASSERT_TRUE(ends());
    EXPECT_EQ(pcm.set_positions.back(), 0);
    EXPECT_EQ(sink->written(), swapped(cart_spec.audio));
}

TEST_F(PcmRoadTest, OutroTextThatIsNoNumberShowsTheErrorOnly) {
    select(cart("x.daf", pcm_cart(1000, 1, 0)));
    state.OutroText.clear();
    player->OutroClick();
    player->IntroClick();
    ASSERT_EQ(messages.service.shown.size(), 2u);
    EXPECT_EQ(messages.service.shown[0].text, "'' is not a valid integer value");
    EXPECT_EQ(sink->count("open"), 0u);
    EXPECT_TRUE(display.audio_type.isEmpty());
}

// Rewind and forward: the output is held (manual completion) so that the
// read position is what the test places.
struct HeldPlayback : PlaybackFixture {
    HeldPlayback() : PlaybackFixture(CaptureCompletion::Manual) {}
};

struct SeekCase {
    bool mpeg;
    bool forward;
    int32_t at;
    int32_t to;  // -1: not moved
};

TEST_F(HeldPlayback, RewindAndForwardMoveByOneSecondAndKeepPlaying) {
    const SeekCase cases[] = {
        {false, true, 3000, 4000},  {false, true, 56000, -1}, {false, false, 10000, 9000},
        {false, false, 800, 0},     {true, true, 3000, 4000}, {true, true, 56000, -1},
        {true, false, 10000, 9000}, {true, false, 800, 0},
    };
    CartSpec p = pcm_cart(16000 * 60, 1, 3);
    CartSpec m;
    m.format = fixtures::format_byte(CartAudioCode::MPEG, true);
    m.audio.assign(1024, 0);
    const std::string pcm_path = cart("p.daf", p), mpeg_path = cart("m.daf", m);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mpeg << c.forward << " at " << c.at);
        player->PlayCart(QString::fromStdString(c.mpeg ? mpeg_path : pcm_path));
        ASSERT_TRUE(playing());
        pcm.set_positions.clear();
        mpeg.set_positions.clear();
        if (c.mpeg)
            mpeg.position = c.at;
        else
            pcm.place(c.at);
        c.forward ? player->FForwardClick() : player->RewindClick();
        const auto& moved = c.mpeg ? mpeg.set_positions : pcm.set_positions;
        if (c.to < 0) {
            EXPECT_TRUE(moved.empty());
        } else {
            EXPECT_EQ(moved, std::vector<int32_t>{c.to});
        }
        EXPECT_TRUE(playing());
        EXPECT_FALSE(paused());
        if (c.mpeg) {
            EXPECT_EQ(mpeg.offset, 256);
        }
        player->StopButtonClick();
        ASSERT_TRUE(pump_until([&] { return !playing(); }));
    }
}

TEST_F(HeldPlayback, RewindAndForwardWhileStoppedDoNothing) {
    player->RewindClick();
    player->FForwardClick();
    EXPECT_EQ(sink->count("open"), 0u);
    EXPECT_TRUE(pcm.set_positions.empty());
}

TEST_F(HeldPlayback, MpegIntroEndsAfterItsSecondsAndOutroIsClampedAtZero) {
    CartSpec m;
    m.format = fixtures::format_byte(CartAudioCode::MPEG, true);
    m.audio.assign(1024, 0);
    select(cart("m.daf", m));
    player->IntroClick();
    ASSERT_TRUE(playing());
    EXPECT_EQ(display.audio_type, "MP2");
    // The time is what has been heard (nothing yet), not how far the reader has read.
    mpeg.position = 4900;
    player->Timer1Timer();
    EXPECT_EQ(display.time, "00:00:00");
    EXPECT_EQ(display.khz, 44);
    // The feed ends at the intro's end, and what was queued plays out first:
    // the reader's position running ahead does not stop it.
    mpeg.position = 5000;
    player->Timer1Timer();
    EXPECT_TRUE(playing());
    ASSERT_TRUE(ends());
    EXPECT_EQ(sink->written().size(), 5u * 44100 * 4);
    EXPECT_EQ(mpeg.end_bytes.load(), 5 * 44100 * 4);

    mpeg.play_time = 3000;
    player->OutroClick();
    EXPECT_EQ(mpeg.set_positions.back(), 0);
    mpeg.play_time = 60000;
    player->OutroClick();
    EXPECT_EQ(mpeg.set_positions.back(), 55000);
    EXPECT_EQ(player->stopsHandled(), 2);
    player->StopButtonClick();
    EXPECT_TRUE(pump_until([&] { return player->closesHandled() == 3; }));
}

TEST_F(HeldPlayback, TransportButtonStates) {
    auto b = player->MMHiTimer2Timer();
    EXPECT_EQ(b.down, TransportButtons::Down::Stop);
    EXPECT_FALSE(b.play_enabled);
    EXPECT_FALSE(b.pause_enabled);
    select(cart("p.daf", pcm_cart(48000 * 10, 1, 1)));
    player->PlayButtonClick();
    b = player->MMHiTimer2Timer();
    EXPECT_EQ(b.down, TransportButtons::Down::Play);
    EXPECT_TRUE(b.play_enabled);
    EXPECT_TRUE(b.pause_enabled);
    player->Timer1Timer();
    EXPECT_EQ(display.khz, 44);
    player->PauseButtonClick();
    EXPECT_EQ(player->MMHiTimer2Timer().down, TransportButtons::Down::Pause);
    player->StopButtonClick();
    EXPECT_TRUE(pump_until([&] { return player->closesHandled() == 1; }));
}

// The running time is what the device has played, not what the road has
// read: the 30 queued buffers (and a sound server's own) lie between the two,
// 1.9 s of 16 kHz mono PCM. Each buffer carries where in the cart it begins,
// so the time heard is that of the buffer the device plays now, and of the
// frames played of it. An outro is heard from its start.
TEST_F(HeldPlayback, TheRunningTimeIsWhatTheDeviceHasPlayed) {
    struct Case {
        const char* name;
        CartAudioCode type;
        bool stereo;
        int rate_code;
        int32_t rate;
        bool outro;
    } const cases[] = {
        {"PCM 16 kHz mono", CartAudioCode::PCM, false, 3, 16000, false},
        {"PCM 48 kHz stereo", CartAudioCode::PCM, true, 0, 48000, false},
        {"PCM 16 kHz mono, outro", CartAudioCode::PCM, false, 3, 16000, true},
        {"apt-X 16 kHz mono", CartAudioCode::AptX, false, 3, 16000, false},
        {"apt-X 32 kHz stereo", CartAudioCode::AptX, true, 2, 32000, false},
    };
    ASSERT_TRUE(state.AptxLoaded);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int channels = c.stereo ? 2 : 1;
        const bool aptx = c.type == CartAudioCode::AptX;
        // 20 s of audio; a buffer of 2048 bytes holds this many frames.
        const int64_t frames_per_buffer = 2048 / (2 * channels);
        const double buffer_ms = static_cast<double>(frames_per_buffer) * 1000 / c.rate;
        CartSpec spec;
        spec.format = fixtures::format_byte(c.type, c.stereo);
        spec.rate_code = c.rate_code;
        spec.audio.assign(static_cast<size_t>(20 * c.rate * channels * (aptx ? 1 : 4) / 2), 0);
        select(cart("t" + std::to_string(n++) + ".daf", spec));
        const int stops = player->stopsHandled();
        c.outro ? player->OutroClick() : player->PlayButtonClick();
        ASSERT_TRUE(playing());
        const double start_ms = c.outro ? 15000 : 0;
        // Nothing played yet: where the cart begins to be heard.
        player->Timer1Timer();
        EXPECT_EQ(display.time, hmsText(static_cast<int32_t>(start_ms)));
        // The device has played 5.5 buffers, and taken 20 (the road has read
        // 20 more).
        int64_t heard = -1;
        const auto heard_after = [&](double buffers) {
            sink->set_position(static_cast<uint32_t>(static_cast<double>(frames_per_buffer) * buffers));
            EXPECT_TRUE(player->WaveOut().GetHeardPosition(heard));
            EXPECT_NEAR(static_cast<double>(heard), start_ms + buffer_ms * buffers, 1.0) << buffers;
        };
        heard_after(5.5);
        for (int taken = 0; taken < 20;) {
            ASSERT_TRUE(pump_until([&] { return sink->queued() >= 30; }));
            taken += static_cast<int>(sink->complete(1));
        }
        ASSERT_TRUE(pump_until([&] { return sink->queued() >= 30; }));
        heard_after(5.5);
        // The level bars get the buffer the device takes next: 14.5 buffers
        // before it is heard.
        int64_t lead = -1;
        ASSERT_TRUE(player->WaveOut().GetOutputLead(lead));
        EXPECT_NEAR(static_cast<double>(lead), buffer_ms * 14.5, 1.0);
        const int32_t read = player->read_position_ms();
        EXPECT_GT(read - heard, 40 * buffer_ms);
        player->Timer1Timer();
        EXPECT_EQ(display.time, hmsText(static_cast<int32_t>(heard)));
        // Played to the last buffer queued: within a buffer of what was read.
        heard_after(49.5);
        EXPECT_LE(heard, read);
        EXPECT_LT(read - heard, buffer_ms + 1);
        player->Timer1Timer();
        EXPECT_EQ(display.time, hmsText(static_cast<int32_t>(heard)));
        player->StopButtonClick();
        ASSERT_TRUE(pump_until([&] { return player->stopsHandled() > stops && !playing(); }));
    }
}

}  // namespace
}  // namespace quelmo::playtest
