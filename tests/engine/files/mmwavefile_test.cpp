/*
 * Drives the wave file component through the calls a playback chain makes. A raw PCM region, or a
 * file being recorded, is handed over as a wave I/O block, and Opened and Started prepare it. Each
 * BufferLoad then fills one header's data, and Stopped, Reseting and Closed follow. The helpers
 * build a raw file whose data bytes tell their own offset, so any run read back can be compared
 * with data_of for the bytes it should hold. The recording tests put a DSP interface in front of
 * the component and check what reaches the file.
 */
#include "engine/files/mmwavefile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "engine/chain/mmdspinterface.h"
#include "tests/support/wave_fixtures.h"

using namespace mm;
using mm::fixtures::Bytes;
using mm::fixtures::TempDir;

namespace {

// Size of the header that the raw reader skips; its 0xEE fill bytes must never turn up in what a
// load returns.
constexpr uint32_t kHeader = 256;

// A raw file: a 256-byte header of 0xEE, then `bytes` bytes of data, byte i
// holding (i * 7 + 1) mod 251 so that every run tells where it came from.
std::string raw_file(const TempDir& dir, uint32_t bytes, const std::string& name = "cart.raw") {
    Bytes b(kHeader, 0xEE);
    // The pattern repeats only every 251 bytes, so a shifted or doubled run does not match data_of
    // for the offset it should have.
    for (uint32_t i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>((i * 7 + 1) % 251));
    const std::string path = dir.file(name);
    mm::fixtures::write_file(path, b);
    return path;
}

// Gives data bytes from..from+count of a raw_file, counted from the end of the header; e.g.
// data_of(1000, 100) are the bytes a 16-bit mono reader gives from sample 500 on.
Bytes data_of(uint32_t from, uint32_t count) {
    Bytes b;
    for (uint32_t i = from; i < from + count; ++i) b.push_back(static_cast<uint8_t>((i * 7 + 1) % 251));
    return b;
}

// One chain buffer: the header and its data in one block.
struct Buffer {
    // Holds the TMMWaveHdr followed by its data area; it is sized once, so hdr, which points into
    // it, keeps pointing at the header.
    std::vector<uint8_t> block;
    TMMWaveHdr* hdr;
    // The 0xAB fill shows any byte a load did not write.
    explicit Buffer(uint32_t size) : block(WaveHdrDataOffset + size, 0xAB) {
        hdr = reinterpret_cast<TMMWaveHdr*>(block.data());
        *hdr = TMMWaveHdr{};
        // lpData points at the data area right after the header in the same block.
        hdr->WaveHdr.lpData = WaveHdrData(hdr);
        hdr->WaveHdr.dwBufferLength = size;
    }
    // As the wave output asks: MoreBuffers cleared, nothing recorded yet.
    bool load(TMMDSPComponent& c) {
        bool more = false;
        // Cleared first, so a load that writes nothing leaves a count of 0, which the
        // end-of-stream checks rely on.
        hdr->WaveHdr.dwBytesRecorded = 0;
        c.BufferLoad(hdr, more);
        return more;
    }
    // Only the bytes the last load recorded, not the whole buffer.
    Bytes data() const {
        return Bytes(block.begin() + WaveHdrDataOffset,
                     block.begin() + WaveHdrDataOffset + hdr->WaveHdr.dwBytesRecorded);
    }
};

// A wave file component playing a raw PCM region, opened and started.
ComponentPtr<TMMWaveFile> playing(const std::string& path, uint16_t bits = 16, uint16_t channels = 1,
                                  bool start = true) {
    auto f = MakeComponent<TMMWaveFile>();
    PWAVEIOCB cb = nullptr;
    // The raw block reads 8000 Hz data after a kHeader-byte header; EXPECT lets a bad file fail
    // the test without leaving the helper early.
    EXPECT_EQ(wioBuildFileInfoFromRAW(cb, path.c_str(), kHeader, bits, channels, 8000), 0u);
    f->Wave()->SetPWaveIOCB(cb);
    // Opened then Started, in the order the chain calls them; start false leaves the component
    // opened but not started.
    f->Opened();
    if (start) f->Started();
    return f;
}

}  // namespace

