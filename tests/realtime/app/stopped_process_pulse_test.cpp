// The whole transport of the main window on PulseAudio's null sink (its
// "Dummy Output" on a machine without a sound card), with the player's whole
// process stopped for 250 ms at every press that starts a stream: a busy
// machine, as it meets the sink's late starts. Play, Pause, Play, Rew, Fwd,
// Stop, Intro and Outro must each be heard as on a healthy machine: every
// frame once, in its place, no box shown. The sink starts a new stream at its
// next render, up to 2 s late; a stop right at the press falls into the
// open and the stream's start, one 750 ms after it falls near the sink's
// first render. While the process stands still, the sink may run dry; what
// follows must go on from the very next frame. The null sink is PulseAudio's:
// on PipeWire these cases are skipped.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <thread>

#include "engine/chain/mmhooks.h"
#include "engine/files/mmmpegdll.h"
#include "tests/realtime/app/pulse_transport_fixture.h"
#include "tests/support/process_stop.h"

namespace quelmo::realtime {
namespace {

struct StopAt {
    Road road;
    int after_ms;  // from each press that starts a stream; < 0: no stop
};

void PrintTo(const StopAt& s, std::ostream* os) {
    *os << road_name(s.road) << ", ";
    if (s.after_ms < 0)
        *os << "never stopped";
    else
        *os << "stopped " << s.after_ms << " ms after each press that starts a stream";
}

constexpr unsigned kStopMs = 250;

struct StoppedProcess : PulseTransport, ::testing::WithParamInterface<StopAt> {
    void SetUp() override {
        if (fixtures::sound_server_from_environment() != fixtures::SoundServerKind::PulseAudio)
            GTEST_SKIP() << "a null sink that renders ahead while no stream plays is PulseAudio's; "
                         << fixtures::sound_server_name(fixtures::sound_server_from_environment())
                         << " has none (this case runs on pulseaudio only)";
        ASSERT_NO_FATAL_FAILURE(start(GetParam().road, fixtures::SoundTap::NullSinkMonitor));
        routeEngineMessages();
    }
    void TearDown() override {
        if (stopper_.joinable()) stopper_.join();
        PulseTransport::TearDown();
        mm::SetMessageBoxHandler(nullptr);
        mm::SetExceptionHandler(nullptr);
        mm::SetMpegMessageProc(nullptr);
        mm::SetWaveOutHooks({});
    }
    // Presses `b`, and has the process stopped the row's time after.
    void press_and_stop(SpeedButton* b) {
        click(b);
        if (GetParam().after_ms < 0) return;
        if (stopper_.joinable()) stopper_.join();
        ++stops_;
        const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(GetParam().after_ms);
        stopper_ = std::thread([at] {
            std::this_thread::sleep_until(at);
            fixtures::stop_process(kStopMs);
        });
    }
    // Whether the sink renders sound again within `ms`.
    bool sounds_within(fixtures::SoundRecorder& rec, int ms) {
        return run_until([&] { return rec.trailing_silence() < period(); }, ms);
    }
    std::string shown() const {
        std::string all;
        for (const auto& m : messages.service.shown) all += "\n  " + m.text.toStdString();
        return all;
    }

