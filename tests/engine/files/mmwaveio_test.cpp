/*
 * Tests the wave I/O routines that parse RIFF WAVE images from files, memory, program resources
 * and raw regions into a TWAVEIOCB control block, then open, position, read, write and close the
 * data through it. A parse fills the block's format, data offset, byte and sample counts and its
 * INFO and DISP annotations. wioWaveOpen comes before positioned reads, and wioWaveClose resets
 * the position and, after writes, rewrites the sizes in the file. Conversions between bytes,
 * samples and milliseconds are checked plainly, in 64 bits, for block-coded formats and with a
 * byte rate override. The helpers compare a file parse with a memory parse of the same image, and
 * Block frees each control block when a test ends.
 */
#include "engine/files/mmwaveio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocale>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/chain/mmglobalmem.h"
#include "engine/pcm/mmpcmsup.h"
#include "tests/resources/resource_waves.h"
#include "tests/support/sparse_files.h"
#include "tests/support/wave_fixtures.h"

namespace mm {
namespace {

using fixtures::Bytes;
using fixtures::Chunk;
using fixtures::TempDir;

constexpr FOURCC kWAVE = mmioFOURCC('W', 'A', 'V', 'E');

// A PCM format filled by pcmBuildWaveHeader, which derives block align and byte rate; e.g. pcm(16,
// 2, 44100) has align 4 and 176400 bytes per second.
WAVEFORMATEX pcm(uint16_t bits, uint16_t channels, int32_t rate) {
    WAVEFORMATEX f{};
    pcmBuildWaveHeader(&f, bits, channels, rate);
    return f;
}

// Frees a control block when the test ends, whatever happened.
struct Block {
    // Null until a routine succeeds; the failing calls tested here leave it null, so the
    // destructor frees only a block that was built.
    TWAVEIOCB* cb = nullptr;
    ~Block() {
        if (cb) wioFreeFileInfo(cb);
    }
    // Lets a test write b->Field for the block's members.
    TWAVEIOCB* operator->() const { return cb; }
};

// What the parser made of one source, for comparing the file and memory roads.
struct Parsed {
    uint32_t rc = 0;
    uint32_t data_offset = 0, data_bytes = 0, sample_count = 0, file_size = 0;
    WAVEFORMATEX format{};
    std::string inam;
    // Field by field, with the format compared as raw bytes, so a memory parse must match a file
    // parse exactly.
    bool operator==(const Parsed& o) const {
        return rc == o.rc && data_offset == o.data_offset && data_bytes == o.data_bytes &&
               sample_count == o.sample_count && file_size == o.file_size &&
               std::memcmp(&format, &o.format, sizeof format) == 0 && inam == o.inam;
    }
};

Parsed summarize(uint32_t rc, TWAVEIOCB* cb) {
    Parsed p;
    p.rc = rc;
    // A parse yields a block exactly when it returns 0.
    EXPECT_EQ(rc == 0, cb != nullptr);
    if (cb) {
        p.data_offset = cb->DataOffset;
        p.data_bytes = cb->DataBytes;
        p.sample_count = cb->SampleCount;
        p.file_size = cb->FileSize;
        p.format = cb->Format;
        p.inam = RiffNodeText(cb->InfoChunk, RiffFindPIINFO(cb->InfoChunk, mmioFourCC('I', 'N', 'A', 'M')));
        // A fresh parse plays the whole data, so the play range ends at the sample count, and it
        // leaves no file open.
        EXPECT_EQ(cb->LastSample, cb->SampleCount);
        EXPECT_EQ(cb->Handle, nullptr);
        // Freed here, so a Parsed holds only copies.
        wioFreeFileInfo(cb);
    }
    return p;
}

// Every call writes over the same name; the block must record WIO_FILE.
Parsed parse_file(const TempDir& dir, const Bytes& img) {
    const std::string name = dir.file("parse.wav");
    fixtures::write_file(name, img);
    TWAVEIOCB* cb = nullptr;
    const uint32_t rc = wioReadFileInfo(cb, name.c_str(), kWAVE, WIO_FILE);
    if (cb) {
        EXPECT_EQ(cb->Flags, WIO_FILE);
    }
    return summarize(rc, cb);
}

// Taken by value: the copy in img lives until after summarize has freed the block.
Parsed parse_memory(Bytes img) {
    TWAVEIOCB* cb = nullptr;
    const uint32_t rc = wioBuildFileInfoFromMem(cb, img.data(), uint32_t(img.size()));
    if (cb) {
        EXPECT_EQ(cb->Flags, WIO_MEMORY);
    }
    return summarize(rc, cb);
}

// n frames of the ramp pattern, 4 bytes each in stereo.
Bytes frames16(uint32_t n, uint16_t channels = 2) {
    return fixtures::pcm16(n, channels, fixtures::ramp16);
}

// Appends extra bytes counting from 1.
Bytes with_tail(Bytes b, size_t extra) {
    for (size_t i = 0; i < extra; ++i) b.push_back(uint8_t(i + 1));
    return b;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One parser input with the expected code and, on success, the offsets, sizes and format fields;
// the last three default to 0 for failing cases.
struct ParserCase {
    const char* name;
    Bytes image;
    uint32_t rc;
    uint32_t data_offset, data_bytes, sample_count;
    uint16_t align = 0, cb_size = 0;
    uint32_t avg = 0;
};

std::vector<ParserCase> parser_cases() {
    const Bytes fmt = fixtures::pcm_fmt(16, 2, 44100);
    const Bytes data = frames16(100);
    std::vector<ParserCase> c;
    // 12 bytes of RIFF header and the 24-byte fmt chunk put the data at 36 + 8 = 44; 100 stereo
    // 16-bit frames are 400 bytes; 44100 * 4 = 176400 bytes per second.
    c.push_back({"well formed, 16-byte PCM fmt", fixtures::pcm_wave(16, 2, 44100, data), 0, 36 + 8, 400, 100,
                 4, 0, 176400});
    // 403 bytes stand under a size of 100000: the data ends at the end of the file and is cut to
    // whole 4-byte blocks, 400.
    c.push_back({"data size past the end, data last",
                 fixtures::riff_image("WAVE", {{"fmt ", fmt}, {"data", with_tail(data, 3), 100000u, false}}),
                 0, 44, 400, 100, 4, 0, 176400});
    // 8 bytes after the form join the data: 408 bytes, 102 frames.
    c.push_back({"trailing bytes after the form count as data",
                 with_tail(fixtures::pcm_wave(16, 2, 44100, data), 8), 0, 44, 408, 102, 4, 0, 176400});
    // A LIST after the data does not enter it; the data keeps its own 400 bytes.
    c.push_back(
        {"data then LIST ends at the LIST header",
         fixtures::riff_image("WAVE", {{"fmt ", fmt}, {"data", data}, fixtures::info_list({{"INAM", "x"}})}),
         0, 44, 400, 100, 4, 0, 176400});
    // A RIFF size beyond the file changes nothing.
    c.push_back({"RIFF size larger than the file",
                 fixtures::riff_image("WAVE", {{"fmt ", fmt}, {"data", data}}, 0x7FFFFFF0u), 0, 44, 400, 100,
                 4, 0, 176400});
    // The stored align 6 first cuts 400 bytes to 66 blocks, 396; then align 4 and 176400 bytes per
    // second are recomputed from channels, bits and rate, so 396 bytes are 99 frames.
    c.push_back({"wrong stored align and rate: cut by the stored, then recomputed",
                 fixtures::riff_image(
                     "WAVE", {{"fmt ", fixtures::fmt_body(1, 2, 44100, 1000, 6, 16)}, {"data", data}}),
                 0, 44, 396, 99, 4, 0, 176400});
    // cbSize 1000 with 2 extra bytes in the chunk becomes 2; the fmt chunk is 8 + 20 bytes, so
    // data starts at 12 + 28 + 8; 512 bytes are two 256-byte blocks of 505 samples, 1010; the
    // stored byte rate 4055 is kept.
    c.push_back({"cbSize larger than its chunk is cut to the chunk",
                 fixtures::riff_image("WAVE", {{"fmt ", fixtures::fmt_body(0x11, 1, 8000, 4055, 256, 4, true,
                                                                           1000, Bytes{0xF9, 0x01})},
                                               {"data", Bytes(512, 0)}}),
                 0, 12 + 28 + 8, 512, 1010, 256, 2, 4055});
    // The junk chunk's size 0xFFFFFFFF added to its offset wraps past 32 bits, and the parse fails
    // with 101, as when fmt is missing.
    c.push_back(
        {"a chunk size that wraps 32 bits before fmt",
         fixtures::riff_image("WAVE", {{"junk", Bytes(4, 0), 0xFFFFFFFFu}, {"fmt ", fmt}, {"data", data}}),
         101, 0, 0, 0});
    // The oversized fmt is read up to the end of the file; a valid format comes from it and there
    // is no data.
    c.push_back({"a fmt size past the end: read to the end, no data",
                 fixtures::riff_image("WAVE", {{"fmt ", concat(fmt, Bytes(6, 0)), 0xFFFFFFF0u, false}}), 0, 0,
                 0, 0, 4, 0, 176400});
    c.push_back({"fmt without data gives empty data", fixtures::riff_image("WAVE", {{"fmt ", fmt}}), 0, 0, 0,
                 0, 4, 0, 176400});
    // RIFX, another form type, or 4 bytes alone fail with 106; the cases after them, with a
    // missing or bad format, fail with 101.
    c.push_back({"not RIFF", fixtures::text_bytes(std::string("RIFX\x04\0\0\0WAVE", 12)), 106, 0, 0, 0});
    c.push_back({"not WAVE", fixtures::riff_image("AVI ", {{"fmt ", fmt}, {"data", data}}), 106, 0, 0, 0});
    c.push_back({"too short for a header", fixtures::text_bytes("RIFF"), 106, 0, 0, 0});
    c.push_back({"no fmt", fixtures::riff_image("WAVE", {{"data", data}}), 101, 0, 0, 0});
    c.push_back(
        {"zero channels",
         fixtures::riff_image("WAVE", {{"fmt ", fixtures::fmt_body(1, 0, 44100, 0, 0, 16)}, {"data", data}}),
         101, 0, 0, 0});
    c.push_back(
        {"zero rate",
         fixtures::riff_image("WAVE", {{"fmt ", fixtures::fmt_body(1, 2, 0, 0, 4, 16)}, {"data", data}}), 101,
         0, 0, 0});
    c.push_back({"zero stored block align",
                 fixtures::riff_image(
                     "WAVE", {{"fmt ", fixtures::fmt_body(1, 2, 44100, 176400, 0, 16)}, {"data", data}}),
                 101, 0, 0, 0});
    // 4-bit mono PCM gives 1 * 4 / 8 = 0 bytes per block.
    c.push_back({"PCM width that gives no block",
                 fixtures::riff_image(
                     "WAVE", {{"fmt ", fixtures::fmt_body(1, 1, 44100, 44100, 1, 4)}, {"data", data}}),
                 101, 0, 0, 0});
    // A non-PCM format needs its stored byte rate; 0 is refused.
    c.push_back({"compressed with zero byte rate",
                 fixtures::riff_image(
                     "WAVE", {{"fmt ", fixtures::fmt_body(2, 1, 8000, 0, 256, 4, true, 0)}, {"data", data}}),
                 101, 0, 0, 0});
    // 4 bytes cover only the tag and channel count, leaving rate and align 0.
    c.push_back({"a short fmt leaves fields zero",
                 fixtures::riff_image("WAVE", {{"fmt ", Bytes{1, 0, 2, 0}}, {"data", data}}), 101, 0, 0, 0});
    // The scan stops at a chunk that leaves the form once fmt and data were
    // seen, so the data runs to the end of the file.
    c.push_back(
        {"a LIST INFO that claims the whole file",
         fixtures::riff_image(
             "WAVE", {{"fmt ", fmt}, {"data", data}, {"LIST", fixtures::text_bytes("INFO"), 0xFFFFFFF0u}}),
         0, 44, 412, 103, 4, 0, 176400});
    return c;
}

TEST(WioParser, FixtureTableAgreesForFilesAndMemoryImages) {
    TempDir dir;
    for (const auto& c : parser_cases()) {
        SCOPED_TRACE(c.name);
        const Parsed file = parse_file(dir, c.image);
        const Parsed mem = parse_memory(c.image);
        // The file road and the memory road must reach the same result, whether success or
        // failure.
        EXPECT_EQ(file, mem);
        EXPECT_EQ(file.rc, c.rc);
        // A failing parse has no block, so only its code is checked.
        if (c.rc != 0) continue;
        EXPECT_EQ(file.data_offset, c.data_offset);
        EXPECT_EQ(file.data_bytes, c.data_bytes);
        EXPECT_EQ(file.sample_count, c.sample_count);
        // FileSize is the image's true size, not the stored RIFF size.
        EXPECT_EQ(file.file_size, c.image.size());
        EXPECT_EQ(file.format.nBlockAlign, c.align);
        EXPECT_EQ(file.format.nAvgBytesPerSec, c.avg);
        EXPECT_EQ(file.format.cbSize, c.cb_size);
    }
}

TEST(WioParser, AnnotationsAreReadWithTheFormat) {
    TempDir dir;
    // The DISP and LIST chunks stand before the data here; both are read along with the format.
    const Bytes img = fixtures::riff_image(
        "WAVE", {{"fmt ", fixtures::pcm_fmt(8, 1, 8000)},
                 fixtures::disp_chunk(1, fixtures::text_bytes(std::string("shown\0", 6))),
                 fixtures::info_list({{"INAM", "Title"}, {"IART", "Artist"}}),
                 {"data", fixtures::pcm8(10, 1)}});
    EXPECT_EQ(parse_file(dir, img).inam, "Title");
    Block b;
    fixtures::write_file(dir.file("a.wav"), img);
    ASSERT_EQ(wioReadFileInfo(b.cb, dir.file("a.wav").c_str(), kWAVE, WIO_FILE), 0u);
    // The DISP chunk is kept in DispList with its type, 1 here.
    ASSERT_NE(b->DispList->Head, nullptr);
    EXPECT_EQ(b->DispList->Head->Type, 1u);
    EXPECT_EQ(b->DataBytes, 10u);
    // FileName keeps the name as given.
    EXPECT_EQ(std::string(b->FileName), dir.file("a.wav"));
}

TEST(WioParser, OtherKindsAndMissingArguments) {
    TempDir dir;
    Block b;
    EXPECT_EQ(wioBuildFileInfoFromResource(b.cb, "WAVE1"), 106u);  // no such resource
    // A failed build leaves the block pointer null.
    EXPECT_EQ(b.cb, nullptr);
    EXPECT_EQ(wioBuildFileInfoFromMem(b.cb, nullptr, 10), 106u);
    Bytes img = fixtures::pcm_wave(16, 1, 8000, frames16(4, 1));
    // A zero size is refused like a null pointer.
    EXPECT_EQ(wioBuildFileInfoFromMem(b.cb, img.data(), 0), 106u);
    EXPECT_EQ(wioReadFileInfo(b.cb, dir.file("missing.wav").c_str(), kWAVE, WIO_FILE), 106u);
    EXPECT_EQ(wioReadFileInfo(b.cb, dir.path().c_str(), kWAVE, WIO_FILE), 106u);  // a folder

    fixtures::write_file(dir.file("c.wav"), img);
    // WIO_CREATE on an existing wave does not take its contents: the block starts empty, with
    // format tag and data 0, but with an INFO chunk allocated.
    ASSERT_EQ(wioReadFileInfo(b.cb, dir.file("c.wav").c_str(), kWAVE, WIO_CREATE), 0u);
    EXPECT_EQ(b->Flags, WIO_CREATE);
    EXPECT_EQ(b->Format.wFormatTag, 0);
    EXPECT_EQ(b->DataBytes, 0u);
    EXPECT_NE(b->InfoChunk, nullptr);
    EXPECT_TRUE(wioIsWaveFile(dir.file("c.wav").c_str(), WIO_FILE));
    // An empty name or a missing file is not a wave.
    EXPECT_FALSE(wioIsWaveFile("", WIO_FILE));
    EXPECT_FALSE(wioIsWaveFile(dir.file("missing.wav").c_str(), WIO_FILE));
}

// The program's WAVE resources (tests/resources): parsed and read in place,
// under their own name and as "RESOURCE://" file names.
TEST(WioResources, AreParsedAndReadLikeFiles) {
    const Bytes expected = fixtures::tone_resource_data();
    for (const char* name : {"TONE", "tone", "RESOURCE://TONE", "resource://Tone"}) {
        SCOPED_TRACE(name);
        const bool bare = std::string(name).find("://") == std::string::npos;
        Block b;
        ASSERT_EQ(
            bare ? wioBuildFileInfoFromResource(b.cb, name) : wioReadFileInfo(b.cb, name, kWAVE, WIO_FILE),
            0u);
        EXPECT_EQ(b->Flags, WIO_RESOURCE);
        // FileName keeps the name as passed, with prefix and case.
        EXPECT_STREQ(b->FileName, name);
        EXPECT_EQ(b->Format.nSamplesPerSec, fixtures::kToneRate);
        EXPECT_EQ(b->Format.nChannels, fixtures::kToneChannels);
        EXPECT_EQ(b->SampleCount, fixtures::kToneFrames);
        EXPECT_EQ(b->DataBytes, expected.size());
        // Parsing opens nothing; wioWaveOpen is what sets ResourceHandle.
        EXPECT_EQ(b->Handle, nullptr);
        // Setting a buffer size is accepted for a resource as well.
        EXPECT_EQ(wioSetIOBufferSize(b.cb, 32768), 0u);

        ASSERT_EQ(wioWaveOpen(b.cb), 0u);
        EXPECT_NE(b->ResourceHandle, 0u);
        Bytes got(expected.size() + 64);
        // 64 spare bytes show that the read stops at the end of the data.
        ASSERT_EQ(wioWaveReadData(b.cb, got.data(), int32_t(got.size())), int32_t(expected.size()));
        got.resize(expected.size());
        EXPECT_EQ(got, expected);
        // Positioned reads come from the same bytes.
        ASSERT_EQ(wioWaveSetPosition(b.cb, 1000), 0u);
        Bytes four(4);
        ASSERT_EQ(wioWaveReadData(b.cb, four.data(), 4), 4);
        EXPECT_EQ(four, Bytes(expected.begin() + 4000, expected.begin() + 4004));
        EXPECT_EQ(wioWaveClose(b.cb), 0u);
        // Closing clears the handle.
        EXPECT_EQ(b->ResourceHandle, 0u);
        // A resource can be opened again: it was never given back.
        ASSERT_EQ(wioWaveOpen(b.cb), 0u);
        EXPECT_EQ(wioWaveClose(b.cb), 0u);
    }
    EXPECT_TRUE(wioIsWaveFile("RESOURCE://TONE", WIO_FILE));
    EXPECT_TRUE(wioIsWaveFile("TONE", WIO_RESOURCE));
}

TEST(WioResources, MissingOrForeignResourcesAndPointerNamesAreRefused) {
    Block b;
    EXPECT_EQ(wioBuildFileInfoFromResource(b.cb, "NOPE"), 106u);
    // A resource that exists but holds no wave is refused like a missing one.
    EXPECT_EQ(wioBuildFileInfoFromResource(b.cb, fixtures::kTextResource), 106u);
    EXPECT_EQ(wioBuildFileInfoFromResource(b.cb, ""), 106u);
    // The prefix with no name fails.
    EXPECT_EQ(wioReadFileInfo(b.cb, "RESOURCE://", kWAVE, WIO_FILE), 106u);
    EXPECT_EQ(wioReadFileInfo(b.cb, "RESOURCE://TEXT", kWAVE, WIO_FILE), 106u);
    // None of these calls left a block.
    EXPECT_EQ(b.cb, nullptr);
    // An address in a text is no source, even when it holds a real image.
    Bytes img = fixtures::pcm_wave(16, 1, 8000, frames16(4, 1));
    char name[64];
    std::snprintf(name, sizeof name, "POINTER://%p", static_cast<void*>(img.data()));
    EXPECT_EQ(wioReadFileInfo(b.cb, name, kWAVE, WIO_FILE), 106u);
    EXPECT_EQ(wioReadFileInfo(b.cb, "pointer://1234", kWAVE, WIO_FILE), 106u);
    EXPECT_FALSE(wioIsWaveFile("POINTER://1234", WIO_FILE));
}

TEST(WioParser, ReadOnlyFileIsParsedAndPlayed) {
    TempDir dir;
    const std::string name = dir.file("ro.wav");
    const Bytes data = frames16(10);
    fixtures::write_file(name, fixtures::pcm_wave(16, 2, 44100, data));
    // Mode 0444: readable by everyone, writable through the mode by no one.
    ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
    Block b;
    ASSERT_EQ(wioReadFileInfo(b.cb, name.c_str(), kWAVE, WIO_FILE), 0u);
    ASSERT_EQ(wioWaveOpen(b.cb), 0u);
    Bytes got(40);
    EXPECT_EQ(wioWaveReadData(b.cb, got.data(), 40), 40);
    EXPECT_EQ(got, data);
    // A process running as root may write regardless of the mode bits, so the write check is
    // skipped for it.
    if (::geteuid() != 0) {  // opened for reading only
        EXPECT_EQ(wioWaveWriteData(b.cb, got.data(), 4), -1);
    }
    EXPECT_EQ(wioWaveClose(b.cb), 0u);
}

TEST(WioRaw, RegionAfterAHeader) {
    TempDir dir;
    struct Case {
        size_t file_size;
        uint32_t data_bytes, samples;
    } cases[] = {{256 + 4000, 4000, 1000}, {256 + 4003, 4000, 1000}, {100, 0, 0}, {256, 0, 0}};
    for (const auto& c : cases) {
        const std::string name = dir.file("cart.daf");
        Bytes img(c.file_size);
        // Byte i holds i * 7, so the comparison shows the region starts at byte 256 of the file.
        for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i * 7);
        fixtures::write_file(name, img);
        Block b;
        ASSERT_EQ(wioBuildFileInfoFromRAW(b.cb, name.c_str(), 256, 16, 2, 44100), 0u);
        EXPECT_EQ(b->Flags, WIO_RAW);
        // DataOffset is the header size given, 256, even when the file is shorter.
        EXPECT_EQ(b->DataOffset, 256u);
        EXPECT_EQ(b->FileSize, c.file_size);
        EXPECT_EQ(b->DataBytes, c.data_bytes) << c.file_size;
        EXPECT_EQ(b->SampleCount, c.samples);
        EXPECT_EQ(b->LastSample, c.samples);
        EXPECT_EQ(b->Format.nAvgBytesPerSec, 176400u);
        ASSERT_EQ(wioWaveOpen(b.cb), 0u);
        Bytes got(8192);
        const int32_t n = wioWaveReadData(b.cb, got.data(), int32_t(got.size()));
        if (c.data_bytes == 0) {
            // Reading empty data gives -1, not 0.
            EXPECT_EQ(n, -1);
        } else {
            ASSERT_EQ(n, int32_t(c.data_bytes));
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, img.begin() + 256));
            // After reading all the data, the position is the sample count.
            EXPECT_EQ(b->Position, c.samples);
        }
        EXPECT_EQ(wioWaveReadDataDirect(b.cb, got.data(), 4), -1);  // raw blocks have no RIFF buffer
        // Writing is refused as well.
        EXPECT_EQ(wioWaveWriteData(b.cb, got.data(), 4), -1);
        EXPECT_EQ(wioWaveClose(b.cb), 0u);
    }
    Block missing;
    // A missing raw file fails with 106 and builds no block.
    EXPECT_EQ(wioBuildFileInfoFromRAW(missing.cb, dir.file("none").c_str(), 256, 16, 2, 44100), 106u);
    EXPECT_EQ(missing.cb, nullptr);
}

