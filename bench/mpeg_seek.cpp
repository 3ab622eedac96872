// Seeks in an open MPEG stream through the MPEG decoder (the library loaded
// as the program loads it): two lame parts joined end to end (24 kHz stereo,
// 64 kbit/s, no CRC), against the first part alone. Each seek is followed by
// the read of one frame, so the figure is what a seek costs until its audio
// is out: the frames the library decodes ahead of the target to warm the
// decoder up, and the target's. A joined file should seek within a small
// factor of the single part.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/lame_tone.h"
#include "engine/files/mmmpegdecoder.h"
#include "tests/support/mpeg_fixtures.h"

namespace {

std::string temp_name(const char* what) {
    return (std::filesystem::temp_directory_path() /
            ("quelmo_bench_seek_" + std::to_string(getpid()) + "_" + what + ".mp3"))
        .string();
}

struct Files {
    std::string single = temp_name("single");
    std::string joined = temp_name("joined");
    bool ok = false;
    Files() {
        std::vector<uint8_t> part[2];
        for (int i = 0; i < 2; ++i) {
            part[i] = bench::lame_tone(24000, 2, 10.0, 440.0 + 220.0 * i, "-m j -b 64", temp_name("part"));
            if (part[i].empty()) return;
        }
        ok = fixtures::write_file(single, part[0]) &&
             fixtures::write_file(joined, fixtures::concat(part[0], part[1]));
    }
    ~Files() {
        std::remove(single.c_str());
        std::remove(joined.c_str());
    }
};

void BM_SeekWhileOpen(benchmark::State& state) {
    static const Files files;
    if (!files.ok) {
        state.SkipWithError("the parts could not be made (lame)");
        return;
    }
    mm::TMMMpeg m;
    try {
        m.SetFileName(state.range(0) ? files.joined : files.single);
        m.OpenFile();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    // Targets spread over the first part, the same in both files.
    const int32_t span = static_cast<int32_t>(10.0 * 24000 / 576) - 10;
    std::vector<uint8_t> frame(576 * 4);
    int32_t t = 0;
    for (auto _ : state) {
        t = (t + 97) % span;
        m.SetPosition(t);
        benchmark::DoNotOptimize(m.ReadDataBytes(frame.data(), static_cast<int32_t>(frame.size())));
    }
    state.SetLabel(std::string(state.range(0) ? "two parts joined, " : "first part alone, ") +
                   std::to_string(m.GetFrames()) + " frames");
}
BENCHMARK(BM_SeekWhileOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
