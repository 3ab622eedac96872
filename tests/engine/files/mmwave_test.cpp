#include "engine/files/mmwave.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "engine/chain/mmmessages.h"
#include "engine/pcm/mmpcmsup.h"
#include "platform/simple_sound.h"
#include "platform/waveout_capture.h"
#include "tests/resources/resource_waves.h"
#include "tests/support/failing_reads.h"
#include "tests/support/sparse_files.h"
#include "tests/support/wave_fixtures.h"

using namespace mm;
using mm::fixtures::Bytes;
using mm::fixtures::TempDir;

namespace {

constexpr uint32_t kHeader = 256;
constexpr uint32_t kRate = 8000;

// A raw 16-bit mono file: a header of kHeader bytes of 0xEE, then `frames`
// samples whose value is their own index (little-endian, as the wave reads
// them), so every delivered sample tells where it came from.
std::string ramp_file(const TempDir& dir, uint32_t frames, const std::string& name = "ramp.raw") {
    Bytes b(kHeader, 0xEE);
    for (uint32_t i = 0; i < frames; ++i) mm::fixtures::put16(b, static_cast<uint16_t>(i));
    const std::string path = dir.file(name);
    mm::fixtures::write_file(path, b);
    return path;
}

PWAVEIOCB raw_block(const std::string& path, uint16_t channels = 1) {
    PWAVEIOCB cb = nullptr;
    EXPECT_EQ(wioBuildFileInfoFromRAW(cb, path.c_str(), kHeader, 16, channels, kRate), 0u);
    return cb;
}

// Reads the opened wave to its end in pieces of `piece` bytes; the 4-byte
// end block is not part of the result.
std::vector<int32_t> read_all(TMMWave& w, int32_t piece, int* endBlocks = nullptr) {
    std::vector<int32_t> out;
    std::vector<uint8_t> buf(static_cast<size_t>(piece));
    for (int guard = 0; guard < 100000; ++guard) {
        const int32_t n = w.ReadDataBytes(buf.data(), piece);
        if (n < 0) break;
        if (w.GetBytesLeft() == 0 && n == 4 && buf[0] == 0 && buf[1] == 0 && buf[2] == 0 && buf[3] == 0 &&
            endBlocks) {
            ++*endBlocks;
            continue;
        }
        for (int32_t i = 0; i + 1 < n; i += 2) out.push_back(buf[size_t(i)] | (buf[size_t(i) + 1] << 8));
    }
    return out;
}

std::vector<int32_t> expected_from(const std::vector<std::pair<int32_t, int32_t>>& regions) {
    std::vector<int32_t> v;
    for (auto [start, count] : regions)
        for (int32_t i = 0; i < count; ++i) v.push_back(start + i);
    return v;
}

}  // namespace

// The play regions of a range less its cuts, and what a full read delivers.
TEST(MMWave, PlayRegionsAndWhatIsRead) {
    struct Case {
        const char* name;
        int32_t start, end;
        std::vector<std::pair<int32_t, int32_t>> cuts;
        std::vector<std::pair<int32_t, int32_t>> regions;
        int32_t length;
    };
    const Case cases[] = {
        {"no cuts", 0, 1000, {}, {{0, 1000}}, 1000},
        {"two cuts", 0, 1000, {{100, 50}, {500, 100}}, {{0, 100}, {150, 350}, {600, 400}}, 850},
        {"start inside a cut", 120, 1000, {{100, 50}}, {{150, 850}}, 850},
        {"cut past the end", 0, 1000, {{900, 500}}, {{0, 900}}, 900},
        {"cut before the range", 300, 1000, {{100, 50}}, {{300, 700}}, 700},
        {"play range and cut", 50, 700, {{100, 50}, {650, 100}}, {{50, 50}, {150, 500}}, 550},
        {"everything cut", 0, 1000, {{0, 1000}}, {{1000, 0}}, 0},
    };
    TempDir dir;
    const std::string path = ramp_file(dir, 1000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMMCutList cuts;
        for (auto [s, n] : c.cuts) cuts.AddRegion(TMMCutRegion{s, 0, n, 0});
        TMMWave w;
        w.SetPWaveIOCB(raw_block(path));
        w.SetCutList(&cuts);
        w.SetEndPos(c.end);
        w.SetStartPos(c.start);
        std::vector<std::pair<int32_t, int32_t>> got;
        for (const TMMCutRegion& r : w.PlayRegions()) {
            got.emplace_back(r.StartSample, r.SampleCount);
            EXPECT_EQ(r.StartByte, uint32_t(r.StartSample) * 2);
            EXPECT_EQ(r.ByteCount, uint32_t(r.SampleCount) * 2);
        }
        EXPECT_EQ(got, c.regions);
        EXPECT_EQ(w.GetLength(), c.length);
        w.OpenFile();
        for (int32_t piece : {2, 70, 4096}) {
            SCOPED_TRACE(piece);
            w.SetPosition(0);
            int ends = 0;
            EXPECT_EQ(read_all(w, piece, &ends), expected_from(c.regions));
            EXPECT_EQ(ends, 0) << "a whole file gives no end block";
        }
        if (c.length == 0) {
            w.SetPosition(0);
            uint8_t b[4] = {1, 2, 3, 4};
            EXPECT_EQ(w.ReadDataBytes(b, 4), -1);
        }
        w.CloseFile();
    }
}

