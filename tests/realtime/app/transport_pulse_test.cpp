// The transport of the main window on a real sound server, on each road: what
// the pipe sink rendered is found again, frame for frame, in the carts'
// decoded audio, so that nothing missing, repeated or silent goes unseen.
#include <algorithm>
#include <cstdlib>
#include <random>

#include "engine/chain/mmhooks.h"
#include "engine/files/mmmpegdll.h"
#include "tests/realtime/app/pulse_transport_fixture.h"

namespace quelmo::realtime {
namespace {

struct Transport : PulseTransport, ::testing::WithParamInterface<Road> {
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(GetParam())); }

    // Where a decoder settles after `jumps` rewinds or forwards: apt-X
    // carries its prediction over the seek and plays exactly again 0.55 to
    // 0.73 s after it (measured for jumps of 3 steps in noise carts); what it
    // plays meanwhile is what libopenaptx makes of the cart's coded stream
    // along the same road, read in buffers of 512 bytes.
    // MPEG seeks land on frame boundaries, from which libmpg123 decodes Layer
    // II exactly (it keeps no bit reservoir), and PCM is read as it is: both
    // are exact at once (measured so after every jump), so neither settles.
    fixtures::Settling settling(size_t jumps, const TestCart& c) const {
        if (road_ != Road::AptX) return {jumps, 0, {}, 1};
        const std::vector<uint8_t>* coded = &c.coded;
        return {jumps, static_cast<size_t>(rate_) * 8 / 10,
                [coded](int, const std::vector<fixtures::RoadSpan>& road) {
                    return fixtures::aptx_road_stereo(*coded, road);
                },
                kAptxBuffer};
    }
    // A rewind or forward step in frames, and how exactly it lands: MPEG
    // positions are MPEG frames of 1152 samples.
    long step() const { return road_ == Road::AptX ? 3 * 32768 : rate_; }
    long step_tolerance() const { return static_cast<long>(period()) + (road_ == Road::MPEG ? 1152 : 0); }
    // The silence between a cart stopped and the next one's first sound: the
    // player stops the first cart and opens the device anew for the second,
    // and the new stream starts after the server's start-up (measured: 0 to
    // 35 ms on every road with three such tests at once, 191 ms once on a
    // loaded machine), then the road's own silence before its first sound
    // (MPEG's first zeros, apt-X's decoder's 90 frames).
    size_t longest_restart(const TestCart& c) const {
        return static_cast<size_t>(rate_) / 5 + fixtures::first_sound(c.audio, 2) +
               (road_ == Road::AptX ? kAptxDelay : 0);
    }
    // The last frame of a cart its road plays. PCM and MPEG: the whole cart.
    // apt-X plays whole buffers of 512 frames of the header's length but not
    // the last one, whole or part (measured so for carts of 1.5, 2 and 3 s),
    // and its decoder holds back 90 frames, as the reference's does.
    static constexpr size_t kAptxDelay = 90, kAptxBuffer = 512;
    size_t last_frame(const TestCart& c) const {
        if (road_ != Road::AptX) return c.frames();
        const size_t coded = c.frames() + kAptxDelay;
        return ((coded + kAptxBuffer - 1) / kAptxBuffer - 1) * kAptxBuffer - kAptxDelay;
    }
    // The whole cart to its last frame.
    void expect_to_end(const HeardPiece& p, const TestCart& c, const std::string& t) {
        EXPECT_EQ(p.kind, HeardPiece::Kind::Audio) << t;
        EXPECT_EQ(p.end(), last_frame(c)) << t;
    }
    // From the cart's first frame: what comes before its first sound (MPEG
    // decodes to exact zeros for the first few hundred frames) is silence.
    void expect_from_start(const HeardPiece& p, const TestCart& c, const std::string& t) {
        EXPECT_EQ(p.kind, HeardPiece::Kind::Audio) << t;
        EXPECT_EQ(p.from, fixtures::first_sound(c.audio, 2)) << t;
    }
};

