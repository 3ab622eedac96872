// Seeks in an open MPEG stream through the MPEG decoder (the library loaded
// as the program loads it): two lame parts joined end to end (24 kHz stereo,
// 64 kbit/s, no CRC), against the first part alone. Each seek is followed by
// the read of one frame, so the figure is what a seek costs until its audio
// is out: the frames the library decodes ahead of the target to warm the
// decoder up, and the target's. A joined file should seek within a small
// factor of the single part, and so should the part written with a CRC word
// after each header (its Info frame tells it is of one bit rate, as the
// part's without).
//
// Then an Outro as the player starts one: the file selected afresh, its
// position set before the open to 5 s before its end, the open and the read
// of the first frame. Layer II at 44.1 kHz, 192 kbit/s: a cart of 20 s, of
// 2 hours (173 MB) and of 3 hours. Two rows each:
// - BM_OutroOfACart, the first press on a cart: before each round the
//   file's times are set anew (untimed), so every select finds a file it
//   has not walked, and each open walks the frame headers to the target;
// - BM_OutroOfAnUnchangedCart, every press after the first on a cart left
//   as it was: the open takes the seek index kept from the walk before and
//   walks nothing.
// Goal: the first frame out within 50 ms whatever the length.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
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
    std::string crc = temp_name("crc");
    bool ok = false;
    Files() {
        std::vector<uint8_t> part[2];
        for (int i = 0; i < 2; ++i) {
            part[i] = bench::lame_tone(24000, 2, 10.0, 440.0 + 220.0 * i, "-m j -b 64", temp_name("part"));
            if (part[i].empty()) return;
        }
        const std::vector<uint8_t> protected_part =
            bench::lame_tone(24000, 2, 10.0, 440.0, "-m j -b 64 -p", temp_name("part"));
        ok = !protected_part.empty() && fixtures::write_file(single, part[0]) &&
             fixtures::write_file(joined, fixtures::concat(part[0], part[1])) &&
             fixtures::write_file(crc, protected_part);
    }
    ~Files() {
        std::remove(single.c_str());
        std::remove(joined.c_str());
        std::remove(crc.c_str());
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
        m.SetFileName(state.range(0) == 2 ? files.crc : state.range(0) ? files.joined : files.single);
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
    const char* const what[] = {"first part alone, ", "two parts joined, ",
                                "first part alone with CRC words, "};
    state.SetLabel(std::string(what[state.range(0)]) + std::to_string(m.GetFrames()) + " frames");
}
BENCHMARK(BM_SeekWhileOpen)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// Carts of Layer II made from one 20 s encode, its frames repeated to the
// length.
struct LongCarts {
    static constexpr int kCarts = 4;
    const double seconds[kCarts] = {20.0, 2 * 3600.0, 3 * 3600.0, 24 * 3600.0};
    std::string path[kCarts];
    bool ok = false;
    LongCarts() {
        const std::vector<uint8_t> block = fixtures::make_mp2_tone({}, 20.0);
        ok = !block.empty();
        for (int i = 0; i < kCarts && ok; ++i) {
            path[i] = temp_name(("cart" + std::to_string(i)).c_str());
            std::FILE* f = std::fopen(path[i].c_str(), "wb");
            ok = f != nullptr;
            for (int k = 0; ok && k < static_cast<int>(seconds[i] / 20.0); ++k)
                ok = std::fwrite(block.data(), 1, block.size(), f) == block.size();
            if (f) ok = std::fclose(f) == 0 && ok;
        }
    }
    ~LongCarts() {
        for (const std::string& p : path)
            if (!p.empty()) std::remove(p.c_str());
    }
};

const LongCarts& long_carts() {
    static const LongCarts carts;
    return carts;
}

void outro(benchmark::State& state, bool changed) {
    const LongCarts& carts = long_carts();
    if (!carts.ok) {
        state.SkipWithError("the carts could not be made (libtwolame)");
        return;
    }
    const std::string& path = carts.path[state.range(0)];
    mm::TMMMpeg m;
    std::vector<uint8_t> frame(1152 * 4);
    int64_t round = 0;
    int32_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        m.CloseFile();
        if (changed || round == 0) {
            const timespec times[2] = {{1000000 + ++round, 0}, {1000000 + round, 0}};
            utimensat(AT_FDCWD, path.c_str(), times, 0);
            if (!changed) {
                // The first press, untimed: the rounds after are the presses after it.
                try {
                    m.SetFileName(path);
                    m.SetPosition(m.GetFrames() - static_cast<int32_t>(5.0 * 44100 / 1152));
                    m.OpenFile();
                    m.CloseFile();
                } catch (const std::exception& e) {
                    state.SkipWithError(e.what());
                    return;
                }
            }
        }
        state.ResumeTiming();
        try {
            m.SetFileName(path);
            frames = m.GetFrames();
            m.SetPosition(frames - static_cast<int32_t>(5.0 * 44100 / 1152));
            m.OpenFile();
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        if (m.ReadDataBytes(frame.data(), static_cast<int32_t>(frame.size())) <= 0) {
            state.SkipWithError("no audio at the Outro's start");
            return;
        }
    }
    state.SetLabel(std::to_string(static_cast<int>(carts.seconds[state.range(0)])) + " s, " +
                   std::to_string(frames) + " frames");
}

void BM_OutroOfACart(benchmark::State& state) {
    outro(state, true);
}
BENCHMARK(BM_OutroOfACart)->DenseRange(0, LongCarts::kCarts - 1)->Unit(benchmark::kMillisecond);

void BM_OutroOfAnUnchangedCart(benchmark::State& state) {
    outro(state, false);
}
BENCHMARK(BM_OutroOfAnUnchangedCart)->DenseRange(0, LongCarts::kCarts - 1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