TEST(WioConversions, PlainSixtyFourAndOverride) {
    const WAVEFORMATEX cd = pcm(16, 2, 44100), low = pcm(8, 1, 11025);
    // IMA ADPCM with 256-byte blocks, 4055 bytes per second and no extra bytes.
    WAVEFORMATEX ima{0x11, 1, 8000, 4055, 256, 4, 0};
    struct Case {
        const char* what;
        int64_t got, want;
    } cases[] = {
        {"1 sample 16-bit stereo", wioSamplesToBytes(&cd, 1), 4},
        {"1 ms to bytes", wioTimeToBytes(&cd, 1), 176},
        {"176400 bytes to ms", wioBytesToTime(&cd, 176400), 1000},
        {"bytes to samples", wioBytesToSamples(&cd, 176400), 44100},
        {"samples to ms", wioSamplesToTime(&cd, 22050), 500},
        {"ms to samples", wioTimeToSamples(&cd, 10), 441},
        {"bytes per sample", wioBytesPerSample(&cd), 4},
        {"11.025 bytes per ms", wioTimeToBytes(&low, 1), 11},
        {"to nearest", wioBytesToTime(&low, 5513), 500},
        {"up to whole blocks", wioSamplesToBytes(&ima, 1), 256},
        {"blocks for a second", wioTimeToBytes(&ima, 1000), 4096},
        {"null format", wioSamplesToBytes(nullptr, 5), 0},
    };
    // 1 ms of CD audio is 176.4 bytes, cut to 176; 11025 bytes per second give 11 bytes per ms;
    // 5513 bytes are 500.04 ms, to nearest 500; one IMA sample needs its whole 256-byte block; a
    // second at 4055 bytes per second rounds up to 16 blocks, 4096; a null format gives 0.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    WAVEFORMATEX zero{};
    // A zero format has no rate or block, so every conversion gives 0, negative counts included.
    for (int32_t v : {1, 1000, -5}) {
        EXPECT_EQ(wioBytesToSamples(&zero, v), 0);
        EXPECT_EQ(wioBytesToTime(&zero, v), 0);
        EXPECT_EQ(wioSamplesToBytes(&zero, v), 0);
        EXPECT_EQ(wioSamplesToTime(&zero, v), 0);
        EXPECT_EQ(wioBytesToSamples64(&zero, uint64_t(v)), 0u);
        EXPECT_EQ(wioSamplesToBytes64(&zero, uint64_t(v)), 0u);
    }

    // Three hours at 44100 Hz are 476280000 samples, 1905120000 bytes and 10800000 ms.
    const uint64_t three_hours = 3ull * 3600 * 44100;
    EXPECT_EQ(wioSamplesToBytes64(&cd, three_hours), three_hours * 4);
    EXPECT_EQ(wioBytesToTime64(&cd, three_hours * 4), 3ull * 3600 * 1000);
    EXPECT_EQ(wioTimeToSamples64(&cd, 3ull * 3600 * 1000), three_hours);
    EXPECT_EQ(wioSamplesToTime64(&cd, 44099), 999u);  // truncated, not rounded
    // 1 ms of IMA is 4.055 bytes, rounded up to one 256-byte block.
    EXPECT_EQ(wioTimeToBytes64(&ima, 1), 256u);
    // 7 bytes hold one whole 4-byte sample; the rest is dropped.
    EXPECT_EQ(wioBytesToSamples64(&cd, 7), 1u);

    Block b;
    ASSERT_EQ(wioCreateFileInfo(b.cb, &cd), 0u);
    // With no override, the Ex routines use the block's format: 10 samples are 40 bytes.
    EXPECT_EQ(wioSamplesToBytesEx(b.cb, 10), 40);
    EXPECT_EQ(wioTimeToBytesEx(b.cb, 1), 176);
    // With an override of 100000 bytes per second, conversions use that rate with the format's
    // 4-byte blocks: 100000 bytes are one second, 44100 samples.
    b->BytesPerSecOverride = 100000.0;
    EXPECT_EQ(wioBytesToSamplesEx(b.cb, 100000), 44100);
    EXPECT_EQ(wioBytesToTimeEx(b.cb, 50), 1);    // 0.5 rounds up
    EXPECT_EQ(wioSamplesToBytesEx(b.cb, 1), 4);  // 2.27 up to a whole block
    // 441 samples at 44100 Hz are 10 ms either way.
    EXPECT_EQ(wioSamplesToTimeEx(b.cb, 441), 10);
    EXPECT_EQ(wioTimeToSamplesEx(b.cb, 10), 441);
    // 1 ms at 100000 bytes per second is 100 bytes.
    EXPECT_EQ(wioTimeToBytesEx(b.cb, 1), 100);
    // A null block gives 0.
    EXPECT_EQ(wioBytesToSamplesEx(nullptr, 4), 0);
}

