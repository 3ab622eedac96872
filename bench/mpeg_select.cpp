// Selecting a 3-hour 128 kbit/s MP3 (172.8 MB, an Info frame stating its
// length) with and without a 54-byte APE tag after the audio: through the
// audio-file component (validity probe and load, as the player selects a
// file) and through the bare MPEG reader. A tag is no joined part, so the
// tagged file must select about as fast as the untagged one (within 2x);
// counting its frames would read the whole file. Nor are 1,050 repetitions
// of FF FB 00 00 after it (free-format headers 4 bytes apart, too close for
// a frame), which the reader must select within 3x of the untailed file.
//
// The file is made once per run: frames of a short lame encode repeated to
// three hours, behind the encode's Info frame set to the whole length.
//
// Then the look for a joined part past the stated end of a stream: a 10 s
// VBR stream (lame -V 4, its Xing frame stating its length) selected as it
// is and with bytes after it that are no part but that the look has to pass
// over: 4,200 bytes of 'A' (each may start an APE tag), of 0xFF (each may
// start a frame), 3 KB of Lyrics3-like text, and 100,000 empty ID3v2 headers
// (1 MB). Each should select within a small factor of the untailed stream.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/lame_tone.h"
#include "engine/files/mmaudio.h"
#include "engine/files/mmaudreg.h"
#include "engine/files/mmmpeg.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/outside_tools.h"
#include "tests/support/wave_fixtures.h"

namespace {

constexpr int64_t kFrames = 3LL * 3600 * 44100 / 1152 + 1;

std::string temp_name(const char* what) {
    return (std::filesystem::temp_directory_path() /
            ("quelmo_bench_select_" + std::to_string(getpid()) + "_" + what + ".mp3"))
        .string();
}

// The bytes of each frame of an MPEG stream, in order.
std::vector<std::vector<uint8_t>> split_frames(const std::vector<uint8_t>& data) {
    std::vector<std::vector<uint8_t>> frames;
    size_t at = 0;
    while (at + 4 <= data.size()) {
        const std::vector<uint8_t> one(data.begin() + static_cast<ptrdiff_t>(at), data.end());
        const std::vector<uint8_t> head(one.begin(), one.begin() + 4);
        // 128 kbit/s at 44.1 kHz: 417 bytes, 418 with the padding bit.
        if (head[0] != 0xFF || (head[1] & 0xE0) != 0xE0) break;
        const size_t size = 417 + ((head[2] >> 1) & 1);
        if (at + size > data.size()) break;
        frames.emplace_back(data.begin() + static_cast<ptrdiff_t>(at),
                            data.begin() + static_cast<ptrdiff_t>(at + size));
        at += size;
    }
    return frames;
}

void put32(uint8_t* p, uint32_t v) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (24 - 8 * k));
}

struct Files {
    std::string plain = temp_name("plain");
    std::string tagged = temp_name("tagged");
    std::string headers = temp_name("headers");
    bool ok = false;

    Files() {
        std::vector<std::vector<uint8_t>> frames =
            split_frames(bench::lame_tone(44100, 2, 10.0, 440.0, "-b 128", temp_name("short")));
        ok = frames.size() > 100;
        if (!ok) return;
        std::vector<uint8_t> info = frames.front();
        frames.erase(frames.begin());
        // The whole length goes into the Info frame: its frame and byte counts.
        size_t x = 0;
        while (x + 16 < info.size() && std::memcmp(&info[x], "Info", 4) != 0 &&
               std::memcmp(&info[x], "Xing", 4) != 0)
            ++x;
        ok = x + 16 < info.size() && (info[x + 7] & 3) == 3;
        if (!ok) return;
        int64_t total = static_cast<int64_t>(info.size());
        for (int64_t i = 0; i < kFrames; ++i) total += static_cast<int64_t>(frames[i % frames.size()].size());
        put32(&info[x + 8], static_cast<uint32_t>(kFrames));
        put32(&info[x + 12], static_cast<uint32_t>(total));
        std::FILE* f = std::fopen(plain.c_str(), "wb");
        ok = f != nullptr;
        if (!ok) return;
        std::fwrite(info.data(), 1, info.size(), f);
        for (int64_t i = 0; i < kFrames; ++i) {
            const std::vector<uint8_t>& one = frames[i % frames.size()];
            std::fwrite(one.data(), 1, one.size(), f);
        }
        ok = std::fclose(f) == 0;
        // The same file with an APE tag (a 32-byte footer after 22 bytes of items).
        std::filesystem::copy_file(plain, tagged, std::filesystem::copy_options::overwrite_existing);
        std::vector<uint8_t> ape(54, 0);
        std::memcpy(ape.data() + 22, "APETAGEX", 8);
        f = std::fopen(tagged.c_str(), "ab");
        ok = ok && f && std::fwrite(ape.data(), 1, ape.size(), f) == ape.size();
        if (f) ok = std::fclose(f) == 0 && ok;
        // And with what only looks like free-format frames.
        std::filesystem::copy_file(plain, headers, std::filesystem::copy_options::overwrite_existing);
        std::vector<uint8_t> tail;
        for (int i = 0; i < 1050; ++i) tail.insert(tail.end(), {0xFF, 0xFB, 0x00, 0x00});
        f = std::fopen(headers.c_str(), "ab");
        ok = ok && f && std::fwrite(tail.data(), 1, tail.size(), f) == tail.size();
        if (f) ok = std::fclose(f) == 0 && ok;
    }
    ~Files() {
        std::remove(plain.c_str());
        std::remove(tagged.c_str());
        std::remove(headers.c_str());
    }
};

