// The ALSA backend on PulseAudio's null sink, the "Dummy Output" PulseAudio
// loads on a machine without a sound card. While no stream plays, that sink
// renders ahead in blocks of up to 2 s, and a stream that comes after another
// one ended is played only at its next render: its position stands still for
// up to 2 s after its start, then it plays as usual. A second sound played
// so (an Outro pressed after an Intro that played to its end) must be heard
// whole: such a stream is neither started afresh, which loses what its PCM
// held, nor taken for gone, which fails the writes after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/waveout.h"
#include "platform/waveout_alsa.h"
#include "tests/support/heard_audio.h"
#include "tests/support/process_stop.h"
#include "tests/support/pcm_format.h"
#include "tests/support/sound_server.h"

using namespace quelmo::platform;
namespace fx = quelmo::fixtures;
using fx::HeardPiece;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRate = 48000;

// The buffers come back here, on the writer's thread; the test's thread
// takes them.
struct Returns {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<mm::WAVEHDR*> back;
    static void callback(uint32_t, uint32_t msg, void* instance, mm::WAVEHDR* hdr) {
        auto* self = static_cast<Returns*>(instance);
        if (msg != mm::MM_WOM_DONE) return;
        {
            std::lock_guard lock(self->mutex);
            self->back.push_back(hdr);
        }
        self->changed.notify_one();
    }
    mm::WAVEHDR* take(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, limit, [&] { return !back.empty(); })) return nullptr;
        mm::WAVEHDR* h = back.front();
        back.pop_front();
        return h;
    }
};

struct Playback {
    std::vector<std::string> failures;  // each call that failed, and buffers not back
    size_t written = 0;
    size_t back = 0;
    Clock::duration first_back{};  // from the open to the first buffer back
};

using fx::stop_process;

// A stop of the process while a sound plays: `after` its open, for `length`.
struct Stop {
    std::chrono::milliseconds after{0}, length{0};
};