TEST(MMWave, ReadingWhenNotOpenOrEmpty) {
    TempDir dir;
    uint8_t buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    TMMWave empty;
    EXPECT_EQ(empty.ReadDataBytes(buf, 8), -1);
    EXPECT_EQ(empty.GetPosition(), -1);
    EXPECT_EQ(empty.GetLength(), 0);
    EXPECT_EQ(empty.GetSampleRate(), 11025);
    EXPECT_EQ(empty.GetFormatString(), "Unknown");
    TMMWave w;
    w.SetPWaveIOCB(raw_block(ramp_file(dir, 100)));
    EXPECT_EQ(w.ReadDataBytes(buf, 8), -1);  // a fresh raw block: nothing until OpenFile
    for (uint8_t b : buf) EXPECT_EQ(b, 9);
    EXPECT_EQ(w.GetFormatString(), "PCM");
    EXPECT_EQ(w.GetSampleRate(), int32_t(kRate));
}

// A file shorter than its block says: the data, then one zero block (never
// longer than asked for), then -1.
TEST(MMWave, ShortFileEndsWithOneZeroBlock) {
    struct Case {
        int32_t piece;
        int32_t zeros;
    };
    for (Case c : {Case{64, 4}, Case{4, 4}, Case{2, 2}}) {
        SCOPED_TRACE(c.piece);
        TempDir dir;
        const std::string path = ramp_file(dir, 100);
        TMMWave w;
        w.SetPWaveIOCB(raw_block(path));
        std::filesystem::resize_file(path, kHeader + 60 * 2);
        w.OpenFile();
        std::vector<int32_t> got;
        std::vector<uint8_t> buf(static_cast<size_t>(c.piece) + 8, 0x55);
        int32_t n = 0;
        for (int guard = 0; guard < 1000; ++guard) {
            std::fill(buf.begin(), buf.end(), 0x55);
            n = w.ReadDataBytes(buf.data(), c.piece);
            if (n <= 0 || w.GetBytesLeft() == 0) break;
            for (int32_t i = 0; i + 1 < n; i += 2) got.push_back(buf[size_t(i)] | (buf[size_t(i) + 1] << 8));
        }
        // The last data piece ended the loop only when it was the zero block.
        if (n > 0 && !(n == c.zeros && buf[0] == 0 && buf[1] == 0)) {
            for (int32_t i = 0; i + 1 < n; i += 2) got.push_back(buf[size_t(i)] | (buf[size_t(i) + 1] << 8));
            std::fill(buf.begin(), buf.end(), 0x55);
            n = w.ReadDataBytes(buf.data(), c.piece);
        }
        EXPECT_EQ(got, expected_from({{0, 60}}));
        EXPECT_EQ(n, c.zeros);
        for (int32_t i = 0; i < c.zeros; ++i) EXPECT_EQ(buf[size_t(i)], 0);
        for (size_t i = size_t(c.zeros); i < buf.size(); ++i) EXPECT_EQ(buf[i], 0x55) << "byte " << i;
        // Where its audio stopped, not its length: the file was cut short.
        EXPECT_EQ(w.GetPosition(), 60);
        EXPECT_EQ(w.GetReadFault(), WaveFileEndedShort);
        EXPECT_EQ(w.ReadDataBytes(buf.data(), c.piece), -1);
    }
}