TEST(MMWaveFile, RawBlockGivesTheComponentItsFormat) {
    TempDir dir;
    auto f = MakeComponent<TMMWaveFile>();
    int changes = 0;
    f->OnChanged = [&](TObject*) { ++changes; };
    PWAVEIOCB cb = nullptr;
    ASSERT_EQ(wioBuildFileInfoFromRAW(cb, raw_file(dir, 1000).c_str(), kHeader, 16, 2, 22050), 0u);
    f->Wave()->SetPWaveIOCB(cb);
    // Handing the block to the wave fires OnChanged exactly once.
    EXPECT_EQ(changes, 1);
    ASSERT_NE(f->GetPWaveFormat(), nullptr);
    EXPECT_EQ(f->GetPWaveFormat()->nSamplesPerSec, 22050u);
    EXPECT_EQ(f->GetChannels(), 2);
    // 16-bit stereo: one sample of both channels is 2 * 2 = 4 bytes.
    EXPECT_EQ(f->GetOptimalReadSize(), 4);
    // Silence for 16-bit data is the byte 0.
    EXPECT_EQ(f->SilenceByte(), 0);
}

// Playing to the end: the load that takes the last bytes says no more.
TEST(MMWaveFile, LastBytesComeWithNoMoreBuffers) {
    struct Case {
        uint32_t bytes, buffer;
    };
    // 1000/256 ends with a short fourth load of 232 bytes, 1024/256 on a full fourth load,
    // 100/4096 on the first load, and 2/2 is one sample in one load.
    for (Case c : {Case{1000, 256}, Case{1024, 256}, Case{100, 4096}, Case{2, 2}}) {
        SCOPED_TRACE(testing::Message() << c.bytes << "/" << c.buffer);
        TempDir dir;
        auto f = playing(raw_file(dir, c.bytes));
        Buffer b(c.buffer);
        Bytes got;
        bool more = true;
        int loads = 0;
        // The cap ends the loop if the component never reports the end.
        while (more && loads < 10000) {
            more = b.load(*f);
            ++loads;
            const Bytes d = b.data();
            got.insert(got.end(), d.begin(), d.end());
        }
        EXPECT_EQ(got, data_of(0, c.bytes));
        // The load that said no more still carried data, so the end is not reported by an extra
        // empty load.
        EXPECT_GT(b.hdr->WaveHdr.dwBytesRecorded, 0u);
        // A load after the end stays at the end and records nothing.
        EXPECT_FALSE(b.load(*f));
        EXPECT_EQ(b.hdr->WaveHdr.dwBytesRecorded, 0u);
        f->Stopped();
        f->Closed();
    }
}