// Plays `audio` (stereo) as the player does: ten buffers of 512 frames queued,
// each loaded with the next frames and written again as it comes back,
// no_more() behind the last; once every buffer is back, a drain, then the
// stop's pause and reset, and the close.
Playback play(WaveOutBackend& backend, const std::vector<int16_t>& audio, Stop stop = {}) {
    constexpr size_t kBuffers = 10, kFrames = 512;
    Playback r;
    auto ok = [&](const char* call, mm::MMRESULT code) {
        if (code) r.failures.push_back(std::string(call) + " failed: " + std::to_string(code));
        return code == 0;
    };
    Returns returns;
    std::unique_ptr<WaveOutDevice> dev;
    const mm::WAVEFORMATEX format = fx::pcm_format(16, 2, kRate);
    const auto opened = Clock::now();
    if (!ok("open", backend.open(kWaveMapperId, &format, 0, &Returns::callback, &returns, &dev))) return r;
    std::thread stopper;
    if (stop.length.count() > 0) {
        stopper = std::thread([&] {
            std::this_thread::sleep_until(opened + stop.after);
            stop_process(static_cast<unsigned>(stop.length.count()));
        });
    }
    std::vector<std::vector<int16_t>> memory(kBuffers, std::vector<int16_t>(kFrames * 2));
    std::vector<mm::WAVEHDR> hdrs(kBuffers);
    const size_t total = audio.size() / 2;
    size_t next = 0;  // the first frame not loaded
    auto load = [&](size_t i) {
        if (next == total) return;
        const size_t n = std::min(kFrames, total - next);
        std::memcpy(memory[i].data(), audio.data() + next * 2, n * 4);
        hdrs[i].dwBufferLength = static_cast<uint32_t>(n * 4);
        next += n;
        if (!ok("write", dev->write(&hdrs[i]))) {
            next = total;  // the player stops loading at a failure
            return;
        }
        ++r.written;
        if (next == total) dev->no_more();
    };
    for (size_t i = 0; i < kBuffers; ++i) {
        hdrs[i].lpData = reinterpret_cast<char*>(memory[i].data());
        hdrs[i].dwBufferLength = static_cast<uint32_t>(kFrames * 4);
        if (!ok("prepare", dev->prepare(&hdrs[i]))) break;
        load(i);
    }
    while (r.back < r.written) {
        // A stream that stands still until the sink's next render: 2 s at most.
        mm::WAVEHDR* h = returns.take(std::chrono::seconds(5));
        if (!h) {
            r.failures.push_back(std::to_string(r.written - r.back) + " buffer(s) not back within 5 s");
            break;
        }
        if (r.back++ == 0) r.first_back = Clock::now() - opened;
        load(static_cast<size_t>(h - hdrs.data()));
    }
    if (stopper.joinable()) stopper.join();
    ok("drain", dev->drain());
    ok("pause", dev->pause());
    ok("reset", dev->reset());
    for (auto& h : hdrs) ok("unprepare", dev->unprepare(&h));
    ok("close", dev->close());
    return r;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// As an Intro played to its end and then an Outro: the first sound starts
// shortly before the idle sink's next render (the recorder starts at one, and
// they come 2 s apart), so it stands still for less than 0.5 s; the second is
// opened 150 ms after the first one's close, when the sink has just rendered
// ahead again, and stands still for about 1.7 s (measured: 1.6 to 1.75 s).
// A writer that starts such a stream afresh after 500 ms loses what its PCM
// held, 0.11 s of its start, each time; one that takes it for gone after 1 s
// fails the next write. The monitor recorded both sounds from their first
// frame to their last in 50 of 50 runs. Should the first sound start after
// the sink's next render (a busy machine), it stands still as long as the
// second: the test then asks the same of both.
void PrintTo(const Stop& s, std::ostream* os) {
    *os << s.length.count() << " ms stopped " << s.after.count() << " ms after the open";
}

// Each sound is played with the process stopped `stop` into it.
class AlsaOnPulseAudiosNullSink : public ::testing::TestWithParam<Stop> {};

TEST_P(AlsaOnPulseAudiosNullSink, EachOfTwoSoundsStartedLateIsHeardWhole) {
    const fx::SoundServerKind kind = fx::sound_server_from_environment();
    if (kind != fx::SoundServerKind::PulseAudio)
        GTEST_SKIP() << "a null sink that renders ahead while no stream plays is PulseAudio's; "
                     << fx::sound_server_name(kind) << " has none (this test runs on pulseaudio only)";
    fx::SoundServer server(kRate);
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string why = server.make_null_sink_default();
    ASSERT_TRUE(why.empty()) << why;
    server.route_alsa_default();
    const auto backend = make_alsa_backend();
    const std::vector<std::vector<int16_t>> sounds = {fx::noise_pcm(kRate, 2, 31),
                                                      fx::noise_pcm(kRate, 2, 32)};
    const size_t frames = sounds[0].size() / 2;

    fx::SoundRecorder rec(server, fx::SoundTap::NullSinkMonitor);
    const auto recording_from = Clock::now();
    ASSERT_TRUE(rec.ok()) << rec.error();
    std::this_thread::sleep_until(recording_from + std::chrono::milliseconds(1600));
    const AlsaCounters before = alsa_counters();
    const Playback first = play(*backend, sounds[0], GetParam());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const Playback second = play(*backend, sounds[1], GetParam());
    const auto quiet_end = Clock::now() + std::chrono::seconds(3);
    while (rec.trailing_silence() <= static_cast<size_t>(kRate / 5) && Clock::now() < quiet_end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::vector<int16_t> recording = rec.stop();

    for (const Playback* p : {&first, &second}) {
        const char* which = p == &first ? "first sound: " : "second sound: ";
        for (const auto& f : p->failures) ADD_FAILURE() << which << f;
        EXPECT_EQ(p->written, (frames + 511) / 512) << which << "every buffer written";
        EXPECT_EQ(p->back, p->written) << which << "every buffer back";
    }
    // As in the pipe sink's tests, a starved server's short gaps are let pass
    // where the writer's counters show it kept the stream fed.
    const AlsaCounters now = alsa_counters();
    const fx::WriterRun run{now.silence_between_frames - before.silence_between_frames,
                            now.underruns - before.underruns};
    // A stream that ran dry while the process stood still is prepared
    // afresh, a new stream that the sink plays only at its next render: up
    // to 2 s of silence, with nothing lost or heard twice around it.
    const bool stopped = GetParam().length.count() > 0;
    const auto located = fx::locate_heard(recording, sounds, 2);
    const auto heard = fx::bridge_gaps(fx::heard_between(located), stopped ? kRate * 5 / 2 : kRate / 5);
    if (!stopped) {
        const std::string gaps =
            fx::gaps_judged(fx::left_out_gaps(located, heard), run, {3, kRate / 5, kRate / 4}, kRate);
        EXPECT_TRUE(gaps.empty()) << gaps;
    }
    const std::string text = fx::describe(located, kRate);
    std::fprintf(stderr, "first buffer back %.0f and %.0f ms after the open\n%s", ms(first.first_back),
                 ms(second.first_back), text.c_str());
    ASSERT_EQ(heard.size(), 3u) << text;
    // Whole: to its last frame, and from its first, less a margin for what
    // the monitor may miss at a stream's start (none measured) that is half
    // of what a fresh start loses.
    const size_t margin = kRate / 20;
    for (int ref : {0, 1}) {
        const HeardPiece& h = heard[static_cast<size_t>(ref) * 2];
        EXPECT_EQ(h.kind, HeardPiece::Kind::Audio) << text;
        EXPECT_EQ(h.ref, ref) << text;
        EXPECT_LE(h.from, margin) << "sound " << ref << " lost its start\n" << text;
        EXPECT_EQ(h.end(), frames) << text;
    }
    // The sink did start the second sound late, by more than a second after
    // the 150 ms between: else this test shows nothing of a late start.
    EXPECT_EQ(heard[1].kind, HeardPiece::Kind::Silence) << text;
    EXPECT_GT(heard[1].frames, static_cast<size_t>(kRate)) << text;
}

// Untouched; and with the whole process stopped for 250 ms (longer than the
// PCM holds) as the sink's render comes that plays the second sound at last
// (a busy machine): the sink plays what the PCM held and the stream runs
// dry, its status still where the writer last read it. Nothing may be heard
// twice, and the healthy sink is not taken for gone.
INSTANTIATE_TEST_SUITE_P(Machines, AlsaOnPulseAudiosNullSink,
                         ::testing::Values(Stop{}, Stop{std::chrono::milliseconds(1500),
                                                        std::chrono::milliseconds(250)}),
                         [](const ::testing::TestParamInfo<Stop>& info) {
                             return info.param.length.count() > 0 ? std::string("StoppedAsTheSinkRenders")
                                                                  : std::string("Idle");
                         });

}  // namespace