// Why the reads ended before the play range, and where the position stays:
// at the length when the file was whole, where the audio stopped when a read
// failed or the file was cut after it was opened. The next open starts afresh.
TEST(MMWave, AFailedReadOrAFileCutShortIsKeptAsTheReadFault) {
    constexpr uint32_t kFrames = 40000;  // 80000 bytes: three fills of the 32 KiB read buffer
    struct Case {
        const char* name;
        int64_t cut_to;  // frames the file keeps once opened; -1: whole
        int fail_from, error;
        int32_t fault, stops_at;
    } const cases[] = {
        {"whole", -1, 0, 0, 0, int32_t{kFrames}},
        {"cut below the position", 30000, 0, 0, WaveFileEndedShort, 30000},
        {"cut to nothing", 0, 0, 0, WaveFileEndedShort, 0},
        {"EIO from the second read", -1, 2, EIO, EIO, -1},  // -1: after the first read's audio
        {"share gone from the first read", -1, 1, ENOTCONN, ENOTCONN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = ramp_file(dir, kFrames);
        TMMWave w;
        w.SetPWaveIOCB(raw_block(path));
        w.OpenFile();
        if (c.cut_to >= 0) std::filesystem::resize_file(path, kHeader + uint64_t(c.cut_to) * 2);
        std::optional<quelmo::fixtures::FailingReads> failing;
        if (c.fail_from > 0) failing.emplace(path, c.fail_from, c.error);
        int end_blocks = 0;
        const std::vector<int32_t> got = read_all(w, 4096, &end_blocks);
        const auto heard = static_cast<int32_t>(got.size());
        if (c.stops_at >= 0)
            EXPECT_EQ(heard, c.stops_at);
        else
            EXPECT_TRUE(heard > 0 && heard < int32_t{kFrames}) << heard;
        EXPECT_EQ(got, expected_from({{0, heard}}));
        EXPECT_EQ(end_blocks, c.fault != 0 ? 1 : 0);  // a stream that ends early ends with the zero block
        EXPECT_EQ(w.GetReadFault(), c.fault);
        EXPECT_EQ(w.GetPosition(), heard);
        failing.reset();
        w.CloseFile();
        w.OpenFile();
        EXPECT_EQ(w.GetReadFault(), 0);
    }
}

TEST(MMWave, Positions) {
    TempDir dir;
    const std::string path = ramp_file(dir, 1000);
    struct Case {
        const char* name;
        int32_t set;
        int32_t echoed;
        int32_t firstSample;  // -1: nothing to read
    };
    const Case cases[] = {
        {"middle", 300, 300, 300},
        {"start", 0, 0, 0},
        {"last", 999, 999, 999},
        {"at the length", 1000, 1000, -1},
        {"past the length", 5000, 5000, -1},
        {"negative", -20, -20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TMMWave w;
        w.SetPWaveIOCB(raw_block(path));
        w.OpenFile();
        w.SetPosition(c.set);
        EXPECT_EQ(w.GetPosition(), c.echoed);
        uint8_t b[2];
        const int32_t n = w.ReadDataBytes(b, 2);
        if (c.firstSample < 0) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(w.GetBytesLeft(), 0);
        } else {
            ASSERT_EQ(n, 2);
            EXPECT_EQ(b[0] | (b[1] << 8), c.firstSample);
            EXPECT_EQ(w.GetPosition(), c.firstSample + 1);
        }
    }
}

// A raw 48 kHz stereo region of a sparse file past 2^32 bytes, in
// milliseconds: length, bytes left and what is read at places just below and
// above 2^31 and 2^32 bytes.
TEST(MMWave, PositionsAndReadsPastTwoAndFourGibibytes) {
    TempDir dir;
    const std::string path = dir.file("long.daf");
    constexpr uint64_t kData = (uint64_t{1} << 32) + 2 * 192000;
    const int32_t marks_ms[] = {11184000, 11185000, 22369000, 22370000, 22371000};
    std::vector<quelmo::fixtures::FilePiece> pieces;
    for (const int32_t ms : marks_ms) {
        const uint64_t at = uint64_t(ms) * 192;
        pieces.push_back({kHeader + at, quelmo::fixtures::counting_frames(at / 4, 48, false)});
    }
    quelmo::fixtures::write_sparse_file(path, Bytes(kHeader, 0xEE), kHeader + kData, pieces);
    PWAVEIOCB cb = nullptr;
    ASSERT_EQ(wioBuildFileInfoFromRAW(cb, path.c_str(), kHeader, 16, 2, 48000), 0u);
    TMMWave w;
    w.SetTimeFormat(TMMTimeFormats::tfMillisecond);
    w.SetPWaveIOCB(cb);
    EXPECT_EQ(w.GetLengthSamples(), int32_t(kData / 4));
    EXPECT_EQ(w.GetLengthBytes(), int64_t(kData));
    EXPECT_EQ(w.GetLength(), 22371621);
    EXPECT_EQ(w.GetFileSize(), int64_t(kHeader + kData));
    w.OpenFile();
    EXPECT_EQ(w.GetBytesLeft(), int64_t(kData));
    for (size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE(testing::Message() << marks_ms[i] << " ms");
        const int64_t at = int64_t{marks_ms[i]} * 192;
        w.SetPosition(marks_ms[i]);
        EXPECT_EQ(w.GetPosition(), marks_ms[i]);
        EXPECT_EQ(w.GetBytesLeft(), int64_t(kData) - at);
        Bytes got(192);
        ASSERT_EQ(w.ReadDataBytes(got.data(), 192), 192);
        EXPECT_EQ(got, pieces[i].bytes);
        EXPECT_EQ(w.GetPosition(), marks_ms[i] + 1);
        EXPECT_EQ(w.GetBytesLeft(), int64_t(kData) - at - 192);
    }
    // An end past 2^31 bytes ends the play range there.
    w.SetEndPos(11185001);
    w.SetPosition(11185000);
    Bytes got(4096);
    EXPECT_EQ(w.ReadDataBytes(got.data(), 4096), 192);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 192), pieces[1].bytes);
    w.CloseFile();
}