const Files& files() {
    static const Files f;
    return f;
}

const std::string& file_of(const benchmark::State& state) {
    return state.range(0) == 2 ? files().headers : state.range(0) ? files().tagged : files().plain;
}

const char* tail_of(const benchmark::State& state) {
    return state.range(0) == 2 ? "1050 x FF FB 00 00, " : state.range(0) ? "APE tag, " : "untagged, ";
}

void BM_SelectThroughTheAudioFileComponent(benchmark::State& state) {
    if (!files().ok) {
        state.SkipWithError("the 3-hour file could not be made (lame)");
        return;
    }
    mm::RegisterStandardAudioFiles();
    const std::string& path = file_of(state);
    int32_t ms = 0;
    for (auto _ : state) {
        auto a = mm::MakeComponent<mm::TMMAudioFile>();
        a->SetFileName(path);
        if (a->GetEmpty()) {
            state.SkipWithError("not loaded");
            break;
        }
        ms = a->GetPlayTime();
        benchmark::DoNotOptimize(ms);
    }
    state.SetLabel(tail_of(state) + std::to_string(ms / 1000) + " s");
}
BENCHMARK(BM_SelectThroughTheAudioFileComponent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Selects `path` in one reader once an iteration; the play time it found.
// With `afresh`, the file's times change before each select (untimed), so
// that no frame count kept from the one before spares a walk.
int32_t select_through_the_reader(benchmark::State& state, const std::string& path, bool afresh = false) {
    auto r = mm::MakeComponent<mm::TMMMPEGFile>();
    int32_t ms = 0;
    int64_t round = 0;
    for (auto _ : state) {
        if (afresh) {
            state.PauseTiming();
            const timespec times[2] = {{1000000 + ++round, 0}, {1000000 + round, 0}};
            utimensat(AT_FDCWD, path.c_str(), times, 0);
            state.ResumeTiming();
        }
        r->SetFileName(path);
        if (r->GetEmpty()) {
            state.SkipWithError("not loaded");
            break;
        }
        ms = r->GetPlayTime();
        benchmark::DoNotOptimize(ms);
        r->SetFileName("");
    }
    return ms;
}

void BM_SelectThroughTheReader(benchmark::State& state) {
    if (!files().ok) {
        state.SkipWithError("the 3-hour file could not be made (lame)");
        return;
    }
    const std::string& path = file_of(state);
    const int32_t ms = select_through_the_reader(state, path, true);
    state.SetLabel(tail_of(state) + std::to_string(ms / 1000) + " s");
}
BENCHMARK(BM_SelectThroughTheReader)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

struct TailedFiles {
    static constexpr int kTails = 5;
    std::string path[kTails];
    const char* name[kTails] = {"untailed", "4200 x 'A'", "4200 x 0xFF", "3 KB Lyrics3-like text",
                                "100000 empty ID3v2 headers"};
    bool ok = false;

    TailedFiles() {
        const std::vector<uint8_t> stream =
            bench::lame_tone(44100, 2, 10.0, 440.0, "-V 4", temp_name("vbr_short"));
        ok = stream.size() > 10000;
        std::vector<uint8_t> lyrics;
        for (const char ch : std::string("LYRICSBEGININD00002110"))
            lyrics.push_back(static_cast<uint8_t>(ch));
        const std::string line = "[00:12]Take It All Away, Turn It Around, Into The Tide Again\n";
        while (lyrics.size() < 3000) lyrics.insert(lyrics.end(), line.begin(), line.end());
        for (const char ch : std::string("003000LYRICS200")) lyrics.push_back(static_cast<uint8_t>(ch));
        std::vector<uint8_t> headers;
        for (int i = 0; i < 100000; ++i) {
            const uint8_t h[10] = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
            headers.insert(headers.end(), h, h + 10);
        }
        const std::vector<uint8_t> tails[kTails] = {
            {}, std::vector<uint8_t>(4200, 'A'), std::vector<uint8_t>(4200, 0xFF), lyrics, headers};
        for (int i = 0; i < kTails && ok; ++i) {
            path[i] = temp_name(("vbr_tail" + std::to_string(i)).c_str());
            ok = fixtures::write_file(path[i], fixtures::concat(stream, tails[i]));
        }
    }
    ~TailedFiles() {
        for (const std::string& p : path)
            if (!p.empty()) std::remove(p.c_str());
    }
};

const TailedFiles& tailed_files() {
    static const TailedFiles f;
    return f;
}

void BM_SelectAVbrStreamWithATail(benchmark::State& state) {
    const TailedFiles& f = tailed_files();
    if (!f.ok) {
        state.SkipWithError("the VBR stream could not be made (lame)");
        return;
    }
    const std::string& path = f.path[state.range(0)];
    const int32_t ms = select_through_the_reader(state, path);
    state.SetLabel(std::string(f.name[state.range(0)]) + ", " + std::to_string(ms) + " ms");
}
BENCHMARK(BM_SelectAVbrStreamWithATail)
    ->DenseRange(0, TailedFiles::kTails - 1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
