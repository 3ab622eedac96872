// apt-X decoding of a 5-minute stereo cart at 32000 Hz (256 kbit/s, 9.6 MB of
// apt-X data), side by side in one run:
// - the playback road's buffer loads: the cart started by CartPlayback, then
//   its buffer-load handler called for every 2048-byte buffer, as the wave
//   output calls it, until it says no more follow;
// - the whole road: the cart played to its stop into an instant capture sink
//   (the wave output's refills, its callback thread and the handler);
// - openaptxdec (Debian's openaptx-utils) decoding the same stream from a file
//   to /dev/null.
// Goal: the buffer loads at most 1.3 times openaptxdec.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/aptx_codec.h"
#include "app/playback.h"
#include "app/player_state.h"
#include "bench/player_rig.h"
#include "platform/waveout_capture.h"
#include "tests/support/aptx_fixtures.h"
#include "tests/support/cart_fixtures.h"

extern char** environ;

namespace {

using namespace quelmo;

// At 256 kbit/s, 300 s gives 9,600,000 bytes of apt-X data.
constexpr double kSeconds = 300.0;
constexpr const char* kOpenAptxDec = "/usr/bin/openaptxdec";

struct Stream {
    // folder is declared first so it already exists when cart and raw are built from it.
    quelmo::fixtures::TempFolder folder;
    std::string cart = folder.file("5555.daf");
    std::string raw = folder.file("5555.aptx");
    std::size_t bytes = 0;

    Stream() {
        const std::vector<uint8_t> data = ::fixtures::make_aptx_tone(32000, 2, kSeconds, 997.0);
        bytes = data.size();
        quelmo::fixtures::CartSpec s;
        s.format = quelmo::fixtures::format_byte(CartAudioCode::AptX, true);
        s.rate_code = 2;
        // 9,600,000 bytes / 256 gives 37,500 blocks. Any remainder under 256 bytes is dropped from
        // the length.
        s.length_blocks = int32_t(data.size() / 256);
        s.audio = data;
        quelmo::fixtures::write_cart_file(cart, s);
        // The same bytes go into the cart and the raw file, so both decoders get the same stream.
        quelmo::fixtures::write_file(raw, data);
    }
};

// Points at the stream only while main runs the benchmarks; it is null before and after.
Stream* g_stream = nullptr;
std::map<std::string, double> g_best;
std::vector<double> g_loadRatios;

void note(const std::string& what, double seconds) {
    auto it = g_best.find(what);
    // Keeps the smallest time seen for each measure.
    if (it == g_best.end() || seconds < it->second) g_best[what] = seconds;
}

struct Player {
    std::shared_ptr<platform::CaptureSink> sink;
    platform::ScopedWaveOutBackend backend;
    PlayerState state;
    bench_rig::NullDisplay display;
    AptxCodec codec;
    std::unique_ptr<CartPlayback> player;

    explicit Player(platform::CaptureCompletion mode)
        : sink(std::make_shared<platform::CaptureSink>(mode)), backend(sink) {
        sink->set_recording(false);
        // The load result is kept in the state; each benchmark skips with an error when it is
        // false.
        state.AptxLoaded = LoadAptxLibrary(codec);
        player = std::make_unique<CartPlayback>(state, display);
        player->setAptxCodec(codec);
    }
    bool stopped(int before) {
        // Done only when a stop newer than `before` has been handled and the wave output reports
        // closed.
        return bench_rig::pump_until(
            [&] { return player->stopsHandled() > before && (player->WaveOut().State() & mm::wosClose); });
    }
};

// The road's buffer loads; returns the PCM bytes decoded, or -1.
long long roadBufferLoads(Player& p) {
    // Taken before the play, so stopped() can tell this play's stop from earlier ones.
    const int stops = p.player->stopsHandled();
    p.player->PlayCart(QString::fromStdString(g_stream->cart));
    if (!p.player->aptxRoadActive()) return -1;
    // 30 × 2048 = 61,440 bytes.
    long long bytes = 30 * 2048;  // the buffers the start loaded
    std::vector<char> data(2048);
    mm::TMMWaveHdr hdr{};
    hdr.WaveHdr.lpData = data.data();
    hdr.WaveHdr.dwBufferLength = 2048;
    bool more = true;
    while (more) {
        // Cleared before each load, so a load that writes nothing adds zero.
        hdr.WaveHdr.dwBytesRecorded = 0;
        // The handler clears `more` once no further buffer follows, which ends the loop.
        p.player->WaveOutBufferLoad(&hdr, more);
        bytes += hdr.WaveHdr.dwBytesRecorded;
        benchmark::DoNotOptimize(data.data());
    }
    p.player->StopButtonClick();
    if (!p.stopped(stops)) return -1;
    return bytes;
}

// openaptxdec < raw > /dev/null; false when it cannot run or fails.
bool openaptxdec(std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from the raw file and standard output goes to /dev/null. The caller's
    // timer also covers the process start.
    posix_spawn_file_actions_addopen(&actions, 0, g_stream->raw.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(kOpenAptxDec), nullptr};
    pid_t pid = 0;
    const int r = posix_spawn(&pid, kOpenAptxDec, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        error = std::string(kOpenAptxDec) + " cannot be run (openaptx-utils missing?)";
        return false;
    }
    int status = 0;
    // Only a normal exit with status 0 counts as success.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "openaptxdec failed on the stream";
        return false;
    }
    return true;
}

