// The wave I/O routines against an outside reader and writer: Debian's sox.
// Files written here must read the same in sox (format, length, samples), and
// files sox wrote (with a LIST INFO chunk added) must read the same here.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/files/mmwaveio.h"
#include "engine/pcm/mmpcmsup.h"
#include "tests/support/wave_fixtures.h"

namespace mm {
namespace {

using fixtures::Bytes;
using fixtures::TempDir;

// Both sox and soxi must be found; command -v exits nonzero for a missing tool, so system returns
// nonzero.
bool have_sox() {
    return std::system("command -v sox >/dev/null 2>&1 && command -v soxi >/dev/null 2>&1") == 0;
}

// Runs a shell command; its standard output, or nullopt-like failure as an empty
// result with ok false.
std::string run(const std::string& cmd, bool& ok) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    ok = p != nullptr;
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    // A command that exits nonzero or dies on a signal counts as failed, even if it printed
    // output.
    ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return out;
}

std::string soxi(const std::string& opt, const std::string& file) {
    bool ok = false;
    // The file name is quoted for the shell and soxi's error output is dropped, so only its answer
    // is returned.
    std::string out = run("soxi " + opt + " '" + file + "' 2>/dev/null", ok);
    EXPECT_TRUE(ok) << "soxi " << opt << " " << file;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

Bytes sox_samples(const std::string& file) {
    bool ok = false;
    // -t raw - writes the decoded samples with no header to standard output, so the result
    // compares byte for byte with the sample data.
    const std::string out = run("sox '" + file + "' -t raw - 2>/dev/null", ok);
    EXPECT_TRUE(ok) << "sox " << file;
    return Bytes(out.begin(), out.end());
}

struct Shape {
    uint16_t bits, channels;
    int32_t rate;
};

// 8 and 16 bits, mono and stereo, at four rates.
const Shape kShapes[] = {{8, 1, 8000}, {8, 2, 11025}, {16, 1, 22050}, {16, 2, 44100}};

class SoxCompare : public ::testing::Test {
  protected:
    void SetUp() override {
        // A missing sox fails the test rather than skipping it.
        ASSERT_TRUE(have_sox()) << "sox/soxi not installed: scripts/setup.sh installs the Debian package sox";
    }
    TempDir dir_;
};

TEST_F(SoxCompare, FilesWrittenHereReadTheSameInSox) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(std::to_string(s.bits) + " bit, " + std::to_string(s.channels) + " ch, " +
                     std::to_string(s.rate));
        // An odd count: 8-bit mono data is then 1001 bytes, an odd chunk size.
        const uint32_t frames = 1001;
        const Bytes data = s.bits == 16 ? fixtures::pcm16(frames, s.channels, fixtures::ramp16)
                                        : fixtures::pcm8(frames, s.channels);
        WAVEFORMATEX f{};
        pcmBuildWaveHeader(&f, s.bits, s.channels, s.rate);
        const std::string name = dir_.file("ours.wav");
        TWAVEIOCB* cb = nullptr;
        ASSERT_EQ(wioCreateFileInfo(cb, &f), 0u);
        // An INAM title puts a LIST INFO chunk in the file as well, which sox must step over.
        RiffModifyINFO(cb->InfoChunk, RiffFindPIINFO(cb->InfoChunk, mmioFourCC('I', 'N', 'A', 'M')),
                       RIFF_CHANGED, 0, RiffAllocText("Quelmo"));
        ASSERT_EQ(wioWriteFileInfo(cb, name.c_str()), 0u);
        ASSERT_EQ(wioWaveWriteData(cb, data.data(), int32_t(data.size())), int32_t(data.size()));
        ASSERT_EQ(wioWaveClose(cb), 0u);
        wioFreeFileInfo(cb);

        EXPECT_EQ(soxi("-r", name), std::to_string(s.rate));
        EXPECT_EQ(soxi("-c", name), std::to_string(s.channels));
        EXPECT_EQ(soxi("-b", name), std::to_string(s.bits));
        // soxi -s gives samples per channel, which is the frame count.
        EXPECT_EQ(soxi("-s", name), std::to_string(frames));
        EXPECT_EQ(sox_samples(name), data);
    }
}

