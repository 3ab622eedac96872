// Fuzzes the MPEG decoder library: the input's first bytes choose the file
// offset, channel mode, read size and a seek; the rest is the file, held in a
// memory file that the library opens by its /proc path.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/mpeg/mmmpeg32.h"

namespace {

// One function pointer per library entry point, filled once by bound(); each type comes from the
// library header, so a signature change there shows up at the initializer in bound().
struct Bound {
    mpeg_Init_t Init;
    mpeg_Done_t Done;
    mpeg_SetFileOffset_t SetFileOffset;
    mpeg_SetTrailingHeader_t SetTrailingHeader;
    mpeg_SetExactPosition_t SetExactPosition;
    mpeg_SetChannelMode_t SetChannelMode;
    mpeg_SetFileName_t SetFileName;
    mpeg_GetFileInfo_t GetFileInfo;
    mpeg_OpenFile_t OpenFile;
    mpeg_ReadDataBytes_t ReadDataBytes;
    mpeg_SetPosition_t SetPosition;
    mpeg_GetPosition_t GetPosition;
    mpeg_GetDone_t GetDone;
    mpeg_ResetFile_t ResetFile;
    mpeg_ScanFile_t ScanFile;
    mpeg_ReadID3Tag_t ReadID3Tag;
    mpeg_CloseFile_t CloseFile;
};

template <class F>
F sym(void* lib, const char* name) {
    // A missing symbol aborts with its name on stderr, so a run never calls through a null
    // pointer.
    void* p = dlsym(lib, name);
    if (!p) {
        std::fprintf(stderr, "missing %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(p);
}

// Loads the library once per process, through the function-local static, from the directory of the
// running executable; a failed dlopen or lookup aborts.
const Bound& bound() {
    static const Bound b = [] {
        char exe[PATH_MAX];
        // readlink adds no terminator, hence the explicit length in the string below.
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./x");
        // With the fallback "./x", rfind finds the slash at 1, so the library is looked up as "./"
        // followed by its name.
        path = path.substr(0, path.rfind('/')) + "/" MMMPEG_LIBRARY_NAME;
        void* lib = dlopen(path.c_str(), RTLD_NOW);
        if (!lib) {
            std::fprintf(stderr, "%s\n", dlerror());
            std::abort();
        }
        return Bound{sym<mpeg_Init_t>(lib, "mpeg_Init"),
                     sym<mpeg_Done_t>(lib, "mpeg_Done"),
                     sym<mpeg_SetFileOffset_t>(lib, "mpeg_SetFileOffset"),
                     sym<mpeg_SetTrailingHeader_t>(lib, "mpeg_SetTrailingHeader"),
                     sym<mpeg_SetExactPosition_t>(lib, "mpeg_SetExactPosition"),
                     sym<mpeg_SetChannelMode_t>(lib, "mpeg_SetChannelMode"),
                     sym<mpeg_SetFileName_t>(lib, "mpeg_SetFileName"),
                     sym<mpeg_GetFileInfo_t>(lib, "mpeg_GetFileInfo"),
                     sym<mpeg_OpenFile_t>(lib, "mpeg_OpenFile"),
                     sym<mpeg_ReadDataBytes_t>(lib, "mpeg_ReadDataBytes"),
                     sym<mpeg_SetPosition_t>(lib, "mpeg_SetPosition"),
                     sym<mpeg_GetPosition_t>(lib, "mpeg_GetPosition"),
                     sym<mpeg_GetDone_t>(lib, "mpeg_GetDone"),
                     sym<mpeg_ResetFile_t>(lib, "mpeg_ResetFile"),
                     sym<mpeg_ScanFile_t>(lib, "mpeg_ScanFile"),
                     sym<mpeg_ReadID3Tag_t>(lib, "mpeg_ReadID3Tag"),
                     sym<mpeg_CloseFile_t>(lib, "mpeg_CloseFile")};
    }();
    return b;
}

int memory_file() {
    // One memory file per process, reused by every input; a negative descriptor makes each run
    // return at once.
    static const int fd = memfd_create("fuzz_mpeg", 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const Bound& m = bound();
    const int fd = memory_file();
    if (fd < 0) return 0;
    // The four leading bytes set the options; data[1] & 3 keeps the channel mode within 0..3.
    const uint8_t offset = data[0], mode = data[1] & 3, chunk_code = data[2], seek = data[3];
    data += 4;
    size -= 4;
    // Truncating first keeps bytes of a longer earlier input from trailing a shorter one.
    if (ftruncate(fd, 0) != 0) return 0;
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    // The library takes a path, and this /proc path opens the same memory file.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    int32_t code = 0;
    int32_t h = m.Init(&code, nullptr, nullptr);
    if (!h) return 0;
    // With seek's high bit set the whole byte (128..255) goes through, otherwise 0.
    m.SetFileOffset(h, offset, (seek & 0x80) ? seek : 0);
    // chunk_code's high bit enables the trailing header with its low six bits, 0..63.
    m.SetTrailingHeader(h, (chunk_code & 0x80) ? (chunk_code & 0x3f) : 0);
    m.SetExactPosition(h, seek & 1);
    m.SetChannelMode(h, mode);
    if (m.SetFileName(h, path.c_str()) == MPEG_OK) {
        TMpegFileInfo info{};
        m.GetFileInfo(h, &info);
        uint8_t tag[128];
        m.ReadID3Tag(h, tag);
        if (m.OpenFile(h) == MPEG_OK) {
            // 4 * (1 + 37k) with k = chunk_code & 0x7f: k 0 gives 4 bytes, k 127 gives 18800.
            std::vector<uint8_t> buf(static_cast<size_t>(4 * (1 + (chunk_code & 0x7f) * 37)));
            // At most 64 reads, ending at the first non-positive result; steps 2, 5 and 7
            // reposition, scan and reset mid-stream.
            for (int i = 0; i < 64 && m.ReadDataBytes(h, buf.data(), static_cast<int32_t>(buf.size())) > 0;
                 ++i) {
                if (i == 2) m.SetPosition(h, seek & 0x1f);
                if (i == 5) m.ScanFile(h, 0, 0, nullptr);
                if (i == 7) m.ResetFile(h);
                (void)m.GetPosition(h);
                (void)m.GetDone(h);
            }
            m.CloseFile(h);
        }
    }
    // Done takes the handle's address and runs even when SetFileName or OpenFile failed.
    m.Done(&h);
    return 0;
}