// Microsoft and IMA ADPCM as outside tools write them: the byte rate is
// whatever the writer put (ffmpeg: 16000 at every rate), the blocks and their
// samples per block are right. The length comes from the blocks, or from the
// fact chunk where it ends in the last block; every conversion goes through
// the blocks.
TEST(WioBlockCoded, LengthComesFromTheBlocksAndTheFactChunk) {
    struct Case {
        const char* name;
        uint16_t tag, channels;
        uint32_t rate, avg;
        uint16_t align, spb;
        uint32_t blocks, tail;  // whole blocks, then bytes of a cut last block
        std::optional<uint32_t> fact;
        uint32_t samples;
    };
    // MS: 37 blocks of 500 samples hold 18500; a fact count inside the last block (over 36 * 500 =
    // 18000) is taken, one beyond the blocks or far short of them is not. IMA with 2000 per block,
    // more than a 256-byte mono block holds, falls back to the byte rate: 9472 bytes at 16000 per
    // second are 0.592 s, which is 4736 samples at 8000 Hz.
    const Case cases[] = {
        {"MS 8 kHz mono, ffmpeg's byte rate", 2, 1, 8000, 16000, 256, 500, 37, 0, 18500, 18500},
        {"MS without a fact chunk", 2, 1, 8000, 16000, 256, 500, 37, 0, std::nullopt, 18500},
        {"MS, fact inside the last block", 2, 1, 8000, 16000, 256, 500, 37, 0, 18201, 18201},
        {"MS, fact beyond the data (a cut file)", 2, 1, 8000, 16000, 256, 500, 37, 0, 30000, 18500},
        {"MS, fact far short of the data", 2, 1, 8000, 16000, 256, 500, 37, 0, 100, 18500},
        {"MS, a cut last block is left out", 2, 1, 8000, 16000, 256, 500, 37, 100, std::nullopt, 18500},
        {"MS 48 kHz stereo, rate too low", 2, 2, 48000, 16000, 2048, 2036, 55, 0, 111980, 111980},
        {"IMA 22.05 kHz mono", 0x11, 1, 22050, 16000, 512, 1017, 51, 0, 51867, 51867},
        {"IMA 44.1 kHz stereo, no fact", 0x11, 2, 44100, 16000, 1024, 1017, 10, 0, std::nullopt, 10170},
        {"IMA, a count no block holds: the byte rate", 0x11, 1, 8000, 16000, 256, 2000, 37, 0, std::nullopt,
         4736},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes extra;
        // The extra bytes start with the samples per block; for tag 2, a count of 7 and that many
        // value pairs follow.
        fixtures::put16(extra, c.spb);
        if (c.tag == 2) {
            fixtures::put16(extra, 7);
            for (int16_t v : {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232})
                fixtures::put16(extra, uint16_t(v));
        }
        std::vector<Chunk> chunks{{"fmt ", fixtures::fmt_body(c.tag, c.channels, c.rate, c.avg, c.align, 4,
                                                              true, uint16_t(extra.size()), extra)}};
        if (c.fact) {
            Bytes fact;
            fixtures::put32(fact, *c.fact);
            chunks.push_back({"fact", fact});
        }
        // A LIST before the data: its bytes must not be read as data.
        chunks.push_back(fixtures::info_list({{"ISFT", "Lavf"}}));
        // Tail bytes form a cut last block; 0x21 marks every data byte.
        chunks.push_back({"data", Bytes(size_t(c.blocks) * c.align + c.tail, uint8_t{0x21})});
        const std::string name = dir.file("block.wav");
        fixtures::write_file(name, fixtures::riff_image("WAVE", chunks));
        Block b;
        ASSERT_EQ(wioReadFileInfo(b.cb, name.c_str(), kWAVE, WIO_FILE), 0u);
        // Only whole blocks count, so a cut tail is dropped.
        const uint32_t bytes = c.blocks * c.align;
        EXPECT_EQ(b->DataBytes, bytes);
        EXPECT_EQ(b->SampleCount, c.samples);
        EXPECT_EQ(b->LastSample, c.samples);
        const WAVEFORMATEX* f = &b->Format;
        const int32_t n = int32_t(c.samples), ms = wioSamplesToTime(f, n);
        // When the length fills every block, conversions go both ways through whole blocks.
        if (c.samples == c.blocks * uint32_t(c.spb)) {
            // The blocks and the samples they hold convert both ways.
            EXPECT_EQ(wioSamplesToBytes(f, n), int32_t(bytes));
            EXPECT_EQ(wioBytesToSamples(f, int32_t(bytes)), n);
            EXPECT_EQ(wioBytesToTime(f, int32_t(bytes)), ms);
            EXPECT_EQ(wioSamplesToBytes64(f, c.samples), bytes);
            EXPECT_EQ(wioBytesToSamples64(f, bytes), c.samples);
            EXPECT_EQ(wioBytesToTime64(f, bytes), wioSamplesToTime64(f, c.samples));
            // One sample into a block needs the whole block; a time needs the
            // blocks up to it.
            EXPECT_EQ(wioSamplesToBytes(f, c.spb + 1), 2 * c.align);
            EXPECT_EQ(wioBytesPerSample(f), c.align);
            // Truncated; e.g. 500 samples at 8000 Hz are 62 ms, which still needs one 256-byte
            // block.
            const int32_t one_block_ms = int32_t(int64_t{c.spb} * 1000 / c.rate);
            const int32_t all_ms = int32_t(int64_t{n} * 1000 / c.rate);
            EXPECT_EQ(wioTimeToBytes(f, one_block_ms), c.align);
            EXPECT_EQ(wioTimeToBytes64(f, uint64_t(one_block_ms)), c.align);
            EXPECT_EQ(wioTimeToBytes(f, all_ms), int32_t(bytes));
        } else if (c.samples < c.blocks * uint32_t(c.spb)) {
            // Fewer samples than the blocks hold still need every block.
            EXPECT_EQ(wioSamplesToBytes(f, n), int32_t(bytes));
        }
        // Reading gives the data and not a byte of the chunks around it.
        ASSERT_EQ(wioWaveOpen(b.cb), 0u);
        std::vector<uint8_t> all, buf(4096);
        // Reads in 4096-byte pieces until the routine returns 0 or -1.
        for (int32_t got; (got = wioWaveReadData(b.cb, buf.data(), 4096)) > 0;)
            all.insert(all.end(), buf.begin(), buf.begin() + got);
        EXPECT_EQ(all.size(), bytes);
        EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](uint8_t v) { return v == 0x21; }));
        EXPECT_EQ(b->Position, c.samples);
        // Block by block: a last block that holds more samples than the
        // length takes the position to the length, not past it.
        ASSERT_EQ(wioWaveSetPosition(b.cb, 0), 0u);
        for (uint32_t i = 0; i < c.blocks; ++i) {
            ASSERT_EQ(wioWaveReadDataDirect(b.cb, buf.data(), c.align), c.align);
            // The samples that the first i + 1 blocks hold; e.g. 2 blocks of 500 hold 1000.
            const auto held = uint32_t(wioBytesToSamples(f, int64_t{i + 1} * c.align));
            EXPECT_EQ(b->Position, std::min(c.samples, held)) << "block " << i;
        }
        wioWaveClose(b.cb);
    }
}