TEST(MMWave, PositionBeforeOpenAndEndPosWaitsForPositioning) {
    TempDir dir;
    const std::string path = ramp_file(dir, 1000);
    TMMWave w;
    w.SetPWaveIOCB(raw_block(path));
    w.SetPosition(900);
    EXPECT_EQ(w.GetPosition(), 900);
    w.OpenFile();
    EXPECT_EQ(read_all(w, 64), expected_from({{900, 100}}));

    w.SetPosition(0);
    w.SetEndPos(10);  // the running read keeps its extent
    EXPECT_EQ(w.GetLength(), 10);
    EXPECT_EQ(read_all(w, 400).size(), 1000u);
    w.SetPosition(0);
    EXPECT_EQ(read_all(w, 400), expected_from({{0, 10}}));

    w.SetStartPos(5);
    w.SetEndPos(2);  // below the start: an empty range
    EXPECT_EQ(w.GetEndPos(), 5);
    EXPECT_EQ(w.GetLength(), 0);
    w.SetEndPos(99999);  // beyond the data: the data's end
    EXPECT_EQ(w.GetEndPos(), 1000);
    w.CloseFile();
    EXPECT_EQ(w.GetPosition(), 0);
    EXPECT_EQ(w.GetBytesLeft(), 0);
}

TEST(MMWave, MillisecondTimeFormat) {
    TempDir dir;
    TMMWave w;
    w.SetTimeFormat(TMMTimeFormats::tfMillisecond);
    w.SetPWaveIOCB(raw_block(ramp_file(dir, 8000)));  // one second
    EXPECT_EQ(w.GetLength(), 1000);
    w.OpenFile();
    w.SetPosition(250);
    uint8_t b[2];
    ASSERT_EQ(w.ReadDataBytes(b, 2), 2);
    EXPECT_EQ(b[0] | (b[1] << 8), 2000);
    w.SetEndPos(500);
    w.SetPosition(0);
    EXPECT_EQ(w.GetLength(), 500);
}