TEST_P(Transport, PlaysToTheEndAndAgainAfterAStopMidway) {
    const TestCart a = make_cart("1001", 2.0, 11);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    click(p().PlayButton);
    ASSERT_TRUE(plays_to_end(rec, 6000));
    click(p().PlayButton);
    run_for(700);
    const size_t at_stop = rec.frames();
    click(p().StopButton);
    ASSERT_TRUE(run_until([&] { return stopped(); }, 3000));
    run_for(300);
    click(p().PlayButton);
    ASSERT_TRUE(plays_to_end(rec, 6000));
    const auto h = heard(rec, {&a});
    const std::string t = text(h);
    ASSERT_EQ(h.size(), 5u) << t;
    expect_from_start(h[0], a, t);
    expect_to_end(h[0], a, t);
    EXPECT_EQ(h[1].kind, HeardPiece::Kind::Silence) << t;
    expect_from_start(h[2], a, t);
    EXPECT_NEAR(h[2].frames / double(rate_), 0.7, 0.3) << t;
    // The Stop cuts at once, with no drain: the sound ends within what the
    // sink had rendered before the press reached the recording (the reader
    // reads every 20 ms).
    EXPECT_LE(h[2].until(), at_stop + static_cast<size_t>(rate_) / 20)
        << t << "ended " << (static_cast<double>(h[2].until()) - static_cast<double>(at_stop)) / rate_
        << " s after the press";
    EXPECT_EQ(h[3].kind, HeardPiece::Kind::Silence) << t;
    expect_from_start(h[4], a, t);
    expect_to_end(h[4], a, t);
    EXPECT_TRUE(messages.service.shown.empty());
}

TEST_P(Transport, ASecondCartWhileTheFirstPlaysFollowsWithoutAGap) {
    const TestCart a = make_cart("1001", 2.0, 11);
    const TestCart b = make_cart("1002", 1.5, 12);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    click(p().PlayButton);
    run_for(700);
    select(b);
    const size_t at_press = rec.frames();
    click(p().PlayButton);
    ASSERT_TRUE(plays_to_end(rec, 6000));
    const auto h = heard(rec, {&a, &b});
    const std::string t = text(h);
    // The two carts, with at most the new stream's start-up between them.
    ASSERT_TRUE(h.size() == 2 || (h.size() == 3 && h[1].kind == HeardPiece::Kind::Silence)) << t;
    const HeardPiece& first = h.front();
    const HeardPiece& second = h.back();
    expect_from_start(first, a, t);
    EXPECT_EQ(first.ref, 0) << t;
    // The first cart is cut at the press, with no drain: its sound ends
    // within what the sink had rendered before the press reached the
    // recording (the reader reads every 20 ms).
    EXPECT_GE(first.until(), at_press) << t;
    EXPECT_LE(first.until(), at_press + static_cast<size_t>(rate_) / 20)
        << t << "ended " << (static_cast<double>(first.until()) - static_cast<double>(at_press)) / rate_
        << " s after the press";
    EXPECT_LE(second.at - first.until(), longest_restart(b)) << t;
    expect_from_start(second, b, t);
    EXPECT_EQ(second.ref, 1) << t;
    expect_to_end(second, b, t);
}

TEST_P(Transport, PauseHoldsTheSoundAndTheTimeAndPlayGoesOnWhereItStopped) {
    const TestCart a = make_cart("1001", 3.0, 13);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    click(p().PlayButton);
    run_for(1100);
    click(p().PauseButton);
    run_for(150);
    const QString held = w_->Leds.Time->caption();
    EXPECT_TRUE(p().PauseButton->downState());
    run_for(850);
    EXPECT_EQ(w_->Leds.Time->caption(), held);
    ASSERT_TRUE(paused());
    click(p().PlayButton);
    run_for(1100);
    // The running time and the levels go on.
    EXPECT_NE(w_->Leds.Time->caption(), held);
    EXPECT_GT(w_->Leds.MMLevel1->level(), 0);
    EXPECT_GT(w_->Leds.MMLevel2->level(), 0);
    EXPECT_TRUE(p().PlayButton->downState());
    ASSERT_TRUE(plays_to_end(rec, 6000));
    const auto h = heard(rec, {&a});
    const std::string t = text(h);
    ASSERT_EQ(h.size(), 3u) << t;
    expect_from_start(h[0], a, t);
    EXPECT_EQ(h[1].kind, HeardPiece::Kind::Silence) << t;
    EXPECT_NEAR(h[1].frames / double(rate_), 1.0, 0.15) << t;
    EXPECT_EQ(h[2].kind, HeardPiece::Kind::Audio) << t;
    // Exactly where it stopped: nothing repeated, nothing skipped.
    EXPECT_EQ(h[2].from, h[0].end()) << t;
    expect_to_end(h[2], a, t);
}