TEST(WioStream, PositioningAndReadingPastTheEnd) {
    TempDir dir;
    const std::string name = dir.file("p.wav");
    const Bytes data = frames16(100);
    fixtures::write_file(name, fixtures::pcm_wave(16, 2, 44100, data));
    Block b;
    ASSERT_EQ(wioReadFileInfo(b.cb, name.c_str(), kWAVE, WIO_FILE), 0u);
    EXPECT_EQ(wioWaveReadData(b.cb, nullptr, 4), -1);  // closed
    ASSERT_EQ(wioWaveOpen(b.cb), 0u);
    // Opening sets BytesLeft to the whole data, 100 frames * 4.
    EXPECT_EQ(b->BytesLeft, 400);
    // A negative position is refused with 106.
    EXPECT_EQ(wioWaveSetPosition(b.cb, -1), 106u);

    ASSERT_EQ(wioWaveSetPosition(b.cb, 1000), 0u);  // beyond the range: its last sample
    // Clamped to the last sample, 99, so 4 bytes are left.
    EXPECT_EQ(b->Position, 99u);
    EXPECT_EQ(b->BytesLeft, 4);
    Bytes got(64);
    EXPECT_EQ(wioWaveReadData(b.cb, got.data(), 64), 4);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 4, data.end() - 4));
    EXPECT_EQ(b->BytesLeft, 0);
    EXPECT_EQ(b->Position, 100u);
    // At the end a read gives -1 and moves nothing.
    EXPECT_EQ(wioWaveReadData(b.cb, got.data(), 64), -1);
    EXPECT_EQ(b->BytesLeft, 0);
    EXPECT_EQ(b->Position, 100u);

    ASSERT_EQ(wioWaveSetPosition(b.cb, 10), 0u);
    EXPECT_EQ(b->Position, 10u);
    // (100 - 10) * 4 = 360 bytes are left.
    EXPECT_EQ(b->BytesLeft, 360);
    EXPECT_EQ(wioWaveReadSamples(b.cb, got.data(), 2), 2);
    // Sample 10 starts at byte 40, and 2 samples are 8 bytes.
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 8, data.begin() + 40));
    EXPECT_EQ(b->Position, 12u);

    // A play range [10, 20): reads stop at its end, direct reads agree.
    ASSERT_EQ(wioWaveSetLastSample(b.cb, 20), 0u);
    ASSERT_EQ(wioWaveSetFirstSample(b.cb, 10), 0u);
    // A first sample must lie below the last, and the last must be no higher than the sample count
    // of 100.
    EXPECT_EQ(wioWaveSetFirstSample(b.cb, 20), 104u);
    EXPECT_EQ(wioWaveSetLastSample(b.cb, 10), 104u);
    EXPECT_EQ(wioWaveSetLastSample(b.cb, 101), 104u);
    // Within a range, positions count from its first sample: position 0 is sample 10, with 10
    // samples, 40 bytes, left.
    ASSERT_EQ(wioWaveSetPosition(b.cb, 0), 0u);
    EXPECT_EQ(b->BytesLeft, 40);
    EXPECT_EQ(wioWaveReadData(b.cb, got.data(), 64), 40);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 40, data.begin() + 40));
    // Position 10 is the end of the range, sample 20.
    EXPECT_EQ(b->Position, 10u);
    // Position 3 is sample 13, byte 52; the direct read stops at the range's end after 7 samples,
    // 28 bytes.
    ASSERT_EQ(wioWaveSetPosition(b.cb, 3), 0u);
    Bytes direct(64);
    EXPECT_EQ(wioWaveReadDataDirect(b.cb, direct.data(), 64), 28);
    EXPECT_TRUE(std::equal(direct.begin(), direct.begin() + 28, data.begin() + 52));
    EXPECT_EQ(b->Position, 10u);
    EXPECT_EQ(b->BytesLeft, 0);

    EXPECT_EQ(wioWaveClose(b.cb), 0u);
    // Closing resets the position and drops the handle; a second close still returns 0.
    EXPECT_EQ(b->Position, 0u);
    EXPECT_EQ(b->Handle, nullptr);
    EXPECT_EQ(wioWaveClose(b.cb), 0u);
}

