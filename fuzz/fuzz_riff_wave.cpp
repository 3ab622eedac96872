// Feeds arbitrary bytes to the RIFF WAVE reader as a memory image and as a
// file, checks that both roads agree, reads the data through every read
// routine, and writes the annotations and data back to a new file that must
// parse again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/files/mmwaveio.h"

namespace {

using namespace mm;

const std::string& scratch(const char* what) {
    static std::string names[2];
    const int i = what[0] == 'i' ? 0 : 1;
    if (names[i].empty())
        names[i] = "/tmp/fuzz_riff_wave_" + std::to_string(::getpid()) + "_" + what + ".wav";
    return names[i];
}

void check(bool ok) {
    if (!ok) std::abort();
}

void read_all(TWAVEIOCB* cb) {
    if (wioWaveOpen(cb) != 0) return;
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < 64 && wioWaveReadData(cb, buf.data(), int32_t(buf.size())) > 0; ++i) {
    }
    if (cb->SampleCount > 1) {
        wioWaveSetPosition(cb, int32_t(cb->SampleCount / 2));
        wioWaveReadDataDirect(cb, buf.data(), int32_t(buf.size()));
        wioWaveSetFirstSample(cb, 1);
        wioWaveSetPosition(cb, 0);
        wioWaveReadSamples(cb, buf.data(), 7);
    }
    std::string text;
    wioGetFormat(&cb->Format, text);
    wioGetFormatName(&cb->Format, text);
    wioWaveClose(cb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    std::vector<uint8_t> image(data, data + size);

    TWAVEIOCB* mem = nullptr;
    const uint32_t rc_mem = wioBuildFileInfoFromMem(mem, image.data(), uint32_t(image.size()));

    const std::string& in = scratch("in");
    if (FILE* f = std::fopen(in.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    TWAVEIOCB* file = nullptr;
    const uint32_t rc_file = wioReadFileInfo(file, in.c_str(), mmioFOURCC('W', 'A', 'V', 'E'), WIO_FILE);

    check(rc_mem == rc_file);
    check((mem != nullptr) == (rc_mem == 0) && (file != nullptr) == (rc_file == 0));
    if (mem != nullptr) {
        check(mem->DataBytes == file->DataBytes && mem->DataOffset == file->DataOffset &&
              mem->SampleCount == file->SampleCount && mem->FileSize == file->FileSize);
        check(uint64_t(mem->DataOffset) + mem->DataBytes <= mem->FileSize);
        read_all(mem);
        read_all(file);

        // Write what was read to a new file: annotations and up to 64 KiB of data.
        TWAVEIOCB* out = nullptr;
        if (wioCreateFileInfo(out, &file->Format) == 0) {
            wioCopyFileInfo(out, file);
            const std::string& name = scratch("out");
            if (wioWriteFileInfo(out, name.c_str()) == 0) {
                std::vector<uint8_t> chunk(std::min<uint64_t>(file->DataBytes, 65536u) + 1, 0x55);
                wioWaveWriteData(out, chunk.data(), int32_t(chunk.size()));
                check(wioWaveClose(out) == 0);
                TWAVEIOCB* again = nullptr;
                check(wioReadFileInfo(again, name.c_str(), mmioFOURCC('W', 'A', 'V', 'E'), WIO_FILE) == 0);
                wioFreeFileInfo(again);
            }
            wioFreeFileInfo(out);
        }
        wioFreeFileInfo(mem);
        wioFreeFileInfo(file);
    }
    return 0;
}