TEST_P(Transport, ForwardAndRewindMidStreamJumpByTheirStepAndPlayOnToTheEnd) {
    const TestCart a = make_cart("1001", 6.2, 14);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    click(p().PlayButton);
    run_for(500);
    click(p().FForward);
    run_for(800);
    click(p().Rewind);
    ASSERT_TRUE(plays_to_end(rec, 9000));
    const auto h = heard(rec, {&a}, settling(2, a));
    const std::string t = text(h);
    ASSERT_EQ(h.size(), 3u) << t;
    expect_from_start(h[0], a, t);
    for (const auto& piece : h) EXPECT_EQ(piece.kind, HeardPiece::Kind::Audio) << t;
    // The jumps as the rules put them: what was queued plays out, then the
    // reader's new position follows.
    EXPECT_NEAR(static_cast<long>(h[1].from) - static_cast<long>(h[0].end()), step(), step_tolerance()) << t;
    EXPECT_NEAR(static_cast<long>(h[2].from) - static_cast<long>(h[1].end()), -step(), step_tolerance()) << t;
    expect_to_end(h[2], a, t);
}

TEST_P(Transport, IntroIsHeardForItsSecondsWithinOneBuffer) {
    const TestCart a = make_cart("1001", 6.2, 15);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    click(p().Intro);
    ASSERT_TRUE(plays_to_end(rec, 9000));
    const auto h = heard(rec, {&a});
    const std::string t = text(h);
    ASSERT_EQ(h.size(), 1u) << t;
    expect_from_start(h[0], a, t);
    // apt-X: 5 x 64 + 1 buffers of 512 frames, whatever the rate.
    const size_t want = road_ == Road::AptX ? 321 * 512 : static_cast<size_t>(5 * rate_);
    EXPECT_NEAR(static_cast<double>(h[0].end()), static_cast<double>(want), static_cast<double>(buffer()))
        << t;
}

TEST_P(Transport, OutroIsTheLastSecondsWithinOneBuffer) {
    const TestCart a = make_cart("1001", 6.2, 16);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    // Where the outro starts. PCM: 5 s before the end, to the frame. MPEG: at
    // the MPEG frame of that position. apt-X: whole blocks of 256 bytes
    // (frames) before the header's length, 5 s of them and one more, with
    // the decoder started afresh there: what it plays is what a fresh
    // decoder makes of the data from there on. It plays 5 s of blocks less
    // one, so its end falls where its own blocks end, not where Play's do.
    const auto five = static_cast<size_t>(5 * rate_);
    size_t start = a.frames() - five;
    std::vector<int16_t> played = a.audio;
    if (road_ == Road::AptX) {
        const size_t blocks = (a.coded.size() + 255) / 256;
        start = (blocks - five / 256 - 1) * 256;
        played = fixtures::aptx_reference_stereo(
            std::vector<uint8_t>(a.coded.begin() + static_cast<long>(start), a.coded.end()));
    }
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    click(p().Outro);
    ASSERT_TRUE(plays_to_end(rec, 9000));
    const auto h = heard_of(rec, {played});
    const std::string t = text(h);
    ASSERT_EQ(h.size(), 1u) << t;
    EXPECT_EQ(h[0].kind, HeardPiece::Kind::Audio) << t;
    if (road_ == Road::AptX) {
        // From its first sound, exactly, to the last of its blocks.
        EXPECT_EQ(h[0].from, fixtures::first_sound(played, 2)) << t;
        const size_t outro_end = start + (five / 256 - 1) * 256 - kAptxDelay;  // in the cart's frames
        EXPECT_EQ(start + h[0].end(), outro_end) << t;
    } else {
        EXPECT_NEAR(static_cast<double>(h[0].from), static_cast<double>(start),
                    road_ == Road::MPEG ? 1152 : 0)
            << t;
        expect_to_end(h[0], a, t);
    }
    EXPECT_NEAR(static_cast<double>(h[0].frames), static_cast<double>(five), static_cast<double>(buffer()))
        << t;
}

INSTANTIATE_TEST_SUITE_P(Roads, Transport, ::testing::Values(Road::PCM, Road::MPEG, Road::AptX),
                         [](const auto& info) { return road_name(info.param); });