TEST(WioStream, EmptyDataHasOnePlaceToStand) {
    TempDir dir;
    const std::string name = dir.file("empty.wav");
    fixtures::write_file(name, fixtures::riff_image("WAVE", {{"fmt ", fixtures::pcm_fmt(16, 2, 44100)}}));
    Block b;
    ASSERT_EQ(wioReadFileInfo(b.cb, name.c_str(), kWAVE, WIO_FILE), 0u);
    ASSERT_EQ(wioWaveOpen(b.cb), 0u);
    // With no data the only position is 0, and a request for 5 lands there.
    EXPECT_EQ(wioWaveSetPosition(b.cb, 5), 0u);
    EXPECT_EQ(b->Position, 0u);
    EXPECT_EQ(b->BytesLeft, 0);
    char buf[8];
    EXPECT_EQ(wioWaveReadData(b.cb, buf, 8), -1);

    // A data chunk of size 0 behaves the same as none.
    fixtures::write_file(name, fixtures::pcm_wave(16, 2, 44100, {}));
    Block e;
    ASSERT_EQ(wioReadFileInfo(e.cb, name.c_str(), kWAVE, WIO_FILE), 0u);
    ASSERT_EQ(wioWaveOpen(e.cb), 0u);
    EXPECT_EQ(e->Position, 0u);
    EXPECT_EQ(e->BytesLeft, 0);
    EXPECT_EQ(wioWaveReadData(e.cb, buf, 8), -1);
}