    std::thread stopper_;
    size_t stops_ = 0;
};

TEST_P(StoppedProcess, EveryPressIsHeardWholeAndNothingTwice) {
    // Long enough for Fwd at about 5 s: it steps only with more than 5 s left.
    const TestCart a = make_cart("1001", 12.0, 31);
    ASSERT_NO_FATAL_FAILURE(open_window());
    select(a);
    fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();

    // Each press is given time to be heard: a stream the sink starts anew
    // (at a start, or after a stop left it dry) is heard at its next render.
    press_and_stop(p().PlayButton);
    ASSERT_TRUE(sounds_within(rec, 4000)) << shown();
    run_for(800);
    // Held longer than the sink's late start, so that the pause is told apart
    // from a stop's silence.
    click(p().PauseButton);
    run_for(3000);
    ASSERT_TRUE(paused()) << shown();
    press_and_stop(p().PlayButton);
    ASSERT_TRUE(sounds_within(rec, 4000)) << shown();
    run_for(800);
    press_and_stop(p().Rewind);
    run_for(400);
    ASSERT_TRUE(sounds_within(rec, 4000)) << shown();
    run_for(800);
    press_and_stop(p().FForward);
    run_for(400);
    ASSERT_TRUE(sounds_within(rec, 4000)) << shown();
    run_for(800);
    click(p().StopButton);
    ASSERT_TRUE(run_until([&] { return stopped(); }, 3000)) << shown();
    run_for(300);
    press_and_stop(p().Intro);
    ASSERT_TRUE(plays_to_end(rec, 10000)) << shown();
    press_and_stop(p().Outro);
    ASSERT_TRUE(plays_to_end(rec, 10000)) << shown();
    if (stopper_.joinable()) stopper_.join();
    EXPECT_TRUE(messages.service.shown.empty()) << shown();

    // What the sink rendered. A stop leaves the sink dry for up to its
    // length, and the stream then plays on in one of three ways:
    // - from the very next frame;
    // - a few milliseconds on, where the writer found the stream run dry and
    //   started it afresh: what the server had taken but not yet played
    //   went with it (a gap is risked, never a repeat; measured: up to 16 ms);
    // - as far on as the sink stood dry (measured: 117 and 121 ms in 1 of 3
    //   runs): PulseAudio's clock for the stream went on, and what was
    //   written for that time came late and was dropped by the server. A
    //   plain ALSA program that writes on through the same plugin loses so
    //   too (34 ms after a stop of 250 ms, in 1 run of 3, with no underrun
    //   reported to it).
    // The sink starts a stream that was made anew at its next render, up to
    // 2 s later. Such silences and skips are left out and counted: at most
    // one for each stop, and never a frame twice. On a machine that is not
    // stopped, only a starved server's short silences pass, as in every
    // real-time test: with the writer's run clean.
    const std::vector<int16_t> recording = rec.stop();
    const fixtures::WriterRun run = writer_run();
    const std::vector<std::vector<int16_t>> refs{a.audio};
    const auto located = fixtures::locate_heard(recording, refs, 2);
    const auto between =
        fixtures::heard_between(located, recording, refs, 2, fixtures::Settling{2, 0, {}, 1});
    const auto bridged = fixtures::bridge_gaps(between, static_cast<size_t>(rate_) * 5 / 2);
    const auto gaps = fixtures::left_out_gaps(located, bridged);
    const size_t longest_silence = static_cast<size_t>(rate_) * 5 / 2,
                 longest_skip = static_cast<size_t>(rate_) * kStopMs / 1000;
    std::vector<HeardPiece> h;
    size_t skips = 0, skipped = 0;
    for (size_t i = 0; i < bridged.size(); ++i) {
        const HeardPiece& b = bridged[i];
        if (!h.empty() && h.back().kind == HeardPiece::Kind::Audio && b.kind == HeardPiece::Kind::Audio &&
            b.from >= h.back().end() && b.from - h.back().end() <= longest_skip) {
            ++skips;
            skipped += b.from - h.back().end();
            h.back().frames = b.end() - h.back().from;
            continue;
        }
        if (b.kind == HeardPiece::Kind::Silence && b.frames <= longest_silence && !h.empty() &&
            h.back().kind == HeardPiece::Kind::Audio && i + 1 < bridged.size() &&
            bridged[i + 1].kind == HeardPiece::Kind::Audio && bridged[i + 1].from >= h.back().end() &&
            bridged[i + 1].from - h.back().end() <= longest_skip) {
            ++skips;
            skipped += bridged[i + 1].from - h.back().end();
            h.back().frames = bridged[i + 1].end() - h.back().from;
            ++i;
            continue;
        }
        h.push_back(b);
    }
    const std::string t = text(bridged) + fixtures::describe(gaps, rate_) +
                          "skips after a stop: " + std::to_string(skips) + ", " + std::to_string(skipped) +
                          " frames\n";
    if (getenv("QUELMO_HEARD")) std::fprintf(stderr, "%s", t.c_str());
    if (stops_ > 0) {
        EXPECT_LE(skips + gaps.size(), stops_) << t;
    } else {
        EXPECT_EQ(skips, 0u) << t;
        const auto r = static_cast<size_t>(rate_);
        const std::string why = fixtures::gaps_judged(gaps, run, {4, r * 3 / 10, r * 4 / 10}, rate_);
        EXPECT_TRUE(why.empty()) << why << t;
    }

    // Play to the pause, the pause, Play on to Rew, back a step to Fwd, on a
    // step to Stop, the silence, the Intro, the silence, the Outro.
    ASSERT_EQ(h.size(), 9u) << t;
    for (size_t i : {0, 2, 3, 4, 6, 8}) EXPECT_EQ(h[i].kind, HeardPiece::Kind::Audio) << i << "\n" << t;
    for (size_t i : {1, 5, 7}) EXPECT_EQ(h[i].kind, HeardPiece::Kind::Silence) << i << "\n" << t;
    EXPECT_EQ(h[0].from, fixtures::first_sound(a.audio, 2)) << t;
    // The resume goes on where the pause held the sound. The writer holds
    // the stream in the server and writes on from where it stood; the null
    // sink, which had rendered ahead, takes back what it rendered at the
    // hold, and its monitor shows up to 10 ms left out or twice around it
    // (on the pipe sink the resume is exact to the frame).
    EXPECT_NEAR(static_cast<long>(h[2].from), static_cast<long>(h[0].end()),
                static_cast<long>(rate_) * 15 / 1000)
        << t;
    // The steps as on a healthy machine: what was queued plays out, then the
    // reader's new position follows.
    const long step = rate_;
    const long tolerance = static_cast<long>(period()) + (road_ == Road::MPEG ? 1152 : 0);
    EXPECT_NEAR(static_cast<long>(h[3].from) - static_cast<long>(h[2].end()), -step, tolerance) << t;
    EXPECT_NEAR(static_cast<long>(h[4].from) - static_cast<long>(h[3].end()), step, tolerance) << t;
    // The Intro: the cart's first 5 s. The Outro: its last 5 s, to its end.
    const auto five = static_cast<size_t>(5 * rate_);
    EXPECT_EQ(h[6].from, fixtures::first_sound(a.audio, 2)) << t;
    EXPECT_NEAR(static_cast<double>(h[6].end()), static_cast<double>(five), static_cast<double>(buffer()))
        << t;
    EXPECT_NEAR(static_cast<double>(h[8].from), static_cast<double>(a.frames() - five),
                road_ == Road::MPEG ? 1152 : 0)
        << t;
    EXPECT_EQ(h[8].end(), a.frames()) << t;
}

INSTANTIATE_TEST_SUITE_P(Machines, StoppedProcess,
                         ::testing::Values(StopAt{Road::PCM, -1}, StopAt{Road::PCM, 0},
                                           StopAt{Road::PCM, 750}, StopAt{Road::MPEG, 0},
                                           StopAt{Road::MPEG, 750}),
                         [](const auto& info) {
                             const StopAt& s = info.param;
                             return std::string(road_name(s.road)) +
                                    (s.after_ms < 0 ? "Healthy"
                                                    : "StoppedAt" + std::to_string(s.after_ms) + "ms");
                         });

}  // namespace
}  // namespace quelmo::realtime