// An Outro pressed right after an Intro played to its end: the Outro's
// stream is opened a moment after the Intro's was closed. Both are heard, and
// no message is shown (the engine's messages go to the window as the program
// routes them at its start). On the pipe sink that stream starts at once. On
// PulseAudio's null sink, its "Dummy Output" without a sound card, it stands
// still until the sink's next render, up to 2 s later (measured: 1.9 s); the
// Intro is pressed shortly before one (the recorder starts at a render, and
// they come 2 s apart) and stands still for less than 0.5 s, as on a sink
// that had been idle for long. The null sink is PulseAudio's: on PipeWire
// that case is skipped.
struct IntroThenOutro : PulseTransport, ::testing::WithParamInterface<fixtures::SoundTap> {
    void SetUp() override {
        if (GetParam() == fixtures::SoundTap::NullSinkMonitor &&
            fixtures::sound_server_from_environment() != fixtures::SoundServerKind::PulseAudio)
            GTEST_SKIP() << "a null sink that renders ahead while no stream plays is PulseAudio's; "
                         << fixtures::sound_server_name(fixtures::sound_server_from_environment())
                         << " has none (this case runs on pulseaudio only)";
        ASSERT_NO_FATAL_FAILURE(start(Road::PCM, GetParam()));
        routeEngineMessages();
    }
    void TearDown() override {
        PulseTransport::TearDown();
        mm::SetMessageBoxHandler(nullptr);
        mm::SetExceptionHandler(nullptr);
        mm::SetMpegMessageProc(nullptr);
        mm::SetWaveOutHooks({});
    }
    std::string shown() const {
        std::string all;
        for (const auto& m : messages.service.shown) all += "\n  " + m.text.toStdString();
        return all;
    }
};

TEST_P(IntroThenOutro, BothAreHeardWithinOneBufferAndNothingIsShown) {
    const TestCart a = make_cart("1001", 6.2, 17);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    if (GetParam() == fixtures::SoundTap::NullSinkMonitor) run_for(1600);
    click(p().Intro);
    ASSERT_TRUE(plays_to_end(rec, 9000)) << shown();
    click(p().Outro);
    ASSERT_TRUE(plays_to_end(rec, 9000)) << shown();
    EXPECT_TRUE(messages.service.shown.empty()) << shown();
    const auto h = heard(rec, {&a});
    const std::string t = text(h);
    ASSERT_EQ(h.size(), 3u) << t;
    const auto five = static_cast<size_t>(5 * rate_);
    // The Intro: the cart's first 5 s.
    EXPECT_EQ(h[0].kind, HeardPiece::Kind::Audio) << t;
    EXPECT_EQ(h[0].from, 0u) << t;
    EXPECT_NEAR(static_cast<double>(h[0].end()), static_cast<double>(five), static_cast<double>(buffer()))
        << t;
    EXPECT_EQ(h[1].kind, HeardPiece::Kind::Silence) << t;
    // The Outro: the cart's last 5 s, from 5 s before its end to the frame.
    EXPECT_EQ(h[2].kind, HeardPiece::Kind::Audio) << t;
    EXPECT_EQ(h[2].from, a.frames() - five) << t;
    EXPECT_EQ(h[2].end(), a.frames()) << t;
}

INSTANTIATE_TEST_SUITE_P(Sinks, IntroThenOutro,
                         ::testing::Values(fixtures::SoundTap::PipeSink, fixtures::SoundTap::NullSinkMonitor),
                         [](const auto& info) {
                             return info.param == fixtures::SoundTap::PipeSink ? "PipeSink" : "NullSink";
                         });

// The running time against the sound: while a cart plays, the time the
// player shows (the position heard) is compared with how much of the cart
// the sink has rendered, and with how far the road has read. The read
// position leads the sound by the output's buffers (0.3 s for 48 kHz PCM);
// the time heard follows it within a buffer and what the sink's own
// rendering in blocks adds.
struct RunningTime : PulseTransport, ::testing::WithParamInterface<Road> {
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start(GetParam())); }
};