TEST(WioFiles, SavedPcmIsTheCanonicalImageAndLoadsBack) {
    TempDir dir;
    const std::string name = dir.file("s.wav");
    const Bytes data = frames16(25);
    const WAVEFORMATEX f = pcm(16, 2, 44100);
    ASSERT_EQ(wioWaveSaveFile(name.c_str(), &f, data.data(), uint32_t(data.size())), 0u);
    // The saved file matches the canonical image byte for byte: RIFF header, 16-byte fmt, then
    // data.
    EXPECT_EQ(fixtures::read_file(name), fixtures::pcm_wave(16, 2, 44100, data));

    WAVEFORMATEX* lf = nullptr;
    void* ld = nullptr;
    uint32_t size = 0;
    // The load allocates the format and the data; the test frees both with GlobalFreeMem.
    ASSERT_EQ(wioWaveLoadFile(name.c_str(), lf, ld, size), 0u);
    ASSERT_NE(lf, nullptr);
    EXPECT_EQ(std::memcmp(lf, &f, sizeof f), 0);
    ASSERT_EQ(size, data.size());
    EXPECT_EQ(std::memcmp(ld, data.data(), size), 0);
    GlobalFreeMem(lf);
    GlobalFreeMem(ld);

    // A failed load resets all three outputs to null and 0.
    EXPECT_EQ(wioWaveLoadFile(dir.file("none.wav").c_str(), lf, ld, size), 106u);
    EXPECT_EQ(lf, nullptr);
    EXPECT_EQ(ld, nullptr);
    EXPECT_EQ(size, 0u);
    fixtures::write_file(name, fixtures::pcm_wave(16, 2, 44100, {}));
    EXPECT_EQ(wioWaveLoadFile(name.c_str(), lf, ld, size), 106u);  // no data
}

TEST(WioFiles, CompressedFormatGetsFactAndPadBytes) {
    TempDir dir;
    const std::string name = dir.file("ima.wav");
    Bytes fmt = fixtures::fmt_body(0x11, 1, 8000, 4055, 256, 4, true, 2, Bytes{0xF9, 0x01});
    const auto* f = reinterpret_cast<const WAVEFORMATEX*>(fmt.data());
    const Bytes data(513, 0x5A);
    // 513 data bytes, an odd count, one byte past two whole 256-byte blocks.
    ASSERT_EQ(wioWaveSaveFile(name.c_str(), f, data.data(), uint32_t(data.size())), 0u);
    const uint32_t samples = uint32_t(wioBytesToSamples(f, 513));
    Bytes fact;
    fixtures::put32(fact, samples);
    // The saved image puts a fact chunk after the data, holding the sample count that
    // wioBytesToSamples gives for 513 bytes.
    EXPECT_EQ(fixtures::read_file(name),
              fixtures::riff_image("WAVE", {{"fmt ", fmt}, {"data", data}, {"fact", fact}}));
}

TEST(WioFiles, AnnotationsAreWrittenAfterTheData) {
    TempDir dir;
    const std::string name = dir.file("ann.wav");
    const WAVEFORMATEX f = pcm(8, 1, 22050);
    Block b;
    ASSERT_EQ(wioCreateFileInfo(b.cb, &f), 0u);
    RiffModifyINFO(b->InfoChunk, RiffFindPIINFO(b->InfoChunk, mmioFourCC('I', 'N', 'A', 'M')), RIFF_CHANGED,
                   0, RiffAllocText("Title"));
    // A DISP entry of type CF_TEXT holding a text.
    RiffInsertDISP(b->DispList, RiffCreateDISP(RIFF_CHANGED, CF_TEXT, nullptr, RiffAllocText("shown")));
    ASSERT_EQ(wioWriteFileInfo(b.cb, name.c_str()), 0u);
    const Bytes data = fixtures::pcm8(7, 1);
    // Writes go straight after wioWriteFileInfo, which left the new file ready for data.
    ASSERT_EQ(wioWaveWriteData(b.cb, data.data(), 7), 7);
    // Writing updates the sample and byte counts at once; LastSample follows on close.
    EXPECT_EQ(b->SampleCount, 7u);
    EXPECT_EQ(b->DataBytes, 7u);
    ASSERT_EQ(wioWaveClose(b.cb), 0u);
    EXPECT_EQ(b->LastSample, 7u);
    // On close, the DISP and LIST INFO chunks follow the data, in that order.
    const Bytes expect = fixtures::riff_image(
        "WAVE", {{"fmt ", fixtures::pcm_fmt(8, 1, 22050)},
                 {"data", data},
                 fixtures::disp_chunk(CF_TEXT, fixtures::text_bytes(std::string("shown\0", 6))),
                 fixtures::info_list({{"INAM", "Title"}})});
    EXPECT_EQ(fixtures::read_file(name), expect);
    EXPECT_EQ(b->FileSize, expect.size());

    Block copy;
    ASSERT_EQ(wioCreateFileInfo(copy.cb, &f), 0u);
    // The copy takes the INFO and DISP annotations of the source.
    ASSERT_EQ(wioCopyFileInfo(copy.cb, b.cb), 0u);
    EXPECT_EQ(RiffNodeText(copy->InfoChunk, RiffFindPIINFO(copy->InfoChunk, mmioFourCC('I', 'N', 'A', 'M'))),
              "Title");
    ASSERT_NE(copy->DispList->Head, nullptr);
    // A null destination gives 104.
    EXPECT_EQ(wioCopyFileInfo(nullptr, b.cb), 104u);
}

TEST(WioFiles, WrittenSizesFollowTheDataWhereverThePositionIs) {
    TempDir dir;
    const std::string name = dir.file("w.wav");
    const WAVEFORMATEX f = pcm(16, 2, 44100);
    const Bytes data = frames16(50);
    Block b;
    ASSERT_EQ(wioCreateFileInfo(b.cb, &f), 0u);
    ASSERT_EQ(wioWriteFileInfo(b.cb, name.c_str()), 0u);
    ASSERT_EQ(wioWaveOpen(b.cb), 0u);  // already open: positions at the start
    ASSERT_EQ(wioWaveWriteData(b.cb, data.data(), 200), 200);
    ASSERT_EQ(wioWaveSetPosition(b.cb, 0), 0u);  // re-reads the data chunk, keeps its dirty mark
    // The data chunk stays marked dirty, so its size is still written on close.
    EXPECT_NE(b->DataChunk.dwFlags & MMIO_DIRTY, 0u);
    // 40 bytes rewrite the first 10 frames with the same bytes; they lie inside the data, so
    // DataBytes stays 200.
    ASSERT_EQ(wioWaveWriteDataDirect(b.cb, data.data(), 40), 40);
    EXPECT_EQ(b->Position, 10u);
    EXPECT_EQ(b->DataBytes, 200u);
    ASSERT_EQ(wioWaveClose(b.cb), 0u);
    // The file holds the 200 bytes written, with sizes to match.
    EXPECT_EQ(fixtures::read_file(name),
              fixtures::pcm_wave(16, 2, 44100, Bytes(data.begin(), data.begin() + 200)));
}

TEST(WioFiles, AnOpenedFileGetsItsSizesRewritten) {
    TempDir dir;
    const std::string name = dir.file("o.wav");
    const Bytes data = frames16(20);
    // Both the RIFF size 12345 and the data size 99999 are wrong for the 80 data bytes present.
    fixtures::write_file(
        name, fixtures::riff_image(
                  "WAVE", {{"fmt ", fixtures::pcm_fmt(16, 2, 44100)}, {"data", data, 99999u}}, 12345u));
    Block b;
    ASSERT_EQ(wioReadFileInfo(b.cb, name.c_str(), kWAVE, WIO_FILE), 0u);
    ASSERT_EQ(wioWaveOpen(b.cb), 0u);
    const Bytes patch(4, 0);
    // One 4-byte sample of zeros at the start.
    ASSERT_EQ(wioWaveWriteSamples(b.cb, patch.data(), 1), 1);
    ASSERT_EQ(wioWaveClose(b.cb), 0u);
    Bytes expect_data = data;
    std::fill(expect_data.begin(), expect_data.begin() + 4, 0);
    // Closing after a write rewrote both sizes, so the file is now the canonical image.
    EXPECT_EQ(fixtures::read_file(name), fixtures::pcm_wave(16, 2, 44100, expect_data));
}

