// The ALSA backend on a real, clock-paced sound server: ALSA's "default"
// routed to a private server (PulseAudio, or PipeWire through pipewire-pulse
// or its own ALSA plugin) with a clocked pipe sink, whose output is recorded
// and compared with what was written, sample for sample.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/waveout.h"
#include "platform/waveout_alsa.h"
#include "tests/support/heard_audio.h"
#include "tests/support/pcm_format.h"
#include "tests/support/sound_server.h"

using namespace quelmo::platform;
using quelmo::fixtures::HeardPiece;

namespace {

constexpr int kRate = 48000;

struct Done {
    std::mutex mutex;
    std::vector<mm::WAVEHDR*> hdrs;
    static void callback(uint32_t, uint32_t msg, void* instance, mm::WAVEHDR* hdr) {
        auto* self = static_cast<Done*>(instance);
        std::lock_guard lock(self->mutex);
        if (msg == mm::MM_WOM_DONE) self->hdrs.push_back(hdr);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return hdrs.size();
    }
};

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

mm::WAVEFORMATEX stereo16() {
    return quelmo::fixtures::pcm_format(16, 2, kRate);
}

struct AlsaPulse : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        server.route_alsa_default();
        backend = make_alsa_backend();
        ASSERT_EQ(backend->device_count(), 1u);
        const auto f = stereo16();
        ASSERT_EQ(backend->open(kWaveMapperId, &f, 0, &Done::callback, &done, &dev), 0u);
    }
    void TearDown() override {
        if (dev) {
            dev->reset();
            dev->close();
        }
    }

    // Headers of `frames` frames each over consecutive noise.
    void make_headers(size_t count, size_t frames) {
        audio = quelmo::fixtures::noise_pcm(count * frames, 2, 7);
        hdrs.assign(count, mm::WAVEHDR{});
        for (size_t i = 0; i < count; ++i) {
            hdrs[i].lpData = reinterpret_cast<char*>(audio.data() + i * frames * 2);
            hdrs[i].dwBufferLength = static_cast<uint32_t>(frames * 4);
            ASSERT_EQ(dev->prepare(&hdrs[i]), 0u);
        }
    }

    // Starts recording what the sink renders, and counting what the writer
    // does from here on.
    quelmo::fixtures::SoundRecorder& record() {
        writer_before = alsa_counters();
        recorder = std::make_unique<quelmo::fixtures::SoundRecorder>(server);
        return *recorder;
    }
    // Writes every header, then tells the device that nothing follows, as the
    // engine does after its last buffer.
    void write_all() {
        for (auto& h : hdrs) ASSERT_EQ(dev->write(&h), 0u);
        dev->no_more();
    }

    // What was heard, with the gaps of a starved server bridged: on a loaded
    // machine the server may run dry for a moment (measured: 50 and 131 ms
    // with every core busy, at the stream's start) and the stream then plays
    // on from the very next frame. Such a gap never repeats or skips audio.
    // It is let pass only where the writer's counters show that it fed no
    // silence between buffers and had no underrun in the run (then the server
    // starved, not the writer), and only a few short ones in all, well under
    // the pause of these tests (0.5 s), each of them shown.
    std::vector<HeardPiece> heard_of(const std::vector<int16_t>& recording) {
        namespace fx = quelmo::fixtures;
        const AlsaCounters now = alsa_counters();
        const fx::WriterRun run{now.silence_between_frames - writer_before.silence_between_frames,
                                now.underruns - writer_before.underruns};
        const auto located = fx::locate_heard(recording, {audio}, 2);
        auto h = fx::bridge_gaps(fx::heard_between(located), kRate / 5);
        const auto gaps = fx::left_out_gaps(located, h);
        if (!gaps.empty())
            std::fprintf(stderr,
                         "%zu gap(s) bridged (the writer fed %llu frames of silence between buffers, %llu "
                         "underrun(s)):\n%s",
                         gaps.size(), static_cast<unsigned long long>(run.silence_between),
                         static_cast<unsigned long long>(run.underruns), fx::describe(gaps, kRate).c_str());
        const std::string why = fx::gaps_judged(gaps, run, {3, kRate / 5, kRate / 4}, kRate);
        EXPECT_TRUE(why.empty()) << why << fx::describe(located, kRate);
        return h;
    }

    quelmo::fixtures::SoundServer server{kRate};
    std::unique_ptr<quelmo::fixtures::SoundRecorder> recorder;  // before the server goes
    AlsaCounters writer_before;
    std::shared_ptr<WaveOutBackend> backend;
    Done done;
    std::unique_ptr<WaveOutDevice> dev;
    std::vector<int16_t> audio;
    std::vector<mm::WAVEHDR> hdrs;
};

