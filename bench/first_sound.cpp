// Play to first sound: the time from PlayCart to the first buffer handed to
// the device, on each road (PCM through the wave file reader, MPEG through
// the MPEG reader, apt-X through the codec library), into the capture sink.
// Two starts: with the output stopped, and while another cart of the same
// road plays (PlayCart then stops it first, as a double click does).
// Goal: under 20 ms.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/aptx_codec.h"
#include "app/playback.h"
#include "app/player_state.h"
#include "app/reader_roads.h"
#include "bench/player_rig.h"
#include "platform/waveout_capture.h"
#include "tests/support/aptx_fixtures.h"
#include "tests/support/cart_fixtures.h"
#include "tests/support/mpeg_fixtures.h"

namespace {

using namespace quelmo;
namespace qf = quelmo::fixtures;

// Road values index kRoadNames and Carts::paths and are the first benchmark argument, so their
// order must match both.
enum Road { kPcm, kMpeg, kAptx };
const char* const kRoadNames[] = {"PCM", "MPEG", "apt-X"};

// Two carts per road of a minute each, so a start never meets the end.
struct Carts {
    qf::TempFolder folder;
    std::string paths[3][2];

    // Builds six cart files, two per road, whose tones differ: the first cart is 440 Hz and the
    // second 550 Hz. The file name carries road and index, so road kMpeg, cart 1 becomes
    // "1011.daf".
    Carts() {
        for (int road = kPcm; road <= kAptx; ++road) {
            for (int i = 0; i < 2; ++i) {
                qf::CartSpec s;
                if (road == kPcm) {
                    s.format = qf::format_byte(CartAudioCode::PCM, true);
                    // 48000 * 60 frames gives 60 s of stereo at 48 kHz.
                    s.audio = qf::pcm_tone_be(48000 * 60, 2, 48000, 440.0 + 110 * i);
                } else if (road == kMpeg) {
                    ::fixtures::Mp2Options o;
                    o.rate = 48000;
                    o.kbps = 256;
                    s.format = qf::format_byte(CartAudioCode::MPEG, true);
                    s.mpeg_rate_code = 12;
                    s.audio = ::fixtures::make_mp2_tone(o, 60.0, 440.0 + 110 * i);
                } else {
                    s.format = qf::format_byte(CartAudioCode::AptX, true);
                    s.rate_code = 2;
                    s.audio = ::fixtures::make_aptx_tone(32000, 2, 60.0, 440.0 + 110 * i);
                    // The length is counted in whole 256-byte blocks of the apt-X data, and any
                    // remainder is dropped.
                    s.length_blocks = int32_t(s.audio.size() / 256);
                }
                paths[road][i] = folder.file(std::to_string(1000 + road * 10 + i) + ".daf");
                qf::write_cart_file(paths[road][i], s);
            }
        }
    }
};

// Set only while RunSpecifiedBenchmarks runs in main. BM_FirstSound reads it for the cart paths.
Carts* g_carts = nullptr;
// A key is made only by push_back, so each vector the report reads holds at least one value.
std::map<std::string, std::vector<double>> g_ms;  // milliseconds of every start, by measure

struct Rig {
    // Members are initialised in declaration order: the sink before the timing wrapper, and the
    // wrapper before the backend scope that installs it. Reordering them would hand on a null
    // pointer.
    std::shared_ptr<platform::CaptureSink> sink =
        std::make_shared<platform::CaptureSink>(platform::CaptureCompletion::Manual);
    std::shared_ptr<bench_rig::FirstWriteBackend> timing =
        std::make_shared<bench_rig::FirstWriteBackend>(sink);
    platform::ScopedWaveOutBackend backend{timing};
    PlayerState state;
    bench_rig::NullDisplay display;
    AptxCodec codec;
    WaveFileRoad wave_road;
    MpegFileRoad mpeg_road;
    std::unique_ptr<CartPlayback> player;