TEST(WioFiles, FailedCreatesLeaveNoFileAndTouchNoOtherFile) {
    TempDir dir;
    const WAVEFORMATEX f = pcm(16, 2, 44100);
    const Bytes data = frames16(2);
    const std::string nowhere = dir.file("no/such/folder.wav");
    // A folder that does not exist gives 106.
    EXPECT_EQ(wioWaveSaveFile(nowhere.c_str(), &f, data.data(), 8), 106u);
    const std::string empty = dir.file("empty.wav");
    EXPECT_EQ(wioWaveSaveFile(empty.c_str(), &f, data.data(), 0), 106u);
    // Zero data bytes are refused with 106 and leave no file behind.
    EXPECT_FALSE(std::filesystem::exists(empty));
    const std::string keep = dir.file("keep.wav");
    fixtures::write_file(keep, fixtures::text_bytes("precious"));
    // A null format is refused with 104, and the existing file is left as it was.
    EXPECT_EQ(wioWaveSaveFile(keep.c_str(), nullptr, data.data(), 8), 104u);
    EXPECT_EQ(fixtures::read_file(keep), fixtures::text_bytes("precious"));

    Block b;
    ASSERT_EQ(wioCreateFileInfo(b.cb, &f), 0u);
    EXPECT_EQ(wioWriteFileInfo(b.cb, ""), 104u);
    // A folder as the name fails with 106, and the folder stays.
    EXPECT_EQ(wioWriteFileInfo(b.cb, dir.path().c_str()), 106u);  // a folder
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
    // No file was created, so writing fails with -1.
    EXPECT_EQ(wioWaveWriteData(b.cb, data.data(), 8), -1);  // not open
    TWAVEIOCB* none = nullptr;
    // A null block or format is refused with 104 by write, free and create alike.
    EXPECT_EQ(wioWriteFileInfo(none, empty.c_str()), 104u);
    EXPECT_EQ(wioFreeFileInfo(none), 104u);
    EXPECT_EQ(wioCreateFileInfo(none, nullptr), 104u);
}

TEST(WioFiles, CopiesCueAndPlaylistChunks) {
    TempDir dir;
    const std::string name = dir.file("cue.wav");
    // The cue chunk has 3 bytes, an odd size; both chunks stand before fmt.
    const Chunk cue{"cue ", Bytes{1, 2, 3}}, plst{"plst", Bytes(8, 9)};
    fixtures::write_file(
        name, fixtures::riff_image(
                  "WAVE", {cue, plst, {"fmt ", fixtures::pcm_fmt(16, 1, 8000)}, {"data", frames16(4, 1)}}));
    Block src, dst;
    ASSERT_EQ(wioReadFileInfo(src.cb, name.c_str(), kWAVE, WIO_FILE), 0u);
    ASSERT_EQ(wioWaveOpen(src.cb), 0u);
    const WAVEFORMATEX f = pcm(16, 1, 8000);
    ASSERT_EQ(wioCreateFileInfo(dst.cb, &f), 0u);
    // A memory MMIO sink with a 16-byte buffer; adwInfo[0] lets it grow by 64 bytes at a time.
    MMIOINFO sink{};
    sink.fccIOProc = FOURCC_MEM;
    sink.cchBuffer = 16;
    sink.adwInfo[0] = 64;
    dst->Handle = mmioOpen(nullptr, &sink, MMIO_CREATE | MMIO_READWRITE);
    ASSERT_EQ(wioWaveCopyUselessChunks(src.cb, dst.cb), 0u);
    MMIOINFO io{};
    mmioGetInfo(dst->Handle, &io, 0);
    // What the sink received, read from its buffer: the two chunks in source order, as chunk_bytes
    // lays them out.
    EXPECT_EQ(Bytes(io.pchBuffer, io.pchEndRead),
              concat(fixtures::chunk_bytes(cue), fixtures::chunk_bytes(plst)));
    // The source is left at 12, just past the RIFF header.
    EXPECT_EQ(mmioSeek(src->Handle, 0, SEEK_CUR), 12);
    EXPECT_EQ(wioWaveCopyUselessChunks(src.cb, nullptr), 104u);
    EXPECT_EQ(wioSetIOBufferSize(src.cb, 32768), 0u);
    // A negative buffer size is refused with 101.
    EXPECT_EQ(wioSetIOBufferSize(src.cb, -1), 101u);
}

// Makes `locale` the user's locale for the life of the object.
class ScopedLocale {
  public:
    explicit ScopedLocale(const QLocale& locale) { QLocale::setDefault(locale); }
    ~ScopedLocale() { QLocale::setDefault(previous_); }

  private:
    // Default-constructed before the constructor body runs, so it holds the default locale from
    // before the change, which the destructor restores.
    QLocale previous_;
};

TEST(WioTexts, FormatNamesAndDescriptions) {
    ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        WAVEFORMATEX f;
        const char* name;
        const char* text;
    } cases[] = {
        {pcm(16, 2, 44100), "PCM", "44.100 kHz, 16 Bit, Stereo"},
        {pcm(16, 6, 48000), "PCM", "48.000 kHz, 16 Bit, 6 Channels"},
        {pcm(8, 1, 22050), "PCM", "22.050 kHz, 8 Bit, Mono"},
        {pcm(16, 1, 8000), "PCM", "8.000 kHz, 16 Bit, Mono"},
        {WAVEFORMATEX{0x11, 1, 8000, 4055, 256, 4, 2}, "IMA ADPCM", "8.000 kHz, 4 Bit, Mono"},
        {WAVEFORMATEX{0x209, 2, 44100, 0, 0, 0, 0}, "Dolby AC2", "44.100 kHz, 0 Bit, Stereo"},
        {WAVEFORMATEX{0xFFFF, 0, 0, 0, 0, 0, 0}, "*DEVELOPMENT ONLY TAG*", "0.000 kHz, 0 Bit, 0 Channels"},
        {WAVEFORMATEX{0x1234, 1, 8000, 8000, 1, 8, 0}, "Unknown", "8.000 kHz, 8 Bit, Mono"},
    };
    // Names come from the format tag, with Unknown for a tag not listed; descriptions give the
    // rate in kHz with three decimals, the bits, and Mono, Stereo or N Channels, so zero channels
    // read 0 Channels.
    std::string text;
    for (const auto& c : cases) {
        wioGetFormatName(&c.f, text);
        EXPECT_EQ(text, c.name);
        wioGetFormat(&c.f, text);
        EXPECT_EQ(text, c.text);
    }
    // A null format gives Unknown for both texts.
    wioGetFormatName(nullptr, text);
    EXPECT_EQ(text, "Unknown");
    wioGetFormat(nullptr, text);
    EXPECT_EQ(text, "Unknown");
}

TEST(WioTexts, DescriptionsFollowTheUsersLocale) {
    struct Case {
        QLocale locale;
        const char* stereo;
        const char* six;
    } cases[] = {
        {QLocale(QLocale::German, QLocale::Germany), "44,100 kHz; 16 Bit; Stereo",
         "48,000 kHz; 16 Bit; 6 Channels"},
        {QLocale(QLocale::French, QLocale::France), "44,100 kHz; 16 Bit; Stereo",
         "48,000 kHz; 16 Bit; 6 Channels"},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), "44.100 kHz, 16 Bit, Stereo",
         "48.000 kHz, 16 Bit, 6 Channels"},
        {QLocale::c(), "44.100 kHz, 16 Bit, Stereo", "48.000 kHz, 16 Bit, 6 Channels"},
    };
    // Where the decimal separator is a comma, the parts are joined by semicolons instead of
    // commas.
    const WAVEFORMATEX stereo = pcm(16, 2, 44100), six = pcm(16, 6, 48000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale.name().toStdString());
        ScopedLocale scoped(c.locale);
        std::string text;
        wioGetFormat(&stereo, text);
        EXPECT_EQ(text, c.stereo);
        wioGetFormat(&six, text);
        EXPECT_EQ(text, c.six);
    }
}

TEST(WioNames, PathsExistenceAndTemporaryFiles) {
    std::string p = "/a/b/c.wav";
    // Cut after the last '/', which is kept.
    wioExtractPath(p);
    EXPECT_EQ(p, "/a/b/");
    p = "c.wav";
    wioExtractPath(p);
    // With no '/' nothing is left.
    EXPECT_EQ(p, "");
    p = "/a\\b.wav";  // only '/' separates
    wioExtractPath(p);
    EXPECT_EQ(p, "/");

    TempDir dir;
    std::string rel = "x/../y.wav";
    // x/../y.wav resolves against the working folder, the .. undoing x.
    ASSERT_TRUE(wioGetFullPathName(rel));
    EXPECT_EQ(rel, (std::filesystem::current_path() / "y.wav").string());

    std::string a = dir.file("target.wav");
    fixtures::write_file(a, fixtures::text_bytes("mine"));
    std::string t1 = a, t2 = a;
    // Given a file name, a new empty file is made in that file's folder, leaving the file itself
    // untouched; each call gives another name.
    ASSERT_TRUE(wioFileCreateTemp(t1));
    ASSERT_TRUE(wioFileCreateTemp(t2));
    EXPECT_NE(t1, t2);
    for (const auto& t : {t1, t2}) {
        EXPECT_EQ(std::filesystem::path(t).parent_path(), std::filesystem::path(dir.path()));
        EXPECT_EQ(std::filesystem::path(t).filename().string()[0], 'w');
        EXPECT_TRUE(wioFileExists(t));
        EXPECT_EQ(std::filesystem::file_size(t), 0u);
    }
    EXPECT_EQ(fixtures::read_file(a), fixtures::text_bytes("mine"));
    EXPECT_TRUE(wioFileDelete(t1));
    EXPECT_FALSE(wioFileExists(t1));
    // Deleting a file that is gone returns false.
    EXPECT_FALSE(wioFileDelete(t1));

    std::string tmp;
    // An empty name still gets a temporary file.
    ASSERT_TRUE(wioFileCreateTemp(tmp));
    EXPECT_TRUE(wioFileExists(tmp));
    EXPECT_TRUE(wioFileDelete(tmp));
}

}  // namespace
}  // namespace mm

