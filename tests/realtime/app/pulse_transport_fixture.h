// The main window playing through ALSA's "default" routed to a private sound
// server (the one QUELMO_TEST_SOUND_SERVER names: PulseAudio, or PipeWire
// through pipewire-pulse or its own ALSA plugin), with what its clocked pipe
// sink rendered recorded and compared with the carts' decoded audio. On
// PulseAudio the default sink can be a null sink instead, recorded from its
// monitor.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/playback_controls.h"
#include "app/widgets/led_label.h"
#include "app/widgets/level_bar.h"
#include "app/widgets/speed_button.h"
#include "codecs/aptx/aptx100.h"
#include "codecs/mpeg/mmmpeg32.h"
#include "platform/waveout.h"
#include "platform/waveout_alsa.h"
#include "tests/app/app_fixture.h"
#include "tests/support/aptx_fixtures.h"
#include "tests/support/heard_audio.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/reference_audio.h"
#include "tests/support/road_carts.h"
#include "tests/support/sound_server.h"

namespace quelmo::realtime {

using fixtures::HeardPiece;

using Road = fixtures::CartRoad;
using fixtures::road_rate;

inline const char* road_name(Road r) {
    return r == Road::PCM ? "Pcm" : r == Road::MPEG ? "Mpeg" : "Aptx";
}

// A cart written to the cart folder and the audio the device should play for it.
struct TestCart {
    std::string name;
    std::vector<int16_t> audio;  // stereo, at the road's rate
    std::vector<uint8_t> coded;  // apt-X: the cart's audio data
    size_t frames() const { return audio.size() / 2; }
};

struct PulseTransport : testing::AppFixture {
    // Starts the server at the road's rate, routes ALSA to it and opens the
    // window; with the null sink's monitor as the tap, makes a null sink the
    // server's default first (PulseAudio only).
    void start(Road road, fixtures::SoundTap tap = fixtures::SoundTap::PipeSink) {
        road_ = road;
        rate_ = road_rate(road);
        tap_ = tap;
        server_ = std::make_unique<fixtures::SoundServer>(rate_);
        ASSERT_TRUE(server_->ok()) << server_->error();
        if (tap == fixtures::SoundTap::NullSinkMonitor) {
            const std::string why = server_->make_null_sink_default();
            ASSERT_TRUE(why.empty()) << why;
        }
        server_->route_alsa_default();
        backend_ = std::make_unique<platform::ScopedWaveOutBackend>(platform::make_alsa_backend());
        useCartFolder();
        // The codec libraries beside the program, as the program is installed.
        const std::string built = std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
        for (const char* lib : {APTX_LIBRARY_NAME, MMMPEG_LIBRARY_NAME})
            std::filesystem::create_symlink(built + lib, program.file(lib));
    }
    void open_window() {
        w_ = open();
        w_->state().OutroText = QStringLiteral("5");
        ASSERT_TRUE(w_->state().AptxLoaded);
    }
    void TearDown() override {
        if (w_) {
            click_if_enabled(p().StopButton);
            run_until([&] { return stopped(); }, 3000);
        }
        w_.reset();
        backend_.reset();
    }

    // A cart of `seconds` of noise on this road.
    TestCart make_cart(const std::string& name, double seconds, uint32_t seed) {
        fixtures::RoadCart r =
            fixtures::noise_road_cart(road_, name, seconds, seed, carts.file(name + ".mp2"));
        TestCart c;
        c.name = name;
        c.audio = std::move(r.audio);
        c.coded = std::move(r.coded);
        writeCart(name + ".daf", r.spec);
        return c;
    }

    PlaybackControls& p() { return *w_->playback(); }
    mm::TMMWaveOut& wave_out() { return p().player().WaveOut(); }
    bool stopped() { return (wave_out().State() & mm::wosClose) != 0; }
    bool paused() { return (wave_out().State() & mm::wosPause) != 0; }

    void select(const TestCart& c) {
        w_->state().CurrentCartPath = cartPath(c.name + ".daf");
        p().MMHiTimer2Timer();
    }
    // Presses a button as the user would: only when the last button tick let it on.
    bool click_if_enabled(SpeedButton* b) {
        if (!b->isEnabled()) return false;
        b->click();
        return true;
    }
    void click(SpeedButton* b) {
        p().MMHiTimer2Timer();
        ASSERT_TRUE(b->isEnabled()) << b->objectName().toStdString();
        b->click();
    }