// A LIST INFO chunk after the data of a file sox wrote, the RIFF size fixed.
Bytes add_info(const Bytes& sox_image) {
    const fixtures::Chunk list = fixtures::info_list({{"INAM", "From sox"}, {"ICMT", "odd"}});
    const Bytes lb = fixtures::chunk_bytes(list);
    Bytes out = sox_image;
    out.insert(out.end(), lb.begin(), lb.end());
    // The RIFF size counts everything after its own 8 bytes of id and size; e.g. an image of 500
    // bytes stores 492.
    const uint32_t riff = uint32_t(out.size() - 8);
    // Written little-endian at offset 4, over sox's value.
    for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(riff >> (8 * i));
    return out;
}

TEST_F(SoxCompare, FilesSoxWroteReadTheSameHere) {
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(std::to_string(s.bits) + " bit, " + std::to_string(s.channels) + " ch, " +
                     std::to_string(s.rate));
        const std::string made = dir_.file("sox.wav");
        bool ok = false;
        // -n with synth makes 0.05 s of a 440 Hz sine, -D turns dither off, and 8-bit wave data is
        // unsigned while 16-bit is signed.
        run("sox -D -n -r " + std::to_string(s.rate) + " -c " + std::to_string(s.channels) + " -b " +
                std::to_string(s.bits) + " -e " + (s.bits == 8 ? "unsigned" : "signed") + " '" + made +
                "' synth 0.05 sine 440 2>/dev/null",
            ok);
        ASSERT_TRUE(ok) << "sox could not write " << made;
        const std::string name = dir_.file("sox_info.wav");
        Bytes img = add_info(fixtures::read_file(made));
        fixtures::write_file(name, img);

        // sox's own reading of the annotated file is the reference for samples and length.
        const Bytes samples = sox_samples(name);
        const uint32_t frames = uint32_t(std::stoul(soxi("-s", name)));
        // Road 0 parses the file on disk and road 1 the same bytes in memory; both must give the
        // same format, length, title and samples.
        for (int road = 0; road < 2; ++road) {
            TWAVEIOCB* cb = nullptr;
            const uint32_t rc =
                road == 0 ? wioReadFileInfo(cb, name.c_str(), mmioFourCC('W', 'A', 'V', 'E'), WIO_FILE)
                          : wioBuildFileInfoFromMem(cb, img.data(), uint32_t(img.size()));
            ASSERT_EQ(rc, 0u) << (road == 0 ? "file" : "memory image");
            EXPECT_EQ(cb->Format.wFormatTag, WAVE_FORMAT_PCM);
            EXPECT_EQ(cb->Format.nSamplesPerSec, uint32_t(s.rate));
            EXPECT_EQ(cb->Format.nChannels, s.channels);
            EXPECT_EQ(cb->Format.wBitsPerSample, s.bits);
            EXPECT_EQ(cb->SampleCount, frames);
            EXPECT_EQ(
                RiffNodeText(cb->InfoChunk, RiffFindPIINFO(cb->InfoChunk, mmioFourCC('I', 'N', 'A', 'M'))),
                "From sox");
            ASSERT_EQ(wioWaveOpen(cb), 0u);
            // 64 spare bytes: a read that returns exactly the sample bytes stops at the end of the
            // data and does not run into the LIST chunk.
            Bytes got(samples.size() + 64);
            const int32_t n = wioWaveReadData(cb, got.data(), int32_t(got.size()));
            ASSERT_EQ(n, int32_t(samples.size()));
            got.resize(size_t(n));
            EXPECT_EQ(got, samples);
            wioWaveClose(cb);
            wioFreeFileInfo(cb);
        }
    }
}

}  // namespace
}  // namespace mm