TEST(MMWaveFile, SilenceWhileDisabledOrNotStarted) {
    struct Case {
        const char* name;
        uint16_t bits;
        bool enabled, started;
        uint8_t silence;
    };
    // Silence is 0 for 16-bit and 128 for 8-bit data.
    const Case cases[] = {
        {"16-bit disabled", 16, false, true, 0},
        {"8-bit disabled", 8, false, true, 128},
        {"8-bit not started", 8, true, false, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto f = playing(raw_file(dir, 1000), c.bits, 1, c.started);
        // SetEnabled comes after Started, so the silence follows from the state at load time.
        f->SetEnabled(c.enabled);
        Buffer b(64);
        // Silence keeps the stream going: MoreBuffers is set.
        EXPECT_TRUE(b.load(*f));
        EXPECT_EQ(b.data(), Bytes(64, c.silence));
        EXPECT_EQ(f->Wave()->GetPosition(), 0) << "silence does not read";
    }
    // An empty reader ends the stream at once.
    auto empty = MakeComponent<TMMWaveFile>();
    empty->Opened();
    empty->Started();
    Buffer b(64);
    // With no wave block set, the first load already says no more and records nothing.
    EXPECT_FALSE(b.load(*empty));
    EXPECT_EQ(b.hdr->WaveHdr.dwBytesRecorded, 0u);
}

TEST(MMWaveFile, LoopsReadTheWaveAgain) {
    struct Case {
        int32_t count;
        int passes;  // -1: still looping after 5 passes
    };
    // A loop count of n plays n + 1 passes; 0 keeps looping, so 20 loads of 128 bytes (2560) give
    // more than five passes of 300 bytes.
    for (Case c : {Case{2, 3}, Case{1, 2}, Case{0, -1}}) {
        SCOPED_TRACE(c.count);
        TempDir dir;
        auto f = playing(raw_file(dir, 300));
        int loopings = 0;
        f->OnLooping = [&](TObject*) { ++loopings; };
        Buffer b(128);
        // LoopFlag -1 turns looping on for this buffer; LoopCount and LoopsLeft start equal.
        b.hdr->LoopRec.LoopFlag = -1;
        b.hdr->LoopRec.LoopCount = c.count;
        b.hdr->LoopRec.LoopsLeft = c.count;
        Bytes got;
        int marks = 0;
        for (int i = 0; i < 20; ++i) {
            // Cleared before every load, so marks counts only the loads that passed the end of the
            // wave.
            b.hdr->LoopRec.LoopedMark = 0;
            const bool more = b.load(*f);
            const Bytes d = b.data();
            got.insert(got.end(), d.begin(), d.end());
            if (b.hdr->LoopRec.LoopedMark == -1) ++marks;
            if (!more) break;
        }
        const Bytes once = data_of(0, 300);
        if (c.passes > 0) {
            Bytes expect;
            for (int p = 0; p < c.passes; ++p) expect.insert(expect.end(), once.begin(), once.end());
            // The passes join with no byte lost or doubled at the seams.
            EXPECT_EQ(got, expect);
            // OnLooping fires once per return to the start, one fewer time than the passes.
            EXPECT_EQ(loopings, c.passes - 1);
        } else {
            EXPECT_GE(got.size(), 5 * once.size());
            // The second pass begins at byte 300 with the first data byte.
            EXPECT_TRUE(std::equal(once.begin(), once.end(), got.begin() + 300));
        }
        // The mark in the header and the OnLooping event agree.
        EXPECT_EQ(marks, loopings);
    }
}

TEST(MMWaveFile, ResetDoesNotRewindAndStartPositionIsApplied) {
    TempDir dir;
    const std::string path = raw_file(dir, 2000);
    auto f = MakeComponent<TMMWaveFile>();
    PWAVEIOCB cb = nullptr;
    ASSERT_EQ(wioBuildFileInfoFromRAW(cb, path.c_str(), kHeader, 16, 1, 8000), 0u);
    f->Wave()->SetPWaveIOCB(cb);
    f->Wave()->SetPosition(500);  // samples: the outro's start, set before the chain opens
    f->Opened();
    f->Started();
    Buffer b(100);
    b.load(*f);
    // 500 samples of 16-bit mono are 1000 bytes, so the first load starts at data byte 1000.
    EXPECT_EQ(b.data(), data_of(1000, 100));
    f->Reseting();
    // Reseting leaves the position where it was: this load goes on at byte 1100.
    b.load(*f);
    EXPECT_EQ(b.data(), data_of(1100, 100));
    // 1200 bytes read are 600 samples; 600 samples at 8000 Hz are 75 ms.
    EXPECT_EQ(f->GetPosition(), 600);
    EXPECT_EQ(f->GetPositionMs(), 75);
    f->SetPositionMs(10);
    // 10 ms at 8000 Hz is 80 samples.
    EXPECT_EQ(f->GetPosition(), 80);
}

TEST(MMWaveFile, PlayTimeCountsTheWholeData) {
    TempDir dir;
    auto f = playing(raw_file(dir, 16000), 16, 1, false);  // 8000 samples: one second
    TMMCutList cuts;
    cuts.AddRegion(TMMCutRegion{0, 0, 4000, 0});
    f->Wave()->SetCutList(&cuts);
    // The play time covers all 8000 samples, 1000 ms, while the cut list brings GetLength down to
    // 4000.
    EXPECT_EQ(f->GetPlayTime(), 1000);
    EXPECT_EQ(f->Wave()->GetLength(), 4000);
}

TEST(MMWaveFile, ClassQuestions) {
    // The class object answers these questions without an instance or an open file.
    TMMCustomFileClass c = TMMWaveFile::ClassRef();
    EXPECT_EQ(c->GetFileType(), TMMAudioFileType::ftWave);
    EXPECT_EQ(c->GetFilter(), "Wave Files(*.wav)|*.wav");
    EXPECT_EQ(c->GetExtensions(), "*.wav");
    TempDir dir;
    const Bytes wave = mm::fixtures::pcm_wave(16, 1, 8000, mm::fixtures::pcm16(8000, 1, mm::fixtures::ramp16));
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"a.wav", true}, {"b.WAV", true}, {"noext", true}, {"c.mp3", false}, {"d.txt", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        mm::fixtures::write_file(dir.file(k.name), wave);
        EXPECT_EQ(c->IsValidFile(dir.file(k.name), nullptr, 0, TMMDecryptMode::dmAll), k.valid);
    }
    mm::fixtures::write_file(dir.file("junk.wav"), Bytes(100, 'j'));
    // A .wav name with no RIFF content is refused.
    EXPECT_FALSE(c->IsValidFile(dir.file("junk.wav"), nullptr, 0, TMMDecryptMode::dmAll));
    TMMAudioFileInfo info;
    ASSERT_TRUE(c->GetFileInfoEx(dir.file("a.wav"), info, false, nullptr, 0, TMMDecryptMode::dmAll));
    EXPECT_EQ(info.FileType, TMMAudioFileType::ftWave);
    // 8000 samples at 8000 Hz give 1000 ms.
    EXPECT_EQ(info.PlayTime, 1000);
    // With no INAM in the file, the title is the file name.
    EXPECT_EQ(info.Tag.Title, "a.wav");
    EXPECT_FALSE(c->GetFileInfoEx(dir.file("junk.wav"), info, false, nullptr, 0, TMMDecryptMode::dmAll));
    // The program's WAVE resources are waves too.
    EXPECT_TRUE(c->IsValidFile("RESOURCE://TONE", nullptr, 0, TMMDecryptMode::dmAll));
    EXPECT_FALSE(c->IsValidFile("RESOURCE://TEXT", nullptr, 0, TMMDecryptMode::dmAll));
    ASSERT_TRUE(c->GetFileInfoEx("RESOURCE://TONE", info, false, nullptr, 0, TMMDecryptMode::dmAll));
    EXPECT_EQ(info.PlayTime, 227);  // 2500 samples at 11025 Hz, to the nearest ms
    // An instance made through the class; both tag routines throw EAbstractError for it.
    auto r = ComponentPtr<TMMCustomFile>(c->Create(nullptr));
    TTAGInfo tag;
    EXPECT_THROW(r->ReadID3Tag(tag), EAbstractError);
    EXPECT_THROW(r->GetTrailingHeader(), EAbstractError);
}

