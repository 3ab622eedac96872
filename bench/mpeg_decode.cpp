// Decoding a 5-minute 256 kbit/s Layer II file through the MPEG reader's
// buffer loads (as the wave output pulls them), against libmpg123 decoding
// the same file on its own in the same run. Argument 1 cuts the file's last
// frame short: its length, estimated from the size, is then corrected and
// announced when the play meets the end.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/chain/mmwavehdr.h"
#include "engine/files/mmmpeg.h"
#include "tests/support/mpeg_fixtures.h"

namespace {

// The whole file and the one cut short, made on first use.
const std::vector<std::string>& fixture_paths() {
    static const std::vector<std::string> paths = [] {
        const std::string base =
            (std::filesystem::temp_directory_path() / ("quelmo_bench_" + std::to_string(getpid()))).string();
        fixtures::Mp2Options o;
        o.kbps = 256;
        std::vector<uint8_t> mp2 = fixtures::make_mp2_tone(o, 300.0);
        fixtures::write_file(base + ".mp2", mp2);
        mp2.resize(mp2.size() - 300);  // within the last frame of 835 or 836 bytes
        fixtures::write_file(base + "_cut.mp2", mp2);
        std::atexit([] {
            for (const std::string& p : fixture_paths()) std::remove(p.c_str());
        });
        return std::vector<std::string>{base + ".mp2", base + "_cut.mp2"};
    }();
    return paths;
}

const std::string& fixture_path(bool cut_short = false) {
    return fixture_paths()[cut_short ? 1 : 0];
}

void BM_MpegReaderBufferLoads(benchmark::State& state) {
    const std::string& path = fixture_path(state.range(0) != 0);
    std::vector<char> data(4608 * 4);
    int64_t bytes = 0;
    for (auto _ : state) {
        auto r = mm::MakeComponent<mm::TMMMPEGFile>();
        r->SetFileName(path);
        r->Opened();
        r->Started();
        mm::TMMWaveHdr hdr{};
        hdr.WaveHdr.lpData = data.data();
        hdr.WaveHdr.dwBufferLength = static_cast<uint32_t>(data.size());
        bool more = true;
        while (more) {
            more = false;
            hdr.WaveHdr.dwBytesRecorded = 0;
            r->BufferLoad(&hdr, more);
            bytes += hdr.WaveHdr.dwBytesRecorded;
        }
        r->Closed();
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_MpegReaderBufferLoads)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// libmpg123 bound at run time, so the benchmark needs no link of its own.
struct Mpg123 {
    void* lib = dlopen("libmpg123.so.0", RTLD_NOW);
    template <class F>
    F fn(const char* name) const {
        return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
    }
};

void BM_Libmpg123Alone(benchmark::State& state) {
    const std::string& path = fixture_path();
    static const Mpg123 m;
    auto init = m.fn<int (*)()>("mpg123_init");
    auto make = m.fn<void* (*)(const char*, int*)>("mpg123_new");
    auto param = m.fn<int (*)(void*, int, long, double)>("mpg123_param");
    auto open = m.fn<int (*)(void*, const char*)>("mpg123_open");
    auto read = m.fn<int (*)(void*, void*, size_t, size_t*)>("mpg123_read");
    auto close = m.fn<int (*)(void*)>("mpg123_close");
    auto del = m.fn<void (*)(void*)>("mpg123_delete");
    if (!init || !make || !param || !open || !read || !close || !del) {
        state.SkipWithError("libmpg123 not found");
        return;
    }
    init();
    std::vector<unsigned char> buf(4608 * 4);
    int64_t bytes = 0;
    for (auto _ : state) {
        int err = 0;
        void* h = make(nullptr, &err);
        param(h, 0 /* MPG123_VERBOSE */, 0, 0.0);
        open(h, path.c_str());
        for (;;) {
            size_t done = 0;
            const int rc = read(h, buf.data(), buf.size(), &done);
            bytes += static_cast<int64_t>(done);
            if (rc != 0 && rc != -11 /* MPG123_NEW_FORMAT */) break;
        }
        close(h);
        del(h);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_Libmpg123Alone)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
