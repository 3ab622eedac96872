/*
 * Tests TMMWave's save, convert, raw import and info-text operations against real files in a
 * temporary directory. The helpers write a 16-bit mono ramp wave whose samples equal their index,
 * so the expected result of a save with cuts can be rebuilt sample by sample, and sox decodes the
 * output independently of the engine. Failures are checked by the exact text of the EMMWaveError
 * they throw. A count of directory entries confirms that no temporary file is left after a
 * success, a cancel or an error.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/files/mmwave.h"
#include "engine/pcm/mmpcmsup.h"
#include "tests/support/wave_fixtures.h"

using namespace mm;
using mm::fixtures::Bytes;
using mm::fixtures::TempDir;

namespace {

// A 16-bit mono wave file of `frames` samples whose value is their index.
std::string ramp_wave(const TempDir& dir, uint32_t frames, uint32_t rate = 8000,
                      const std::string& name = "src.wav") {
    Bytes data;
    // The cast wraps at 65536, so ramps longer than 65536 frames repeat their values; every test
    // here stays below that.
    for (uint32_t i = 0; i < frames; ++i) mm::fixtures::put16(data, static_cast<uint16_t>(i));
    const std::string path = dir.file(name);
    mm::fixtures::write_file(path, mm::fixtures::pcm_wave(16, 1, rate, data));
    return path;
}

// Returns the what() text of an EMMWaveError thrown by f, or an empty string when nothing is
// thrown; any other exception type escapes and fails the test.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const EMMWaveError& e) {
        return e.what();
    }
    return "";
}

// The sample data of a wave file as sox reads it (raw 16-bit little-endian).
Bytes sox_samples(const std::string& path) {
    const std::string raw = path + ".raw";
    const std::string cmd = "sox -q '" + path + "' -t raw -e signed-integer -b 16 -L '" + raw + "' 2>/dev/null";
    // When sox fails this returns empty Bytes, so the comparison that follows fails instead of
    // reading a missing file.
    if (std::system(cmd.c_str()) != 0) return {};
    Bytes b = mm::fixtures::read_file(raw);
    // The raw file is removed so that only_target_in does not count it.
    std::filesystem::remove(raw);
    return b;
}

// Counts every entry in the directory, source files included, so expected is the total number of
// files and not only the targets.
bool only_target_in(const TempDir& dir, size_t expected) {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++n;
    }
    return n == expected;
}

}  // namespace

TEST(MMWaveOps, SaveWithCutsWritesThePlayRegions) {
    TempDir dir;
    TMMWave w;
    w.SetFileName(ramp_wave(dir, 20000));
    TMMCutList cuts;
    cuts.AddRegion(TMMCutRegion{100, 0, 50, 0});
    cuts.AddRegion(TMMCutRegion{9000, 0, 1000, 0});
    w.SetCutList(&cuts);
    // Only the first 15000 samples play; with the two cut regions removed that leaves 15000 - 50 -
    // 1000 = 13950 samples, or 27900 bytes.
    w.SetEndPos(15000);
    const std::string out = dir.file("out.wav");
    std::vector<int32_t> progress;
    w.OnProgress = [&](TObject*, int32_t cur, int32_t total, bool&) {
        progress.push_back(cur);
        // The total reported to progress is the cut length, not the source length.
        EXPECT_EQ(total, w.GetLengthBytes());
    };
    w.SaveToFile(out);
    EXPECT_FALSE(w.IsOpen());
    EXPECT_EQ(w.GetPosition(), 0);
    Bytes expect;
    for (uint32_t i = 0; i < 15000; ++i)
        if (!(i >= 100 && i < 150) && !(i >= 9000 && i < 10000)) mm::fixtures::put16(expect, uint16_t(i));
    EXPECT_EQ(int32_t(expect.size()), w.GetLengthBytes());
    EXPECT_EQ(sox_samples(out), expect);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), w.GetLengthBytes());
    // Two entries remain: src.wav and out.wav.
    EXPECT_TRUE(only_target_in(dir, 2)) << "no temporary file is left";
}

TEST(MMWaveOps, CancelledOrFailedSaveLeavesTheTargetAlone) {
    struct Case {
        const char* name;
        bool cancel;
        const char* message;
    };
    const Case cases[] = {
        {"cancelled", true, "Saving was aborted"},
        {"source shorter than its header says", false, "Unable to save wave file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string src = ramp_wave(dir, 40000);
        const std::string out = dir.file("target.wav");
        const Bytes before = Bytes{'o', 'l', 'd'};
        mm::fixtures::write_file(out, before);
        TMMWave w;
        w.SetFileName(src);
        // Either cancel at the first progress call, or truncate the source to 30000 data bytes
        // after its 44-byte header while the header still claims 80000 (40000 frames of 2 bytes).
        if (c.cancel)
            w.OnProgress = [](TObject*, int32_t, int32_t, bool& cancel) { cancel = true; };
        else
            std::filesystem::resize_file(src, 44 + 30000);  // the data ends early
        EXPECT_EQ(message_of([&] { w.SaveToFile(out); }), c.message);
        // The previous target bytes must survive, so the save may replace the target only once it
        // has succeeded.
        EXPECT_EQ(mm::fixtures::read_file(out), before);
        EXPECT_TRUE(only_target_in(dir, 2)) << "no temporary file is left";
        EXPECT_FALSE(w.IsOpen());
    }
}

TEST(MMWaveOps, ArgumentAndFormatChecks) {
    TempDir dir;
    const std::string src = ramp_wave(dir, 8000);
    TMMWave empty;
    TMMWave w;
    w.SetFileName(src);
    WAVEFORMATEX four{};
    pcmBuildWaveHeader(&four, 16, 4, 8000);
    WAVEFORMATEX mono8{};
    pcmBuildWaveHeader(&mono8, 8, 1, 8000);
    WAVEFORMATEX slow{};
    // A 2000 Hz target rate fails the conversion validity check, unlike the channel count, which
    // fails the conversion itself.
    pcmBuildWaveHeader(&slow, 16, 1, 2000);
    const std::string out = dir.file("o.wav");
    struct Case {
        const char* name;
        std::function<void()> op;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"save without a source", [&] { empty.SaveToFile(out); }, "Invalid param passed!"},
        {"save without a name", [&] { w.SaveToFile(""); }, "Invalid param passed!"},
        {"convert without a format", [&] { w.ConvertFile(out, nullptr); }, "Invalid param passed!"},
        {"convert to four channels", [&] { w.ConvertFile(out, &four); }, "Unable to convert wave file"},
        {"convert to a rate out of range", [&] { w.ConvertFile(out, &slow); },
         "This wave file is not valid for conversion"},
        {"import without a name", [&] { w.ImportFromRaw("", 16, 1, 8000); }, "Invalid param passed!"},
        {"import 12 bits", [&] { w.ImportFromRaw(src, 12, 1, 8000); }, "Invalid param passed!"},
        {"import 0 channels", [&] { w.ImportFromRaw(src, 16, 0, 8000); }, "Invalid param passed!"},
        {"import 3 channels", [&] { w.ImportFromRaw(src, 16, 3, 8000); }, "Invalid param passed!"},
        {"import rate 0", [&] { w.ImportFromRaw(src, 16, 1, 0); }, "Invalid param passed!"},
        {"import rate 200000", [&] { w.ImportFromRaw(src, 16, 1, 200000); }, "Invalid param passed!"},
        {"info id not known", [&] { w.GetInfoChunk("ABCD"); }, "InfoChunk ABCD not found"},
        {"set info id not known", [&] { w.SetInfoChunk("XYZW", "x"); }, "InfoChunk XYZW not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_of(c.op), c.message);
    }
    // None of the rejected calls created the output file.
    EXPECT_FALSE(std::filesystem::exists(out));
    // A block without a format's block size cannot be copied block by block.
    WAVEFORMATEX bad{};
    pcmBuildWaveHeader(&bad, 16, 1, 8000);
    TMMWave odd;
    odd.SetPWaveFormat(&bad);
    // The format is valid when set; the block size is zeroed afterwards, directly in the IO
    // control block, so the save meets it only while copying.
    odd.GetPWaveIOCB()->Format.nBlockAlign = 0;
    EXPECT_EQ(message_of([&] { odd.SaveToFile(out); }), "Unable to save wave file");
    // A known but unset info id reads as empty, while an unknown id throws.
    EXPECT_EQ(w.GetInfoChunk("INAM"), "");
}

TEST(MMWaveOps, ConvertWritesConvertedPlayRegions) {
    TempDir dir;
    TMMWave w;
    w.SetFileName(ramp_wave(dir, 8000));
    WAVEFORMATEX mono8{};
    pcmBuildWaveHeader(&mono8, 8, 1, 8000);
    const std::string out = dir.file("eight.wav");
    w.ConvertFile(out, &mono8);
    TMMWave r;
    r.SetFileName(out);
    EXPECT_EQ(r.GetBits(), 8);
    // Converting 16-bit samples to 8-bit keeps the sample count, 8000.
    EXPECT_EQ(r.GetLength(), 8000);
}

TEST(MMWaveOps, InfoTextsTravelWithASave) {
    TempDir dir;
    TMMWave w;
    w.SetFileName(ramp_wave(dir, 4000));
    w.SetInfoChunk("INAM", "Station ident");
    EXPECT_EQ(w.GetInfoChunk("INAM"), "Station ident");
    w.SetDispChunk("shown text", false);
    const std::string out = dir.file("named.wav");
    w.SaveToFile(out);
    TMMWave r;
    r.SetFileName(out);
    EXPECT_EQ(r.GetInfoChunk("INAM"), "Station ident");
    // The info text and the full 4000-sample length both carry over to the saved file.
    EXPECT_EQ(r.GetLength(), 4000);
}

TEST(MMWaveOps, ImportFromRaw) {
    TempDir dir;
    Bytes raw;
    // The byte values wrap and only need to be arbitrary; 30000 bytes at 16-bit stereo are 7500
    // frames.
    for (int i = 0; i < 30000; ++i) raw.push_back(uint8_t(i * 13));
    const std::string path = dir.file("take.pcm");
    mm::fixtures::write_file(path, raw);
    TMMWave w;
    int calls = 0;
    w.OnProgress = [&](TObject*, int32_t, int32_t, bool&) { ++calls; };
    w.ImportFromRaw(path, 16, 2, 11025);
    // The output takes the input's base name with a .WAV extension in the same directory, and the
    // wave then points at it.
    EXPECT_EQ(w.GetFileName(), dir.file("take.WAV"));
    EXPECT_EQ(w.GetSampleRate(), 11025);
    EXPECT_EQ(w.GetLengthBytes(), 30000);
    EXPECT_EQ(sox_samples(dir.file("take.WAV")), raw);
    EXPECT_GE(calls, 1);

    // Cancelled: no file and the wave keeps its source.
    const std::string other = dir.file("other.raw");
    mm::fixtures::write_file(other, raw);
    w.OnProgress = [](TObject*, int32_t, int32_t, bool& cancel) { cancel = true; };
    EXPECT_EQ(message_of([&] { w.ImportFromRaw(other, 8, 1, 8000); }), "Import aborted");
    EXPECT_FALSE(std::filesystem::exists(dir.file("other.WAV")));
    // A cancelled import throws, writes no file and leaves the wave on its earlier source.
    EXPECT_EQ(w.GetFileName(), dir.file("take.WAV"));
    w.OnProgress = nullptr;

    // An empty raw file, and a raw file that would be its own output.
    mm::fixtures::write_file(dir.file("empty.raw"), {});
    EXPECT_EQ(message_of([&] { w.ImportFromRaw(dir.file("empty.raw"), 8, 1, 8000); }), "Unable to import wave file");
    const std::string self = dir.file("self.WAV");
    mm::fixtures::write_file(self, raw);
    // Here the input name equals the output name, so the import is refused and the input is left
    // untouched.
    EXPECT_EQ(message_of([&] { w.ImportFromRaw(self, 8, 1, 8000); }), "Unable to import wave file");
    EXPECT_EQ(mm::fixtures::read_file(self), raw);
}