// A recording that received no data still leaves four zero bytes of data.
TEST(MMWaveFile, RecordingWithoutDataWritesFourZeroBytes) {
    TempDir dir;
    const std::string path = dir.file("rec.wav");
    auto in = MakeComponent<TMMDSPInterface>();
    // PCM, mono, 8000 Hz, 16000 bytes per second, 2-byte blocks, 16 bits, no extra bytes.
    WAVEFORMATEX fmt{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    in->SetPWaveFormat(&fmt);
    auto f = MakeComponent<TMMWaveFile>();
    // The file is created rather than opened, and the input's format is what gets written.
    f->Wave()->SetFileMustExist(false);
    f->Wave()->SetFileName(path);
    f->SetInput(in.get());
    f->Opened();
    f->Started();
    // Closed with no load between Started and Closed.
    f->Closed();
    PWAVEIOCB cb = nullptr;
    // Parses the file just written, as any reader would.
    ASSERT_EQ(wioReadFileInfo(cb, path.c_str(), mmioFOURCC('W', 'A', 'V', 'E'), WIO_FILE), 0u);
    EXPECT_EQ(cb->DataBytes, 4u);
    wioFreeFileInfo(cb);
}

TEST(MMWaveFile, RecordingPassesAudioOnAndWritesIt) {
    TempDir dir;
    const std::string path = dir.file("rec.wav");
    auto in = MakeComponent<TMMDSPInterface>();
    WAVEFORMATEX fmt{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    in->SetPWaveFormat(&fmt);
    uint8_t next = 0;
    // Fills each buffer with the next counting bytes, wrapping at 256, and always asks for more.
    in->OnBufferLoad = [&](TObject*, TMMWaveHdr* h, bool& more) {
        for (uint32_t i = 0; i < h->WaveHdr.dwBufferLength; ++i) h->WaveHdr.lpData[i] = char(next++);
        h->WaveHdr.dwBytesRecorded = h->WaveHdr.dwBufferLength;
        more = true;
    };
    auto f = MakeComponent<TMMWaveFile>();
    f->Wave()->SetFileMustExist(false);
    f->Wave()->SetFileName(path);
    f->SetInput(in.get());
    f->Opened();
    f->Started();
    Buffer b(64);
    // Each load is passed on to the input, and its MoreBuffers comes back true.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(b.load(*f));
    f->Closed();
    const Bytes file = mm::fixtures::read_file(path);
    Bytes expect;
    // Three loads of 64 bytes give bytes 0..191.
    for (int i = 0; i < 192; ++i) expect.push_back(uint8_t(i));
    ASSERT_GE(file.size(), 192u);
    // The last 192 bytes of the file are the recorded data, so nothing was written after it.
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), file.end() - 192));
}