namespace mm {
namespace {

// The direct routines work on the file's I/O buffer: a buffer much smaller
// than the transfer makes them refill and flush it many times.
TEST(WioStream, DirectReadsAndWritesAcrossASmallBuffer) {
    TempDir dir;
    const std::string name = dir.file("d.wav");
    const WAVEFORMATEX f = pcm(16, 2, 44100);
    const Bytes data = frames16(300);
    Block w;
    ASSERT_EQ(wioCreateFileInfo(w.cb, &f), 0u);
    ASSERT_EQ(wioWriteFileInfo(w.cb, name.c_str()), 0u);
    // 7 bytes, less than two frames, so frames straddle buffer refills.
    ASSERT_EQ(wioSetIOBufferSize(w.cb, 7), 0u);
    ASSERT_EQ(wioWaveWriteDataDirect(w.cb, data.data(), int32_t(data.size())), int32_t(data.size()));
    // Direct writes count samples as they go: 1200 bytes are 300 frames.
    EXPECT_EQ(w->SampleCount, 300u);
    ASSERT_EQ(wioWaveClose(w.cb), 0u);
    EXPECT_EQ(fixtures::read_file(name), fixtures::pcm_wave(16, 2, 44100, data));

    Block r;
    ASSERT_EQ(wioReadFileInfo(r.cb, name.c_str(), kWAVE, WIO_FILE), 0u);
    ASSERT_EQ(wioWaveOpen(r.cb), 0u);
    // 13 bytes, another size that matches no frame boundary.
    ASSERT_EQ(wioSetIOBufferSize(r.cb, 13), 0u);
    // Positioning after the buffer change starts the direct reads at data byte 0.
    ASSERT_EQ(wioWaveSetPosition(r.cb, 0), 0u);
    Bytes got(data.size());
    ASSERT_EQ(wioWaveReadDataDirect(r.cb, got.data(), 500), 500);
    // Asking for 1000 more returns the 700 that are left.
    ASSERT_EQ(wioWaveReadDataDirect(r.cb, got.data() + 500, 1000), int32_t(data.size()) - 500);
    EXPECT_EQ(got, data);
    EXPECT_EQ(r->Position, 300u);
}

// Byte counts of long carts pass 2^31 and 2^32: 48 kHz stereo 16-bit reaches
// 2^31 bytes after 3.1 hours. Samples and milliseconds still fit 32 bits.
TEST(WioConversions, BytePositionsPastTwoAndFourGibibytes) {
    const WAVEFORMATEX f = pcm(16, 2, 48000);
    Block plain, override;
    ASSERT_EQ(wioCreateFileInfo(plain.cb, &f), 0u);
    ASSERT_EQ(wioCreateFileInfo(override.cb, &f), 0u);
    override->BytesPerSecOverride = 192000.0;  // the same rate, through the other road
    constexpr int64_t k2G = int64_t{1} << 31, k4G = int64_t{1} << 32;
    struct Case {
        int32_t samples;
        int64_t bytes;
        int32_t ms;  // of the bytes, to nearest
    } cases[] = {
        {(1 << 29) - 1, k2G - 4, 11184811}, {1 << 29, k2G, 11184811},
        {(1 << 29) + 1, k2G + 4, 11184811}, {(1 << 30) - 1, k4G - 4, 22369621},
        {1 << 30, k4G, 22369621},           {(1 << 30) + 48000, k4G + 192000, 22370621},
        {604800000, 2419200000, 12600000},  // 3.5 hours
    };
    // At 192000 bytes per second, 2^29 samples are 2^31 bytes, 11184810.67 ms, to nearest
    // 11184811; 2^30 samples are 2^32 bytes.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " bytes");
        EXPECT_EQ(wioSamplesToBytes(&f, c.samples), c.bytes);
        EXPECT_EQ(wioBytesToSamples(&f, c.bytes), c.samples);
        EXPECT_EQ(wioBytesToTime(&f, c.bytes), c.ms);
        // Milliseconds to bytes is exact at 192 bytes per ms.
        EXPECT_EQ(wioTimeToBytes(&f, c.ms), int64_t{c.ms} * 192);
        // The plain block and the override block must agree at every size.
        for (const TWAVEIOCB* cb : {plain.cb, override.cb}) {
            EXPECT_EQ(wioSamplesToBytesEx(cb, c.samples), c.bytes);
            EXPECT_EQ(wioBytesToSamplesEx(cb, c.bytes), c.samples);
            EXPECT_EQ(wioBytesToTimeEx(cb, c.bytes), c.ms);
            EXPECT_EQ(wioTimeToBytesEx(cb, c.ms), int64_t{c.ms} * 192);
        }
    }
    // Samples and milliseconds beyond 32 bits saturate rather than wrap.
    EXPECT_EQ(wioBytesToSamples(&f, int64_t{1} << 40), INT32_MAX);
    EXPECT_EQ(wioBytesToTime(&f, int64_t{1} << 50), INT32_MAX);
    EXPECT_EQ(wioBytesToSamplesEx(override.cb, int64_t{1} << 40), INT32_MAX);
}

// A raw region of a sparse file past 2^32 bytes: sizes, positions and reads
// at places just below and above 2^31 and 2^32.
TEST(WioRaw, RegionPastFourGibibytes) {
    TempDir dir;
    const std::string name = dir.file("long.daf");
    // 2^32 bytes plus two seconds of 48 kHz stereo 16-bit data.
    constexpr uint64_t kData = (uint64_t{1} << 32) + 2 * 192000;
    // Places just below and past 2^31 and 2^32, and the last 16 bytes.
    const uint64_t marks[] = {(uint64_t{1} << 31) - 8, (uint64_t{1} << 31) + 4000, (uint64_t{1} << 32) - 8,
                              (uint64_t{1} << 32) + 192000, kData - 16};
    std::vector<quelmo::fixtures::FilePiece> pieces;
    // Each piece goes at its mark plus the 256-byte header.
    for (const uint64_t m : marks)
        pieces.push_back({256 + m, quelmo::fixtures::counting_frames(m / 4, 4, false)});
    // The header and the pieces are written into a file whose full size is 256 + kData.
    quelmo::fixtures::write_sparse_file(name, Bytes(256, 0xEE), 256 + kData, pieces);
    Block b;
    ASSERT_EQ(wioBuildFileInfoFromRAW(b.cb, name.c_str(), 256, 16, 2, 48000), 0u);
    EXPECT_EQ(b->FileSize, 256 + kData);
    EXPECT_EQ(b->DataBytes, kData);
    EXPECT_EQ(b->SampleCount, kData / 4);
    EXPECT_EQ(b->LastSample, kData / 4);
    ASSERT_EQ(wioWaveOpen(b.cb), 0u);
    EXPECT_EQ(b->BytesLeft, int64_t(kData));
    for (const auto& p : pieces) {
        const uint64_t at = p.offset - 256;
        SCOPED_TRACE(testing::Message() << "at byte " << at);
        // Sample positions still fit 32 bits: the largest, kData / 4, is about 2^30.
        ASSERT_EQ(wioWaveSetPosition(b.cb, int32_t(at / 4)), 0u);
        EXPECT_EQ(b->Position, at / 4);
        // BytesLeft is 64-bit and counts from the mark to the end of the data.
        EXPECT_EQ(b->BytesLeft, int64_t(kData - at));
        Bytes got(16);
        ASSERT_EQ(wioWaveReadData(b.cb, got.data(), 16), 16);
        EXPECT_EQ(got, p.bytes);
        EXPECT_EQ(b->Position, at / 4 + 4);
        EXPECT_EQ(b->BytesLeft, int64_t(kData - at - 16));
    }
    EXPECT_EQ(wioWaveClose(b.cb), 0u);
}

}  // namespace
}  // namespace mm
