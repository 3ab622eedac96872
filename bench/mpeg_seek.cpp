// Seeks in an open MPEG stream through the MPEG decoder library: two lame
// parts joined end to end (24 kHz stereo, 64 kbit/s, no CRC), against the
// first part alone. Each seek is followed by the read of one frame, so the
// figure is what a seek costs until its audio is out: the frames the library
// decodes ahead of the target to warm the decoder up, and the target's. A
// joined file should seek within a small factor of the single part.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codecs/mpeg/mmmpeg32.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/outside_tools.h"
#include "tests/support/wave_fixtures.h"

namespace {

std::string temp_name(const char* what) {
    return (std::filesystem::temp_directory_path() /
            ("quelmo_bench_seek_" + std::to_string(getpid()) + "_" + what + ".mp3"))
        .string();
}

// The library beside the executable, as the program loads it.
struct Library {
    void* lib = nullptr;
    mpeg_Init_t Init = nullptr;
    mpeg_Done_t Done = nullptr;
    mpeg_SetFileName_t SetFileName = nullptr;
    mpeg_OpenFile_t OpenFile = nullptr;
    mpeg_SetPosition_t SetPosition = nullptr;
    mpeg_ReadDataBytes_t ReadDataBytes = nullptr;
    mpeg_GetFileInfo_t GetFileInfo = nullptr;
    Library() {
        char buf[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        std::string folder = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("./x");
        folder = folder.substr(0, folder.rfind('/'));
        lib = dlopen((folder + "/" MMMPEG_LIBRARY_NAME).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) lib = dlopen(MMMPEG_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return;
        Init = reinterpret_cast<mpeg_Init_t>(dlsym(lib, "mpeg_Init"));
        Done = reinterpret_cast<mpeg_Done_t>(dlsym(lib, "mpeg_Done"));
        SetFileName = reinterpret_cast<mpeg_SetFileName_t>(dlsym(lib, "mpeg_SetFileName"));
        OpenFile = reinterpret_cast<mpeg_OpenFile_t>(dlsym(lib, "mpeg_OpenFile"));
        SetPosition = reinterpret_cast<mpeg_SetPosition_t>(dlsym(lib, "mpeg_SetPosition"));
        ReadDataBytes = reinterpret_cast<mpeg_ReadDataBytes_t>(dlsym(lib, "mpeg_ReadDataBytes"));
        GetFileInfo = reinterpret_cast<mpeg_GetFileInfo_t>(dlsym(lib, "mpeg_GetFileInfo"));
    }
    bool ok() const {
        return Init && Done && SetFileName && OpenFile && SetPosition && ReadDataBytes && GetFileInfo;
    }
};

struct Files {
    std::string single = temp_name("single");
    std::string joined = temp_name("joined");
    bool ok = false;
    Files() {
        std::vector<uint8_t> part[2];
        for (int i = 0; i < 2; ++i) {
            const std::string raw = temp_name("raw"), mp3 = temp_name("part");
            const std::vector<int16_t> pcm = fixtures::tone_pcm(24000, 2, 10.0, 440.0 + 220.0 * i, 0.5);
            std::vector<uint8_t> bytes(pcm.size() * 2);
            std::memcpy(bytes.data(), pcm.data(), bytes.size());
            ok = fixtures::write_file(raw, bytes) &&
                 mm::fixtures::run_command(
                     "lame --quiet -r -s 24 --bitwidth 16 --signed --little-endian -m j -b 64 '" + raw +
                     "' '" + mp3 + "'");
            part[i] = mm::fixtures::read_file(mp3);
            std::remove(raw.c_str());
            std::remove(mp3.c_str());
            if (!ok || part[i].empty()) return;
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
    static const Library m;
    if (!files.ok || !m.ok()) {
        state.SkipWithError(!m.ok() ? "the MPEG library was not found"
                                    : "the parts could not be made (lame)");
        return;
    }
    int32_t code = 0;
    int32_t h = m.Init(&code, nullptr, nullptr);
    const std::string& path = state.range(0) ? files.joined : files.single;
    TMpegFileInfo info{};
    if (!h || m.SetFileName(h, path.c_str()) != MPEG_OK || m.GetFileInfo(h, &info) != MPEG_OK ||
        m.OpenFile(h) != MPEG_OK) {
        state.SkipWithError("the file did not open");
        if (h) m.Done(&h);
        return;
    }
    // Targets spread over the first part, the same in both files.
    const int32_t span = static_cast<int32_t>(10.0 * 24000 / 576) - 10;
    std::vector<uint8_t> frame(576 * 4);
    int32_t t = 0;
    for (auto _ : state) {
        t = (t + 97) % span;
        m.SetPosition(h, t);
        benchmark::DoNotOptimize(m.ReadDataBytes(h, frame.data(), static_cast<int32_t>(frame.size())));
    }
    state.SetLabel(std::string(state.range(0) ? "two parts joined, " : "first part alone, ") +
                   std::to_string(info.Frames) + " frames");
    m.Done(&h);
}
BENCHMARK(BM_SeekWhileOpen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