TEST_F(AlsaPulse, PausedMidStreamGoesOnWhereItStoppedAfterTheRestart) {
    make_headers(40, 1200);  // 1 s
    quelmo::fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    ASSERT_NO_FATAL_FAILURE(write_all());
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(dev->pause(), 0u);
    // The stream is held once the pause has outlasted a brief hold (the
    // player's hold for a seek, which never reaches the server).
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const size_t done_at_pause = done.count();
    uint32_t pos_at_pause = 0;
    ASSERT_EQ(dev->get_position(&pos_at_pause), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Nothing is reported, nor does the position move, while paused.
    EXPECT_EQ(done.count(), done_at_pause);
    uint32_t pos = 0;
    ASSERT_EQ(dev->get_position(&pos), 0u);
    EXPECT_EQ(pos, pos_at_pause);
    ASSERT_EQ(dev->restart(), 0u);
    ASSERT_TRUE(wait_for([&] { return done.count() == hdrs.size(); }, std::chrono::seconds(5)))
        << done.count() << " of " << hdrs.size() << " done after the restart";
    ASSERT_TRUE(wait_for([&] { return rec.trailing_silence() > 4800; }, std::chrono::seconds(3)));
    const auto heard = heard_of(rec.stop());
    const std::string text = quelmo::fixtures::describe(heard, kRate);
    ASSERT_EQ(heard.size(), 3u) << text;
    EXPECT_EQ(heard[0].kind, HeardPiece::Kind::Audio) << text;
    EXPECT_EQ(heard[1].kind, HeardPiece::Kind::Silence) << text;
    EXPECT_EQ(heard[2].kind, HeardPiece::Kind::Audio) << text;
    EXPECT_EQ(heard[0].from, 0u) << text;
    EXPECT_EQ(heard[2].end(), audio.size() / 2) << text;
    // The restart goes on from the first frame not heard: nothing is
    // repeated, nothing skipped.
    EXPECT_EQ(heard[2].from, heard[0].end()) << text;
    // The 600 ms paused, less the brief hold's 30 ms in which it still played.
    EXPECT_NEAR(static_cast<double>(heard[1].frames), 0.57 * kRate, 0.1 * kRate) << text;
    ASSERT_EQ(dev->get_position(&pos), 0u);
    EXPECT_EQ(pos, audio.size() / 2);
}

TEST_F(AlsaPulse, BuffersComeBackInOrderAsTheyArePlayed) {
    make_headers(30, 800);
    quelmo::fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(write_all());
    ASSERT_TRUE(wait_for([&] { return done.count() == hdrs.size(); }, std::chrono::seconds(5)));
    // 0.5 s of audio takes about that long on a paced device.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    for (size_t i = 0; i < hdrs.size(); ++i) EXPECT_EQ(done.hdrs[i], &hdrs[i]);
    ASSERT_TRUE(wait_for([&] { return rec.trailing_silence() > 4800; }, std::chrono::seconds(3)));
    const auto heard = heard_of(rec.stop());
    const std::string text = quelmo::fixtures::describe(heard, kRate);
    ASSERT_EQ(heard.size(), 1u) << text;
    EXPECT_EQ(heard[0].from, 0u) << text;
    EXPECT_EQ(heard[0].end(), audio.size() / 2) << text;
}

// The end of a playback: once the last buffer is back, a drain lets the
// server play what it still holds, and the reset and close that follow at
// once cut nothing.
TEST_F(AlsaPulse, DrainedAtTheEndTheLastFrameIsHeardThoughTheStreamIsClosedAtOnce) {
    make_headers(20, 1200);
    quelmo::fixtures::SoundRecorder& rec = record();
    ASSERT_TRUE(rec.ok()) << rec.error();
    ASSERT_NO_FATAL_FAILURE(write_all());
    ASSERT_TRUE(wait_for([&] { return done.count() == hdrs.size(); }, std::chrono::seconds(5)));
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(dev->drain(), 0u);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_EQ(dev->pause(), 0u);
    ASSERT_EQ(dev->reset(), 0u);
    ASSERT_EQ(dev->close(), 0u);
    dev.reset();
    // Bounded by what the stream holds (200 ms) and a margin.
    EXPECT_LT(took, std::chrono::milliseconds(400));
    EXPECT_EQ(quelmo::platform::alsa_counters().drain_timeouts, 0u);
    ASSERT_TRUE(wait_for([&] { return rec.trailing_silence() > 4800; }, std::chrono::seconds(3)));
    const auto heard = heard_of(rec.stop());
    const std::string text = quelmo::fixtures::describe(heard, kRate);
    ASSERT_EQ(heard.size(), 1u) << text;
    EXPECT_EQ(heard[0].from, 0u) << text;
    EXPECT_EQ(heard[0].end(), audio.size() / 2) << text;
}

TEST_F(AlsaPulse, ResetMidStreamReturnsEveryBufferAndTheDeviceGoesOn) {
    make_headers(40, 1200);
    for (auto& h : hdrs) ASSERT_EQ(dev->write(&h), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(dev->reset(), 0u);
    EXPECT_EQ(done.count(), hdrs.size());
    uint32_t pos = 1;
    ASSERT_EQ(dev->get_position(&pos), 0u);
    EXPECT_EQ(pos, 0u);
    // The same device plays again after the reset.
    std::vector<int16_t> more = quelmo::fixtures::noise_pcm(9600, 2, 9);
    mm::WAVEHDR h{};
    h.lpData = reinterpret_cast<char*>(more.data());
    h.dwBufferLength = static_cast<uint32_t>(more.size() * 2);
    ASSERT_EQ(dev->prepare(&h), 0u);
    ASSERT_EQ(dev->write(&h), 0u);
    ASSERT_TRUE(wait_for([&] { return done.count() == hdrs.size() + 1; }, std::chrono::seconds(3)));
    // Done once the server has taken it; the position counts what it played,
    // which follows within the server's latency.
    EXPECT_TRUE(
        wait_for([&] { return dev->get_position(&pos) == 0 && pos == 9600u; }, std::chrono::seconds(1)))
        << pos;
}

}  // namespace