TEST_P(RunningTime, FollowsWhatTheSinkRendersNotWhatWasRead) {
    const TestCart a = make_cart("1001", 2.5, 31);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    click(p().PlayButton);
    const size_t first = fixtures::first_sound(a.audio, 2);
    std::vector<double> heard_lag, read_lead;
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(1800) && !stopped()) {
        run_for(40);
        int64_t heard = 0;
        if (!wave_out().GetHeardPosition(heard)) continue;
        const double read = p().player().read_position_ms();
        const std::vector<int16_t> got = rec.samples();
        size_t f0 = 0;
        while (f0 * 2 + 1 < got.size() && got[f0 * 2] == 0 && got[f0 * 2 + 1] == 0) ++f0;
        if (f0 * 2 + 1 >= got.size()) continue;  // nothing rendered yet
        const double rendered =
            (static_cast<double>(got.size() / 2 - f0) + static_cast<double>(first)) * 1000.0 / rate_;
        if (rendered < 300) continue;  // the stream's start-up
        heard_lag.push_back(rendered - static_cast<double>(heard));
        read_lead.push_back(read - rendered);
    }
    ASSERT_GE(heard_lag.size(), 10u);
    const auto median = [](std::vector<double> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const double buffer_ms = 512.0 * 1000 / rate_;
    std::string all;
    for (size_t i = 0; i < heard_lag.size(); ++i)
        all += std::to_string(static_cast<int>(heard_lag[i])) + "/" +
               std::to_string(static_cast<int>(read_lead[i])) + " ";
    // The measure sees the fault: what was read is ahead of the sound.
    EXPECT_GT(median(read_lead), 60.0) << all;
    // What is shown is never ahead of what has been rendered (a time the
    // audio has not reached), beyond a buffer and the sink's own steps. It
    // may trail it by what the server says it still holds: PipeWire's pipe
    // sink renders ahead of the delay it reports (measured 40 to 220 ms),
    // PulseAudio's within a few tens of ms.
    for (double d : heard_lag) EXPECT_GT(d, -(buffer_ms + 30.0)) << all;
    EXPECT_LT(median(heard_lag), 250.0) << all;
    std::fprintf(stderr, "rendered-heard / read-rendered ms: %s\n", all.c_str());
}

INSTANTIATE_TEST_SUITE_P(Roads, RunningTime, ::testing::Values(Road::PCM, Road::MPEG, Road::AptX),
                         [](const auto& info) { return road_name(info.param); });

// Fifty random presses over carts of the three roads: no press hangs, the
// buttons always show the output's state, and a Play afterwards is heard.
struct RandomTransport : PulseTransport {};

TEST_F(RandomTransport, FiftyPressesThenAPlayIsHeard) {
    ASSERT_NO_FATAL_FAILURE(start(Road::PCM));
    std::vector<TestCart> cs;
    road_ = Road::PCM;
    cs.push_back(make_cart("1001", 3.0, 21));
    road_ = Road::MPEG;
    cs.push_back(make_cart("2001", 3.0, 22));
    road_ = Road::AptX;
    rate_ = 32000;
    cs.push_back(make_cart("3001", 3.0, 23));
    road_ = Road::PCM;
    rate_ = 48000;
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(cs[0]);

    std::mt19937 gen(14);
    SpeedButton* buttons[] = {p().PlayButton, p().PauseButton, p().StopButton, p().Rewind,
                              p().FForward,   p().Intro,       p().Outro};
    for (int i = 0; i < 50; ++i) {
        const auto pick = std::uniform_int_distribution<int>(0, 8)(gen);
        const auto started = std::chrono::steady_clock::now();
        if (pick >= 7)
            select(cs[static_cast<size_t>(std::uniform_int_distribution<int>(0, 2)(gen))]);
        else
            click_if_enabled(buttons[pick]);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(6)) << "press " << i;
        run_for(std::uniform_int_distribution<int>(20, 300)(gen));
        p().MMHiTimer2Timer();
        const auto st = wave_out().State();
        SCOPED_TRACE("press " + std::to_string(i) + ", state " + std::to_string(st));
        if (st & mm::wosPause) {
            EXPECT_TRUE(p().PauseButton->downState());
        } else if (st & mm::wosClose) {
            EXPECT_TRUE(p().StopButton->downState());
        } else if (st & mm::wosPlay) {
            EXPECT_TRUE(p().PlayButton->downState());
        }
        EXPECT_EQ(p().PauseButton->isEnabled(), (st & mm::wosPlay) != 0);
        EXPECT_EQ(p().Rewind->isEnabled(), (st & mm::wosPlay) != 0);
    }
    click(p().StopButton);
    ASSERT_TRUE(run_until([&] { return stopped(); }, 6000));
    EXPECT_TRUE(messages.service.shown.empty());
    // What the server already had of the cart stopped last plays out first
    // (measured: 2048 frames through PipeWire's own ALSA plugin), before
    // the recording of the Play begins.
    run_for(300);

    select(cs[0]);
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    click(p().PlayButton);
    run_for(1000);
    click(p().StopButton);
    ASSERT_TRUE(run_until([&] { return stopped(); }, 3000));
    run_for(200);
    const auto h = heard(rec, {&cs[0]});
    const std::string t = text(h);
    ASSERT_EQ(h.size(), 1u) << t;
    EXPECT_EQ(h[0].kind, HeardPiece::Kind::Audio) << t;
    EXPECT_EQ(h[0].from, 0u) << t;
    EXPECT_GT(h[0].frames, static_cast<size_t>(rate_) * 8 / 10) << t;
}

}  // namespace
}  // namespace quelmo::realtime