TEST(MMWave, SourceChangesAndNotices) {
    TempDir dir;
    const std::string path = ramp_file(dir, 100);
    TMMWave w;
    int notices = 0;
    TMMObserver obs;
    obs.OnNotify = [&](TMMObserver*, TObject* data) {
        EXPECT_EQ(data, &w);
        ++notices;
    };
    w.AddObserver(&obs);
    PWAVEIOCB cb = raw_block(path);
    w.SetPWaveIOCB(cb);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(w.GetFileName(), path);
    w.SetPWaveIOCB(cb);  // the same block: nothing
    EXPECT_EQ(notices, 1);
    w.SetPWaveIOCB(raw_block(path));  // the old block is freed (the sanitizer build checks)
    EXPECT_EQ(notices, 2);
    EXPECT_NE(w.GetPWaveIOCB(), nullptr);

    // Names: not a wave, missing, missing but allowed.
    const std::string text = dir.file("not-a-wave.wav");
    mm::fixtures::write_file(text, Bytes(100, 'x'));
    struct Case {
        std::string name;
        bool mustExist;
        const char* error;  // nullptr: no error
    };
    const Case cases[] = {
        {text, true, "Invalid wave file..."},
        {dir.file("missing.wav"), true, "Error reading wave file"},
        {dir.file("missing.wav"), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.SetFileMustExist(c.mustExist);
        if (c.error) {
            try {
                w.SetFileName(c.name);
                ADD_FAILURE() << "no error";
            } catch (const EMMWaveError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_NE(w.GetPWaveIOCB(), nullptr) << "the old source stays";
        } else {
            const int before = notices;
            w.SetFileName(c.name);
            EXPECT_EQ(w.GetPWaveIOCB(), nullptr);
            EXPECT_EQ(w.GetFileName(), c.name);
            EXPECT_EQ(notices, before + 1);
        }
    }
    w.SetFileName("");
    EXPECT_EQ(w.GetFileName(), "");
}

// "RESOURCE://N" names the program's WAVE resource N (tests/resources): a
// file wave reads it in place, a memory wave copies it into its image; both
// play range and cuts work on it as on a file.
TEST(MMWave, ResourceNamesReadTheProgramsWaveResources) {
    const Bytes expect = mm::fixtures::tone_resource_data();
    for (bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory wave" : "file wave");
        TMMWave w;
        w.SetMemoryImage(memory);
        int notices = 0;
        w.OnChange = [&](TObject*) { ++notices; };
        w.SetFileName("resource://tone");
        EXPECT_EQ(notices, 1);
        EXPECT_EQ(w.GetLength(), int32_t(mm::fixtures::kToneFrames));
        EXPECT_EQ(w.GetSampleRate(), int32_t(mm::fixtures::kToneRate));
        EXPECT_EQ(w.GetMode(), TMMMode::mStereo);
        if (!memory) {
            EXPECT_EQ(w.GetFileName(), "resource://tone");
            w.SetFileName("resource://tone");  // the same resource: nothing
            EXPECT_EQ(notices, 1);
        }
        w.OpenFile();
        std::vector<uint8_t> buf(expect.size() + 100);
        ASSERT_EQ(w.ReadDataBytes(buf.data(), int32_t(buf.size())), int32_t(expect.size()));
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), buf.begin()));
        w.SetPosition(2000);
        ASSERT_EQ(w.ReadDataBytes(buf.data(), 8), 8);
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 8, expect.begin() + 8000));
        w.CloseFile();
    }
}

TEST(MMWave, MissingOrForeignResourcesAndPointerNamesAreRefused) {
    struct Case {
        std::string name;
        const char* error;
    };
    const Case cases[] = {
        {"RESOURCE://NOPE", "Error reading wave file"},
        {"RESOURCE://TEXT", "Invalid wave file..."},
        {"POINTER://12345678", "Error reading wave file"},
        {"pointer://0", "Error reading wave file"},
    };
    for (bool memory : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (memory ? " (memory wave)" : " (file wave)"));
            TMMWave w;
            w.SetMemoryImage(memory);
            w.SetFileMustExist(false);  // a name still to be made is no way round it
            w.SetFileName("RESOURCE://TONE");
            try {
                w.SetFileName(c.name);
                ADD_FAILURE() << "no error";
            } catch (const EMMWaveError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_EQ(w.GetLength(), int32_t(mm::fixtures::kToneFrames)) << "the old source stays";
        }
    }
}