    void run_for(int ms) {
        run_until([] { return false; }, ms);
    }
    bool run_until(const std::function<bool()>& pred, int ms) { return quelmo::testing::runEventsUntil(pred, ms); }
    // Waits until the playback ends by itself (bounded) and the sink has gone quiet.
    bool plays_to_end(fixtures::SoundRecorder& rec, int ms) {
        return run_until([&] { return stopped(); }, ms) &&
               run_until([&] { return rec.trailing_silence() > static_cast<size_t>(rate_ / 5); }, 2000);
    }

    // Starts recording what the sink renders, and counting what the writer
    // does from here on.
    fixtures::SoundRecorder& record() {
        writer_before_ = platform::alsa_counters();
        recorder_ = std::make_unique<fixtures::SoundRecorder>(*server_, tap_);
        return *recorder_;
    }
    // What the writer did since record().
    fixtures::WriterRun writer_run() const {
        const platform::AlsaCounters now = platform::alsa_counters();
        return {now.silence_between_frames - writer_before_.silence_between_frames,
                now.underruns - writer_before_.underruns};
    }

    // What was heard, with the gaps of a starved server bridged: on a loaded
    // machine the server may run dry for a moment and the stream then plays
    // on from the very next frame (measured: gaps of 10 to 131 ms with every
    // core busy, one of 641 ms with twice as many busy loops as cores), also
    // while a decoder settles after a jump. Such a gap never repeats or skips
    // audio. It is let pass only where the writer's counters show that it
    // fed no silence between buffers and had no underrun in the run (then the
    // server starved, not the player), and only a few short ones in all, well
    // under the one gap of the tests' own after which the audio goes on (the
    // pause, 1 s), each of them shown. A decoder settles only where
    // `settling` lets it: after the jumps the test made.
    std::vector<HeardPiece> heard(fixtures::SoundRecorder& rec, const std::vector<const TestCart*>& cs,
                                  const fixtures::Settling& settling = {}) {
        std::vector<std::vector<int16_t>> refs;
        for (const auto* c : cs) refs.push_back(c->audio);
        return heard_of(rec, refs, settling);
    }
    std::vector<HeardPiece> heard_of(fixtures::SoundRecorder& rec,
                                     const std::vector<std::vector<int16_t>>& refs,
                                     const fixtures::Settling& settling = {}) {
        const std::vector<int16_t> recording = rec.stop();
        const fixtures::WriterRun run = writer_run();
        const auto located = fixtures::locate_heard(recording, refs, 2);
        const auto between = settling.jumps ? fixtures::heard_between(located, recording, refs, 2, settling)
                                            : fixtures::heard_between(located);
        auto h = fixtures::bridge_gaps(between, static_cast<size_t>(rate_) * 3 / 10);
        const auto gaps = fixtures::left_out_gaps(located, h);
        // Shown with a failure: whether the writer, or the server, made it.
        std::fprintf(stderr, "the writer fed %llu frames of silence between buffers, %llu underrun(s)\n",
                     static_cast<unsigned long long>(run.silence_between),
                     static_cast<unsigned long long>(run.underruns));
        if (!gaps.empty())
            std::fprintf(stderr,
                         "%zu gap(s) bridged (the writer fed %llu frames of silence between buffers, %llu "
                         "underrun(s)):\n%s",
                         gaps.size(), static_cast<unsigned long long>(run.silence_between),
                         static_cast<unsigned long long>(run.underruns),
                         fixtures::describe(gaps, rate_).c_str());
        const auto r = static_cast<size_t>(rate_);
        const std::string why = fixtures::gaps_judged(gaps, run, {4, r * 3 / 10, r * 4 / 10}, rate_);
        EXPECT_TRUE(why.empty()) << why << fixtures::describe(located, rate_);
        return h;
    }
    std::string text(const std::vector<HeardPiece>& h) {
        std::string t = fixtures::describe(h, rate_);
        if (getenv("QUELMO_HEARD")) fprintf(stderr, "%s", t.c_str());
        return t;
    }

    // Frames of one device period, and of one output buffer (2048 bytes).
    size_t period() const { return static_cast<size_t>(rate_ / 100); }
    size_t buffer() const { return 512; }

    Road road_ = Road::PCM;
    int rate_ = 48000;
    fixtures::SoundTap tap_ = fixtures::SoundTap::PipeSink;
    std::unique_ptr<fixtures::SoundServer> server_;
    std::unique_ptr<fixtures::SoundRecorder> recorder_;  // before server_ goes
    platform::AlsaCounters writer_before_;
    std::unique_ptr<platform::ScopedWaveOutBackend> backend_;
    std::unique_ptr<TZy2> w_;
};

}  // namespace quelmo::realtime