void BM_AptxDecodeSideBySide(benchmark::State& state) {
    Player p(platform::CaptureCompletion::Manual);
    if (!p.state.AptxLoaded) {
        state.SkipWithError("the apt-X codec library did not load");
        return;
    }
    long long pcm = 0;
    // Each round runs openaptxdec and then the road back to back, so both meet the same machine
    // state. The per-round ratio goes to g_loadRatios.
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        std::string error;
        if (!openaptxdec(error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        const double oracle = t.nsecsElapsed() / 1e9;
        note("openaptxdec", oracle);

        t.start();
        pcm = roadBufferLoads(p);
        const double road = t.nsecsElapsed() / 1e9;
        if (pcm < 0) {
            state.SkipWithError("the road did not play the cart");
            return;
        }
        note("road buffer loads", road);
        g_loadRatios.push_back(road / oracle);
    }
    // pcm holds the last round's count, reported in MiB.
    state.counters["pcm_MB"] = double(pcm) / (1 << 20);
}

void BM_AptxWholeRoadIntoInstantSink(benchmark::State& state) {
    Player p(platform::CaptureCompletion::Instant);
    if (!p.state.AptxLoaded) {
        state.SkipWithError("the apt-X codec library did not load");
        return;
    }
    for (auto _ : state) {
        // Read before the play, so the counter shows only this round's bytes.
        const uint64_t before = p.sink->written_bytes();
        QElapsedTimer t;
        t.start();
        const int stops = p.player->stopsHandled();
        p.player->PlayCart(QString::fromStdString(g_stream->cart));
        if (!p.stopped(stops)) {
            state.SkipWithError("the cart did not play to its end");
            return;
        }
        note("whole road, instant sink", t.nsecsElapsed() / 1e9);
        state.counters["pcm_MB"] = double(p.sink->written_bytes() - before) / (1 << 20);
    }
}

}  // namespace

BENCHMARK(BM_AptxDecodeSideBySide)->Iterations(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AptxWholeRoadIntoInstantSink)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The offscreen platform is used unless the environment already names one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    {
        // The stream lives only in this block, so its folder is gone before the summary is
        // printed.
        Stream stream;
        g_stream = &stream;
        std::printf("apt-X stream: %.1f s stereo 32000 Hz, %zu bytes\n", kSeconds, stream.bytes);
        benchmark::RunSpecifiedBenchmarks();
        g_stream = nullptr;
    }
    std::printf("\nBest of each measure (seconds):\n");
    for (const auto& [what, v] : g_best) std::printf("  %-30s %8.4f\n", what.c_str(), v);
    const auto ratio = [](const char* a, const char* b) {
        // A ratio is printed only when both measures were noted and the divisor is above zero.
        if (g_best.count(a) && g_best.count(b) && g_best[b] > 0)
            std::printf("  %s / %s = %.2f\n", a, b, g_best[a] / g_best[b]);
    };
    ratio("road buffer loads", "openaptxdec");
    ratio("whole road, instant sink", "openaptxdec");
    if (!g_loadRatios.empty()) {
        std::sort(g_loadRatios.begin(), g_loadRatios.end());
        std::printf("  road buffer loads / openaptxdec, median of %zu rounds side by side = %.2f\n",
                    g_loadRatios.size(), g_loadRatios[g_loadRatios.size() / 2]);
    }
    benchmark::Shutdown();
    return 0;
}