// PlaySound hands the wave's whole file or image to the sound service, which
// plays it on the wave output; StopSound, and emptying the wave, stop it.
TEST(MMWave, PlaySoundPlaysTheWaveAndStopSoundStopsIt) {
    auto sink = std::make_shared<quelmo::platform::CaptureSink>(quelmo::platform::CaptureCompletion::Instant);
    quelmo::platform::ScopedWaveOutBackend scoped(sink);
    TempDir dir;
    const Bytes data = mm::fixtures::pcm16(3000, 2, mm::fixtures::ramp16);
    const std::string path = dir.file("tone.wav");
    mm::fixtures::write_file(path, mm::fixtures::pcm_wave(16, 2, 22050, data));

    TMMWave empty;
    EXPECT_FALSE(empty.PlaySound(TMMPlayMode::pmSync));

    TMMWave file;
    file.SetFileName(path);
    file.SetStartPos(1000);  // the service plays the file, not the play range
    ASSERT_TRUE(file.PlaySound(TMMPlayMode::pmSync));
    EXPECT_EQ(sink->played(), data);
    EXPECT_FALSE(sink->is_open());

    TMMWave memory;
    memory.SetMemoryImage(true);
    memory.SetFileName(path);
    sink->clear_record();
    ASSERT_TRUE(memory.PlaySound(TMMPlayMode::pmSync));
    EXPECT_EQ(sink->played(), data);

    TMMWave resource;
    resource.SetFileName("RESOURCE://TONE");
    sink->clear_record();
    ASSERT_TRUE(resource.PlaySound(TMMPlayMode::pmSync));
    EXPECT_EQ(sink->played(), mm::fixtures::tone_resource_data());

    // A raw PCM region is no RIFF WAVE file: the service refuses it.
    TMMWave raw;
    raw.SetPWaveIOCB(raw_block(ramp_file(dir, 100)));
    EXPECT_FALSE(raw.PlaySound(TMMPlayMode::pmAsync));

    // Without waiting, until stopped.
    sink->set_mode(quelmo::platform::CaptureCompletion::Manual);
    for (TMMPlayMode mode : {TMMPlayMode::pmAsync, TMMPlayMode::pmLoop}) {
        sink->clear_record();
        ASSERT_TRUE(file.PlaySound(mode));
        EXPECT_TRUE(quelmo::platform::sound_playing());
        file.StopSound();
        EXPECT_FALSE(quelmo::platform::sound_playing());
        EXPECT_FALSE(sink->is_open());
    }
    ASSERT_TRUE(memory.PlaySound(TMMPlayMode::pmLoop));
    memory.ClearWave();  // the image goes: so does its sound
    EXPECT_FALSE(quelmo::platform::sound_playing());
    EXPECT_FALSE(sink->is_open());
}

TEST(MMWave, WaveFileIsReadByName) {
    TempDir dir;
    const std::string path = dir.file("tone.wav");
    mm::fixtures::write_file(
        path, mm::fixtures::pcm_wave(16, 2, 22050, mm::fixtures::pcm16(500, 2, mm::fixtures::ramp16)));
    TMMWave w;
    w.SetFileName(path);
    EXPECT_EQ(w.GetLength(), 500);
    EXPECT_EQ(w.GetMode(), TMMMode::mStereo);
    EXPECT_EQ(w.GetBits(), 16);
    w.OpenFile();
    std::vector<uint8_t> buf(4000);
    EXPECT_EQ(w.ReadDataBytes(buf.data(), 4000), 2000);
    const Bytes expect = mm::fixtures::pcm16(500, 2, mm::fixtures::ramp16);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), buf.begin()));
    EXPECT_THROW(w.GetPWaveData(), EMMWaveError);
}