    Rig() {
        sink->set_recording(false);
        // Recorded so BM_FirstSound can skip the apt-X road when the library failed to load.
        state.AptxLoaded = LoadAptxLibrary(codec);
        player = std::make_unique<CartPlayback>(state, display);
        player->setAptxCodec(codec);
        player->setPcmRoad(&wave_road);
        player->setMpegRoad(&mpeg_road);
    }
    ~Rig() { player.reset(); }  // the player unlinks the readers: it goes first

    // Returns true at once when the output neither plays nor pauses. The stop count is read before
    // the click, so an older stop cannot satisfy the wait, which needs a new stop and a closed
    // device.
    bool stop() {
        const int before = player->stopsHandled();
        if (!(player->WaveOut().State() & (mm::wosPlay | mm::wosPause))) return true;
        player->StopButtonClick();
        return bench_rig::pump_until(
            [&] { return player->stopsHandled() > before && (player->WaveOut().State() & mm::wosClose); });
    }
    // Milliseconds from PlayCart to the first write, or a negative number.
    double start(const std::string& path) {
        // Armed before t0 so that only a write caused by this PlayCart counts. For example, a
        // first write 15,000,000 ns after t0 gives 15.0 ms.
        timing->arm();
        const int64_t t0 = bench_rig::now_ns();
        player->PlayCart(QString::fromStdString(path));
        if (!bench_rig::pump_until([&] { return timing->first_write_ns() >= 0; }, 2000)) return -1;
        return double(timing->first_write_ns() - t0) / 1e6;
    }
};

// The two arguments give road and start kind. With another playing, cart turn % 2 starts untimed,
// then turn grows and the other cart starts timed, so PlayCart must stop the first. Turn 0 plays
// cart 0 and times cart 1; turn 1 plays cart 1 and times cart 0.
void BM_FirstSound(benchmark::State& state) {
    const auto road = static_cast<Road>(state.range(0));
    const bool whilePlaying = state.range(1) != 0;
    Rig rig;
    if (road == kAptx && !rig.state.AptxLoaded) {
        state.SkipWithError("the apt-X codec library did not load");
        return;
    }
    const std::string measure =
        std::string(kRoadNames[road]) + (whilePlaying ? ", another playing" : ", stopped");
    int turn = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (whilePlaying) {
            if (rig.start(g_carts->paths[road][turn % 2]) < 0) {
                state.SkipWithError("the first cart did not start");
                return;
            }
        } else if (!rig.stop()) {
            state.SkipWithError("the cart did not stop");
            return;
        }
        ++turn;
        state.ResumeTiming();
        const double ms = rig.start(g_carts->paths[road][turn % 2]);
        state.PauseTiming();
        if (ms < 0) {
            state.SkipWithError("nothing reached the device");
            return;
        }
        // The benchmark's own timer also counts pump_until. g_ms keeps just PlayCart to first
        // write.
        g_ms[measure].push_back(ms);
        // Stopping after each timed start makes the stopped case begin from a closed device.
        if (!rig.stop()) {
            state.SkipWithError("the cart did not stop");
            return;
        }
        state.ResumeTiming();
    }
}

}  // namespace

// Six argument pairs of 25 iterations each, so each measure collects up to 25 values.
BENCHMARK(BM_FirstSound)
    ->ArgNames({"road", "while_playing"})
    ->ArgsProduct({{kPcm, kMpeg, kAptx}, {0, 1}})
    ->Iterations(25)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Without a platform set, Qt runs offscreen, so no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    {
        Carts carts;
        g_carts = &carts;
        benchmark::RunSpecifiedBenchmarks();
        // Cleared before carts leaves scope, so no pointer to the destroyed folder remains.
        g_carts = nullptr;
    }
    std::printf("\nPlayCart to the first buffer on the device (ms):\n");
    std::printf("  %-26s %8s %8s %8s\n", "road, start", "best", "median", "worst");
    // The sort makes the first value the best and the last the worst. For 25 values, v[12] is the
    // median; for an even count it takes the upper middle.
    for (auto& [what, v] : g_ms) {
        std::sort(v.begin(), v.end());
        std::printf("  %-26s %8.2f %8.2f %8.2f\n", what.c_str(), v.front(), v[v.size() / 2], v.back());
    }
    benchmark::Shutdown();
    return 0;
}