// Where no wave file can be made, CreateFile raises the wave's own error 139
// and keeps what the wave held. A folder without write access is tried in a
// child process that gives up the super-user's rights, which ignore them.
TEST(MMWave, CreateFileWhereNoFileCanBeMadeRaisesTheWaveError) {
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string locked = dir.file("locked");
    ASSERT_TRUE(std::filesystem::create_directory(locked));
    const std::string existing = locked + "/old.wav";
    mm::fixtures::write_file(existing, Bytes(100, 'x'));
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    const std::string held = ramp_file(dir, 100);
    WAVEFORMATEX fmt{};
    pcmBuildWaveHeader(&fmt, 16, 1, 8000);

    // 0 when the wave error 139 came and the wave still holds its source.
    const auto create = [&](const std::string& name) {
        TMMWave w;
        w.SetPWaveIOCB(raw_block(held));
        try {
            w.CreateFile(name, &fmt);
            return 1;
        } catch (const EMMWaveError& e) {
            if (e.what() != LoadResStr(139)) return 2;
        } catch (...) {
            return 3;
        }
        return w.GetFileName() == held && w.GetPWaveIOCB() ? 0 : 4;
    };
    const struct {
        const char* what;
        std::string name;
    } cases[] = {
        {"a folder that does not exist", dir.file("missing/new.wav")},
        {"a new file in a folder without write access", locked + "/new.wav"},
        {"a file to replace in a folder without write access", existing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(5);
            ::_exit(create(c.name));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1 no error, 2 another text, 3 another class, 4 source lost, 5 no rights to give up";
    }
    EXPECT_TRUE(std::filesystem::exists(existing));
    ::chmod(locked.c_str(), 0755);
}

TEST(MMWave, AssignAndIgnoreFades) {
    TempDir dir;
    const std::string path = ramp_file(dir, 100);
    TMMCutList cuts;
    TMMWave a, b;
    a.SetPWaveIOCB(raw_block(path));
    // A raw region is no RIFF file: assigning it loads the name and fails.
    EXPECT_THROW(b.Assign(&a), EMMWaveError);
    EXPECT_EQ(b.GetPWaveIOCB(), nullptr);

    TMMWave fmt;
    fmt.SetPWaveFormat(a.GetPWaveFormat());
    fmt.SetCutList(&cuts);
    fmt.SetTimeFormat(TMMTimeFormats::tfByte);
    b.Assign(&fmt);  // an empty block of the same format, the same cut list
    ASSERT_NE(b.GetPWaveFormat(), nullptr);
    EXPECT_EQ(b.GetPWaveFormat()->nSamplesPerSec, kRate);
    EXPECT_EQ(b.GetCutList(), &cuts);
    EXPECT_EQ(b.GetTimeFormat(), TMMTimeFormats::tfByte);
    b.Assign(nullptr);
    EXPECT_EQ(b.GetCutList(), nullptr);
    EXPECT_EQ(b.GetPWaveIOCB(), nullptr);

    TMMWave mem;
    mem.SetMemoryImage(true);
    TMMWave file;
    EXPECT_THROW(file.Assign(&mem), EConvertError);
    PWAVEIOCB refused = raw_block(path);
    EXPECT_THROW(mem.SetPWaveIOCB(refused), EMMWaveError);  // not taken: still the caller's
    wioFreeFileInfo(refused);

    a.OpenFile();
    EXPECT_THROW(a.SetIgnoreFades(true), EMMWaveError);
    a.CloseFile();
    a.SetIgnoreFades(true);
    EXPECT_TRUE(a.GetIgnoreFades());
}

// A wave that builds a play fade list (silence at the start, unity at 100
// bytes): reads are faded unless fades are ignored.
TEST(MMWave, PlayFadesApplyWhileReading) {
    struct FadingWave : TMMWave {
        void InitPlayFadeList(bool) override {
            if (!FPlayFadeList) FPlayFadeList = std::make_unique<TMMFadeList>();
            FPlayFadeList->Clear();
            FPlayFadeList->Add(TMMFadePoint{0, 0, 0, 0, 0});
            FPlayFadeList->Add(TMMFadePoint{100, 0, 0, 0, 0});
            FPlayFadeList->CurrentPosition = 0;
            FPlayFadeList->CurrentLeft = 0;
        }
    };
    TempDir dir;
    const std::string path = ramp_file(dir, 100);
    for (bool ignore : {false, true}) {
        SCOPED_TRACE(ignore);
        FadingWave w;
        w.SetPWaveIOCB(raw_block(path));
        w.SetIgnoreFades(ignore);
        w.OpenFile();
        const std::vector<int32_t> got = read_all(w, 64);
        ASSERT_EQ(got.size(), 100u);
        EXPECT_EQ(got[10], ignore ? 10 : 0);
        EXPECT_EQ(got[60], 60);
    }
}

// The display timer reads the position and the user-interface thread moves
// it while another thread reads: every piece read is one contiguous run of
// the ramp (a read never sees half a positioning).
TEST(MMWave, PositioningWhileAnotherThreadReads) {
    // The ramp's sample n holds the value n, so every read tells where it
    // started. A read must go on where the one before ended, or start at a
    // position that was set meanwhile; once a positioning has surely
    // happened between two reads, only a position set meanwhile will do.
    TempDir dir;
    constexpr int32_t kFrames = 20000;
    constexpr int kSets = 500;
    const std::string path = ramp_file(dir, kFrames);
    TMMWave w;
    w.SetPWaveIOCB(raw_block(path));
    w.OpenFile();
    std::vector<int32_t> targets(kSets);
    for (int i = 0; i < kSets; ++i) targets[size_t(i)] = (i * 7919) % kFrames;
    std::atomic<int> sets_done{0};
    std::atomic<bool> stop{false};
    // Now and then the reader is held between two reads while two
    // positionings happen, so that some read surely follows a positioning
    // however the threads are scheduled.
    std::atomic<bool> hold{false}, holding{false};
    std::atomic<int> not_contiguous{0}, wrong_start{0}, reads_after_a_set{0}, reads{0};
    std::thread reader([&] {
        std::vector<uint8_t> buf(512);
        int32_t next = 0;  // where a read that continues starts
        int after_prev = 0;
        while (!stop) {
            while (hold && !stop) {
                holding = true;
                std::this_thread::yield();
            }
            holding = false;
            const int before = sets_done.load();
            const int32_t n = w.ReadDataBytes(buf.data(), 512);
            const int after = sets_done.load();
            if (n > 4) {
                const int32_t first = buf[0] | (buf[1] << 8);
                bool from_a_set = false;
                for (int j = std::max(0, before - 1); j <= std::min(after, kSets - 1); ++j)
                    if (targets[size_t(j)] == first) from_a_set = true;
                const bool continued = first == next && before < after_prev + 2;
                if (!continued && !from_a_set) ++wrong_start;
                if (from_a_set && before >= after_prev + 2) ++reads_after_a_set;
                int32_t prev = first;
                for (int32_t k = 2; k + 1 < n; k += 2) {
                    const int32_t v = buf[size_t(k)] | (buf[size_t(k) + 1] << 8);
                    if (v != prev + 1) ++not_contiguous;
                    prev = v;
                }
                next = prev + 1;
            }
            after_prev = after;
            ++reads;
            if (n < 0) std::this_thread::yield();  // at the end until the next positioning
        }
    });
    const auto wait_until = [](const std::function<bool()>& pred) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!pred() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    };
    for (int i = 0; i < kSets; ++i) {
        if (i % 50 == 1) {
            hold = true;
            wait_until([&] { return holding.load(); });
        }
        w.SetPosition(targets[size_t(i)]);
        sets_done = i + 1;
        if (i % 50 == 2) hold = false;
        if (i % 8 == 0 || i % 50 == 2) {
            // Let the reader read twice after this positioning, however loaded the machine is.
            const int r0 = reads.load();
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (reads.load() < r0 + 2 && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    reader.join();
    EXPECT_EQ(not_contiguous.load(), 0);
    EXPECT_EQ(wrong_start.load(), 0);
    EXPECT_GT(reads_after_a_set.load(), 0) << "no read followed a positioning";
    // And with nobody else reading, the next read starts exactly at the new position.
    w.SetPosition(1234);
    uint8_t b[8];
    ASSERT_EQ(w.ReadDataBytes(b, 8), 8);
    EXPECT_EQ(b[0] | (b[1] << 8), 1234);
    EXPECT_EQ(w.GetPosition(), 1238);
}
