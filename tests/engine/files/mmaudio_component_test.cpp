// The audio-file component over its real inner chain (reader, ADPCM
// converter, PCM converter): the envelope, the end of a file, fades, clamps
// and gains, play length and position, loops, loading, and the formats that
// reach it (PCM, MPEG, Microsoft ADPCM, one the ACM cannot convert). Most
// tests read without a device over 10 s of 8 kHz mono 16-bit PCM whose every
// sample is 1000.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/convert/mmacm.h"
#include "engine/convert/mmacmcvt.h"
#include "engine/convert/mmadcvt.h"
#include "engine/files/mmaudio.h"
#include "engine/files/mmaudreg.h"
#include "engine/files/mmmpeg.h"
#include "engine/files/mmwavefile.h"
#include "engine/output/mmwaveout.h"
#include "platform/waveout_capture.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/sox_oracle.h"
#include "tests/support/sparse_files.h"
#include "tests/support/wave_fixtures.h"

namespace mm {
namespace {

using mm::fixtures::Bytes;
using mm::fixtures::TempDir;

int16_t thousand(uint32_t, uint16_t) {
    return 1000;
}

Bytes constant8(uint32_t frames) {
    return Bytes(frames, uint8_t{128 + 100});
}

int16_t sample16(const std::vector<char>& data, size_t index) {
    int16_t v;
    std::memcpy(&v, data.data() + 2 * index, 2);
    return v;
}

class AudioFileTest : public ::testing::Test {
  protected:
    AudioFileTest() {
        RegisterStandardAudioFiles();
        acmBind();  // as the program does at start-up
        file = MakeComponent<TMMAudioFile>();
    }

    // 10 s of 8 kHz mono, every sample 1000 (16-bit) or +100 (8-bit).
    std::string fixture(uint16_t bits = 16, uint32_t frames = 80000, const std::string& name = "tone.wav") {
        const Bytes data = bits == 16 ? fixtures::pcm16(frames, 1, thousand) : constant8(frames);
        const std::string path = dir.file(name);
        fixtures::write_file(path, fixtures::pcm_wave(bits, 1, 8000, data));
        return path;
    }

    void load_and_start(int32_t buffer = 2048, uint16_t bits = 16) {
        file->LoadFromFile(fixture(bits));
        ASSERT_FALSE(file->GetEmpty());
        file->OpenFile(buffer);
        file->StartFile();
    }

    // One read; returns its bytes and appends them to `all`.
    int32_t read(int32_t size, bool& more) {
        std::vector<char> buf(static_cast<size_t>(size), char(0x5A));
        const int32_t n = file->ReadFileData(buf.data(), size, more);
        all.insert(all.end(), buf.begin(), buf.begin() + n);
        return n;
    }

    // Reads until the end; the byte counts of the reads.
    std::vector<int32_t> read_to_end(int32_t size, int limit = 1000) {
        std::vector<int32_t> counts;
        for (int i = 0; i < limit; ++i) {
            bool more = false;
            const int32_t n = read(size, more);
            counts.push_back(n);
            if (n == 0) break;
        }
        return counts;
    }

    struct Point {
        int64_t position;
        int32_t volume, left, right;
        bool operator==(const Point&) const = default;
    };
    std::vector<Point> points() {
        std::vector<Point> r;
        TMMFadeList& l = file->FadeList();
        for (int32_t i = 0; i < l.Count(); ++i) {
            const TMMFadePoint* p = l.Get(i);
            r.push_back({p->Position, p->Volume, p->LeftGain, p->RightGain});
        }
        return r;
    }

    ScopedAudioFileRegistry registry;
    TempDir dir;
    ComponentPtr<TMMAudioFile> file;
    std::vector<char> all;
};

TEST_F(AudioFileTest, WithoutFadesTheEnvelopeRisesHoldsAndFallsWithinAMillisecond) {
    load_and_start();
    EXPECT_EQ(file->GetPlayTime(), 10000);
    EXPECT_EQ(points(), (std::vector<Point>{{0, 0, 0, 0},
                                            {16, 16384, 16384, 16384},
                                            {159984, 16384, 16384, 16384},
                                            {159984, 0, 0, 0},
                                            {320000, 0, 0, 0}}));
    EXPECT_FALSE(file->StopAtFadeEnd());

    read_to_end(2048);
    ASSERT_EQ(all.size(), 160000u + 4u);  // the file, then the end fill
    EXPECT_EQ(sample16(all, 0), 0);
    for (size_t i = 1; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GT(sample16(all, i), sample16(all, i - 1));
        EXPECT_LT(sample16(all, i), 1000);
    }
    size_t off = 0;
    for (size_t i = 8; i < 79992; ++i) off += sample16(all, i) != 1000;
    EXPECT_EQ(off, 0u);
    for (size_t i = 79992; i < 80002; ++i) EXPECT_EQ(sample16(all, i), 0) << i;
}

TEST_F(AudioFileTest, TheEndGivesOneShortFillOfSilenceAgainAfterEachRestart) {
    struct Case {
        const char* name;
        uint16_t bits;
        void (*again)(TMMAudioFile&);
    };
    const Case cases[] = {
        {"16-bit, a new start", 16,
         [](TMMAudioFile& f) {
             f.StopFile();
             f.SetPosition(9990);
             f.StartFile();
         }},
        {"8-bit, a position", 8, [](TMMAudioFile& f) { f.SetPosition(9990); }},
        {"16-bit, a reset", 16, [](TMMAudioFile& f) { f.ResetFile(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file->FreeFile();
        file->CloseFile();
        file->FreeFile();
        load_and_start(2048, c.bits);
        const int32_t block = c.bits == 16 ? 2048 : 2048;
        const uint32_t total = c.bits == 16 ? 160000 : 80000;
        for (uint32_t i = 0; i < total / block; ++i) {
            bool more = false;
            ASSERT_EQ(read(block, more), block) << i;
            ASSERT_TRUE(more);
        }
        bool more = true;
        EXPECT_EQ(read(block, more), int32_t(total % block));
        EXPECT_FALSE(more);
        std::vector<char> fill(block, char(0x5A));
        EXPECT_EQ(file->ReadFileData(fill.data(), block, more), 4);
        EXPECT_FALSE(more);
        const char silence = c.bits == 8 ? char(128) : char(0);
        EXPECT_EQ(std::vector<char>(fill.begin(), fill.begin() + 4), std::vector<char>(4, silence));
        EXPECT_EQ(fill[4], char(0x5A));
        EXPECT_EQ(read(block, more), 0);
        EXPECT_EQ(read(block, more), 0);

        c.again(*file);
        const auto counts = read_to_end(block);
        ASSERT_GE(counts.size(), 2u);
        EXPECT_EQ(counts[counts.size() - 2], 4);
        EXPECT_EQ(counts.back(), 0);
        file->CloseFile();
    }
}

TEST_F(AudioFileTest, AReadOfTwoBytesAtTheEndWritesTwoBytes) {
    load_and_start();
    read_to_end(4096);
    // Again at the end, with a buffer of exactly two bytes on the heap.
    file->SetPosition(10000);
    auto two = std::make_unique<char[]>(2);
    two[0] = two[1] = 0x5A;
    bool more = true;
    EXPECT_EQ(file->ReadFileData(two.get(), 2, more), 2);
    EXPECT_EQ(two[0], 0);
    EXPECT_EQ(two[1], 0);
    EXPECT_FALSE(more);
    EXPECT_EQ(file->ReadFileData(two.get(), 0, more), 0);
    EXPECT_EQ(file->ReadFileData(two.get(), -5, more), 0);
}

TEST_F(AudioFileTest, TheFadeOutPositionFollowsTheLengthOrStaysWhereItIsSet) {
    struct Case {
        const char* name;
        int32_t fade_in, fade_out, position;
        int32_t expected;
    };
    const Case cases[] = {
        {"relative", 0, 2000, -1, 8000},
        {"fixed", 0, 2000, 5000, 5000},
        {"fixed past the end", 0, 2000, 20000, 9999},
        {"fixed before the fade-in", 3000, 500, 1000, 3000},
        {"relative over the fade-in", 9000, 5000, -1, 9000},
    };
    file->LoadFromFile(fixture());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file->SetFadeInDuration(c.fade_in);
        file->SetFadeOutDuration(c.fade_out);
        file->SetFadeOutPosition(c.position);
        EXPECT_EQ(file->GetFadeOutPosition(), c.expected);
        file->OpenFile(2048);
        file->StartFile();
        // The fade-out runs from the position over its duration; the fade-in
        // ends fade-in + 1 ms after the start.
        const auto p = points();
        const int32_t a = std::max(std::min(c.expected, 9999), 1);
        bool found = false;
        for (size_t i = 0; i + 1 < p.size(); ++i)
            if (p[i].position == a * 16 && p[i].volume == 16384 && p[i + 1].volume == 0)
                found = p[i + 1].position == (a + c.fade_out) * 16;
        EXPECT_TRUE(found);
        EXPECT_EQ(p[1].position, (std::min(c.fade_in, a - 1) + 1) * 16);
        EXPECT_EQ(file->StopAtFadeEnd(), a < 9999);
        file->CloseFile();
        file->StopFile();
    }
}

TEST_F(AudioFileTest, AFadeOutEndsThePlayInSilenceAndAStopBringsBackTheFadeSettings) {
    file->LoadFromFile(fixture());
    file->SetFadeOutDuration(1500);
    file->SetFadeOutPosition(7000);
    file->OpenFile(2000);
    file->StartFile();
    bool more = false;
    for (int i = 0; i < 24; ++i) ASSERT_EQ(read(2000, more), 2000);
    ASSERT_EQ(file->GetPosition(), 3000);
    file->FadeOut(1000);
    EXPECT_EQ(file->GetFadeOutPosition(), 3000);
    EXPECT_EQ(file->GetFadeOutDuration(), 1000);
    EXPECT_TRUE(file->StopAtFadeEnd());
    for (int i = 0; i < 7; ++i) {
        ASSERT_EQ(read(2000, more), 2000);
        ASSERT_TRUE(more) << i;
    }
    ASSERT_EQ(read(2000, more), 2000);
    EXPECT_FALSE(more);
    EXPECT_EQ(file->GetPosition(), 4000);
    // The fade falls from 1000 to silence over the 16000 bytes.
    EXPECT_EQ(sample16(all, 24000), 1000);
    EXPECT_LT(sample16(all, 28000), 600);
    EXPECT_GT(sample16(all, 28000), 400);
    EXPECT_EQ(sample16(all, 31999), 0);
    EXPECT_EQ(read(2000, more), 4);

    file->StopFile();
    EXPECT_EQ(file->GetFadeOutPosition(), 7000);
    EXPECT_EQ(file->GetFadeOutDuration(), 1500);
    EXPECT_FALSE(file->StopAtFadeEnd());
    // A negative time fades at once.
    file->StartFile();
    file->FadeOut(-20);
    EXPECT_EQ(file->GetFadeOutDuration(), 0);
}

TEST_F(AudioFileTest, VolumeAndPanningAreClampedAndLowerTheFarChannel) {
    struct Gains {
        int32_t volume, panning, left, right;
    };
    const Gains gains[] = {
        {16384, 16384, 8192, 16384}, {16384, -16384, 16384, 8192}, {16384, 0, 16384, 16384},
        {32768, 32768, 0, 32768},    {32768, -32768, 32768, 0},    {0, 100, 0, 0},
    };
    for (const Gains& g : gains) {
        int32_t l = -1, r = -1;
        AudioFilePanningGains(g.volume, g.panning, l, r);
        EXPECT_EQ(l, g.left) << g.volume << " " << g.panning;
        EXPECT_EQ(r, g.right) << g.volume << " " << g.panning;
    }

    struct Clamp {
        int32_t value, volume, panning;
    };
    const Clamp clamps[] = {{40000, 32768, 32768}, {-40000, 0, -32768}, {1234, 1234, 1234}};
    for (const Clamp& c : clamps) {
        file->SetVolume(c.value);
        file->SetPanning(c.value);
        EXPECT_EQ(file->GetVolume(), c.volume);
        EXPECT_EQ(file->GetPanning(), c.panning);
    }

    // While started a change rebuilds the envelope at once.
    load_and_start();
    file->SetVolume(16384);
    file->SetPanning(16384);
    EXPECT_EQ(points()[1], (Point{16, 16384, 8192, 16384}));
    file->SetVolume(8192);
    EXPECT_EQ(points()[2], (Point{159984, 8192, 4096, 8192}));
    bool more = false;
    read(2048, more);
    EXPECT_EQ(sample16(all, 500), 250);  // mono takes the left gain
}

TEST_F(AudioFileTest, ThePlayLengthEndsThePlayEarlyAndIsSetOnlyWhileStopped) {
    file->LoadFromFile(fixture());
    file->SetPlaylength(20000);
    EXPECT_EQ(file->GetPlaylength(), 10000);
    file->SetPlaylength(-3);
    EXPECT_EQ(file->GetPlaylength(), 0);
    file->SetPlaylength(500);
    file->OpenFile(2048);
    file->StartFile();
    file->SetPlaylength(8000);
    EXPECT_EQ(file->GetPlaylength(), 500);
    EXPECT_EQ(read_to_end(2048), (std::vector<int32_t>{2048, 2048, 2048, 1856, 4, 0}));
}

TEST_F(AudioFileTest, ThePositionCountsFromTheStartAndAResetStartsWhereTheReaderIs) {
    load_and_start(2000);
    bool more = false;
    read(2000, more);
    read(2000, more);
    EXPECT_EQ(file->GetPosition(), 250);
    EXPECT_EQ(file->Delivered(), 4000);

    file->SetPosition(2000);
    EXPECT_EQ(file->GetPosition(), 2000);
    read(2000, more);
    read(2000, more);
    EXPECT_EQ(file->GetPosition(), 2250);

    // A bare reset: the reader goes on from where it is, and so does the
    // position (and the play-length limit and envelope with it).
    file->ResetFile();
    EXPECT_EQ(file->StartPosition(), 2250);
    EXPECT_EQ(file->GetPosition(), 2250);
    read(2000, more);
    EXPECT_EQ(file->GetPosition(), 2375);
    // A position beyond the play length is the play length.
    file->SetPosition(60000);
    EXPECT_EQ(file->GetPosition(), 10000);
    EXPECT_EQ(read(2000, more), 4);

    // The reader puts back at its start where it was opened.
    file->CloseFile();
    file->SetPosition(1500);
    EXPECT_EQ(file->GetPosition(), 1500);  // the reader's, while stopped
    file->OpenFile(2000);
    file->StartFile();
    EXPECT_EQ(file->StartPosition(), 1500);
    EXPECT_EQ(points()[1], (Point{24000, 0, 0, 0}));  // silence up to the start
}

// Loads through BufferLoad with a header, as the wave output does; the
// number of passes is the number of loop marks plus one.
struct LoopRun {
    int passes = 1;
    int loads = 0;
    int64_t bytes = 0;
    bool ended = false;
};
LoopRun run_loops(TMMAudioFile& f, int32_t loop_count, int max_loads,
                  void (*at)(TMMAudioFile&, int) = nullptr) {
    LoopRun run;
    std::vector<char> data(4096);
    TMMWaveHdr h{};
    h.LoopRec.LoopFlag = -1;
    h.LoopRec.LoopCount = loop_count;
    h.LoopRec.LoopsLeft = loop_count;
    for (; run.loads < max_loads; ++run.loads) {
        if (at) at(f, run.loads);
        h.WaveHdr.lpData = data.data();
        h.WaveHdr.dwBufferLength = 4096;
        h.WaveHdr.dwBytesRecorded = 0;
        h.LoopRec.LoopedMark = 0;
        bool more = false;
        f.BufferLoad(&h, more);
        EXPECT_EQ(h.WaveHdr.dwBufferLength, 4096u);  // put back
        EXPECT_EQ(h.LoopRec.LoopFlag, -1);
        run.bytes += h.WaveHdr.dwBytesRecorded;
        if (h.LoopRec.LoopedMark) ++run.passes;
        if (!more) {
            run.ended = true;
            break;
        }
    }
    return run;
}

TEST_F(AudioFileTest, LoopsPlayTheFileAgainUnlessFadedOutOrEmpty) {
    load_and_start();
    LoopRun three = run_loops(*file, 2, 1000);
    EXPECT_TRUE(three.ended);
    EXPECT_EQ(three.passes, 3);
    EXPECT_EQ(three.bytes, 3 * 160000);

    file->StopFile();
    file->SetPosition(0);
    file->StartFile();
    LoopRun endless = run_loops(*file, 0, 500);
    EXPECT_FALSE(endless.ended);
    EXPECT_GE(endless.passes, 12);

    file->StopFile();
    file->SetPosition(0);
    file->StartFile();
    LoopRun faded = run_loops(*file, 0, 1000, [](TMMAudioFile& f, int load) {
        if (load == 3) f.FadeOut(100);
    });
    EXPECT_TRUE(faded.ended);
    EXPECT_EQ(faded.passes, 1);

    // A pass that gives nothing ends the play instead of looping for ever.
    file->StopFile();
    file->CloseFile();
    file->SetPosition(0);
    file->SetPlaylength(0);
    file->OpenFile(4096);
    file->StartFile();
    LoopRun none = run_loops(*file, 0, 10);
    EXPECT_TRUE(none.ended);
    EXPECT_EQ(none.passes, 1);
    EXPECT_EQ(none.bytes, 4);
}

// A reader class for the loading tests: it counts what it is asked and can
// make readers that fail while loading.
struct CountedReader : TMMWaveFile {
    using TMMWaveFile::TMMWaveFile;
    ~CountedReader() override { ++destroyed; }
    void SetFileName(const std::string& Value) override {
        if (fail && !Value.empty()) throw std::runtime_error("the reader failed");
        TMMWaveFile::SetFileName(Value);
    }
    // Endless: every load is full, without touching the bytes. Holding: a
    // load stays a while before it reads and counts whether the enabled flag
    // changed under it.
    void BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) override {
        if (hold) {
            const bool before = GetEnabled();
            held = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (GetEnabled() != before) ++switched_inside;
        }
        if (!endless) return TMMWaveFile::BufferLoad(lpWaveHdr, MoreBuffers);
        lpWaveHdr->WaveHdr.dwBytesRecorded = lpWaveHdr->WaveHdr.dwBufferLength;
        MoreBuffers = true;
    }
    static inline bool endless = false;
    static inline std::atomic<bool> hold{false};
    static inline std::atomic<bool> held{false};
    static inline std::atomic<int> switched_inside{0};
    static inline int destroyed = 0;
    static inline bool fail = false;
};
struct SpyClass : TMMWaveFile::Class {
    SpyClass(std::string name, TMMAudioFileType type) : name(std::move(name)), type(type) {}
    std::string ClassName() const override { return name; }
    TMMAudioFileType GetFileType() const override { return type; }
    bool IsValidFile(const std::string& FileName, TMMDecryptCallback c, uint32_t u,
                     TMMDecryptMode m) const override {
        ++asked;
        return TMMWaveFile::Class::IsValidFile(FileName, c, u, m);
    }
    TMMCustomFile* Create(TMMComponent* Owner) const override { return new CountedReader(Owner); }
    std::string name;
    TMMAudioFileType type;
    mutable int asked = 0;
};

TEST_F(AudioFileTest, LoadingKeepsTheSameFileAndLeavesTheComponentEmptyOnEveryFailure) {
    const std::string tone = fixture();
    std::vector<std::string> events;
    file->OnFileLoading = [&](TObject*) { events.push_back("loading"); };
    file->OnFileLoaded = [&](TObject*) { events.push_back("loaded"); };
    file->LoadFromFile(tone);
    EXPECT_EQ(events, (std::vector<std::string>{"loading", "loaded"}));
    EXPECT_EQ(file->GetFileType(), TMMAudioFileType::ftWave);
    EXPECT_EQ(file->GetFileName(), tone);
    EXPECT_EQ(file->GetSampleRate(), 8000);
    EXPECT_EQ(file->GetChannels(), 1);
    EXPECT_EQ(file->GetFilters(), GetRegisteredAudioFilters(true));
    EXPECT_EQ(file->GetTrailingHeader(), 0);  // not MPEG
    TTAGInfo tag;
    EXPECT_FALSE(file->ReadID3Tag(tag));

    // The same name keeps the file and its play state.
    file->OpenFile(2048);
    file->StartFile();
    bool more = false;
    read(2048, more);
    TMMCustomFile* reader = file->Reader();
    file->LoadFromFile(tone);
    EXPECT_EQ(file->Reader(), reader);
    EXPECT_EQ(file->GetPosition(), 128);
    EXPECT_EQ(events.size(), 2u);
    // Another file while open is refused; the play goes on.
    EXPECT_THROW(file->LoadFromFile(fixture(8, 100, "other.wav")), EMMAudioError);
    EXPECT_EQ(file->Reader(), reader);
    EXPECT_THROW(file->FreeFile(), EMMAudioError);
    file->CloseFile();

    struct Case {
        const char* name;
        std::string path;
        bool raises;
    };
    const std::string text = dir.file("notes.wav");
    fixtures::write_file(text, fixtures::text_bytes("just some words, no RIFF at all\n"));
    const Case cases[] = {
        {"empty", "", false},
        {"missing", dir.file("gone.wav"), false},
        {"a folder", dir.path(), false},
        {"an address", "POINTER://4096", false},
        {"a text file", text, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        file->LoadFromFile(tone);
        ASSERT_FALSE(file->GetEmpty());
        if (c.raises) {
            try {
                file->LoadFromFile(c.path);
                ADD_FAILURE() << "no exception";
            } catch (const EMMAudioError& e) {
                EXPECT_STREQ(e.what(), "This is not a valid Audiofile");
            }
        } else {
            EXPECT_NO_THROW(file->LoadFromFile(c.path));
        }
        EXPECT_TRUE(file->GetEmpty());
        EXPECT_EQ(file->GetFileName(), "");
        EXPECT_EQ(file->GetFileType(), TMMAudioFileType::ftNone);
        EXPECT_EQ(file->GetPlayTime(), 0);
        EXPECT_EQ(file->ADPCMConverter()->GetInput(), nullptr);
        EXPECT_EQ(file->GetPWaveFormat(), nullptr);
    }
}

TEST_F(AudioFileTest, AForcedTypeLoadsWithoutAskingAndAFailingReaderIsFreed) {
    const std::string tone = fixture();
    ScopedAudioFileRegistry own;
    SpyClass first("TSpyFirst", TMMAudioFileType::ftWMA);
    SpyClass wave_like("TSpyWave", TMMAudioFileType::ftWave);
    DoRegisterCustomAudioFile(&first, 1);
    DoRegisterCustomAudioFile(&wave_like, 5);

    file->LoadFromFileForce(tone, TMMAudioFileType::ftWave);
    EXPECT_FALSE(file->GetEmpty());
    EXPECT_EQ(wave_like.asked, 0);
    EXPECT_EQ(first.asked, 0);

    // No class of the forced type: detection in registry order.
    file->FreeFile();
    file->LoadFromFileForce(tone, TMMAudioFileType::ftVorbis);
    EXPECT_FALSE(file->GetEmpty());
    EXPECT_EQ(first.asked, 1);  // answers yes: a wave reader under another type
    EXPECT_EQ(file->GetFileType(), TMMAudioFileType::ftWave);  // the reader's own class
    EXPECT_EQ(wave_like.asked, 0);

    file->FreeFile();
    CountedReader::destroyed = 0;
    CountedReader::fail = true;
    EXPECT_THROW(file->LoadFromFileForce(tone, TMMAudioFileType::ftWave), std::runtime_error);
    CountedReader::fail = false;
    EXPECT_EQ(CountedReader::destroyed, 1);
    EXPECT_TRUE(file->GetEmpty());
    EXPECT_EQ(file->Reader(), nullptr);
}

TEST_F(AudioFileTest, PastTwoGibibytesThePositionKeepsCounting) {
    const std::string tone = fixture();
    ScopedAudioFileRegistry own;
    SpyClass endless("TSpyEndless", TMMAudioFileType::ftWave);
    DoRegisterCustomAudioFile(&endless, 1);
    CountedReader::endless = true;
    file->LoadFromFile(tone);
    ASSERT_FALSE(file->GetEmpty());
    file->OpenFile(1 << 20);
    file->StartFile();
    std::vector<char> buf(1 << 20);
    bool more = false;
    const int loads = 2049;  // 2 GiB + 1 MiB at 16000 bytes a second
    for (int i = 0; i < loads; ++i) ASSERT_EQ(file->ReadFileData(buf.data(), 1 << 20, more), 1 << 20);
    CountedReader::endless = false;
    EXPECT_EQ(file->Delivered(), int64_t{loads} << 20);
    EXPECT_EQ(file->GetPosition(), static_cast<int32_t>((int64_t{loads} << 20) * 1000 / 16000));
    // The play length is the file's: past it bytes pass unchanged, and the
    // envelope's last point stays within 32 bits.
    EXPECT_EQ(file->FadeList().Last()->Position, 320000);
    file->StopFile();
    file->CloseFile();
}

// SetEnabled while another thread's load is inside the reader: the change
// waits for that load, so no buffer sees the reader switched halfway, and
// the component and its reader agree afterwards.
TEST_F(AudioFileTest, ThreadsSetEnabledLandsBetweenTwoLoads) {
    const std::string tone = fixture();
    ScopedAudioFileRegistry own;
    SpyClass holding("TSpyHolding", TMMAudioFileType::ftWave);
    DoRegisterCustomAudioFile(&holding, 1);
    file->LoadFromFile(tone);
    ASSERT_FALSE(file->GetEmpty());
    file->OpenFile(2048);
    file->StartFile();
    for (const bool value : {false, true}) {
        SCOPED_TRACE(value);
        CountedReader::switched_inside = 0;
        CountedReader::held = false;
        CountedReader::hold = true;
        std::thread loader([&] {
            std::vector<char> buf(2048);
            bool more = false;
            (void)file->ReadFileData(buf.data(), 2048, more);
        });
        while (!CountedReader::held) std::this_thread::yield();
        file->SetEnabled(value);
        loader.join();
        CountedReader::hold = false;
        EXPECT_EQ(CountedReader::switched_inside, 0);
        EXPECT_EQ(file->GetEnabled(), value);
        EXPECT_EQ(file->Reader()->GetEnabled(), value);
    }
    file->StopFile();
    file->CloseFile();
}

// A WAVE file of 3.5 hours of 48 kHz stereo (2.4 GB, sparse) with a counting
// signal in its last 10 s: its last 5 s are heard as they stand, though the
// envelope's byte positions pass 2^31.
TEST_F(AudioFileTest, TheLastSecondsOfAWavePastTwoGibibytesAreHeardAsTheyStand) {
    constexpr uint32_t kData = 2419200000u;
    constexpr uint32_t kTail = 10 * 192000;
    Bytes head = fixtures::text_bytes("RIFF");
    fixtures::put32(head, 36 + kData);
    const Bytes wave = fixtures::text_bytes("WAVEfmt ");
    head.insert(head.end(), wave.begin(), wave.end());
    fixtures::put32(head, 16);
    const Bytes fmt = fixtures::pcm_fmt(16, 2, 48000);
    head.insert(head.end(), fmt.begin(), fmt.end());
    const Bytes data_id = fixtures::text_bytes("data");
    head.insert(head.end(), data_id.begin(), data_id.end());
    fixtures::put32(head, kData);
    ASSERT_EQ(head.size(), 44u);
    const Bytes tail = quelmo::fixtures::counting_frames((kData - kTail) / 4, kTail / 4, false);
    // 4 s across 2^31 bytes (11184.8 s), from 11183 s.
    constexpr uint32_t kAcross = 11183 * 192000;
    const Bytes across = quelmo::fixtures::counting_frames(kAcross / 4, 4 * 48000, false);
    const std::string path = dir.file("long.wav");
    quelmo::fixtures::write_sparse_file(path, head, 44ull + kData,
                                        {{44ull + kAcross, across}, {44ull + kData - kTail, tail}});

    file->LoadFromFile(path);
    ASSERT_FALSE(file->GetEmpty());
    EXPECT_EQ(file->GetPlayTime(), 12600000);
    file->OpenFile(19200);
    file->StartFile();
    file->SetPosition(12600000 - 5000);
    EXPECT_EQ(file->StartPosition(), 12595000);
    read_to_end(19200);
    ASSERT_GE(all.size(), 960000u);
    // The envelope rises over the first and falls over the last millisecond.
    const size_t ms = 192;
    EXPECT_TRUE(std::equal(all.begin() + 2 * ms, all.begin() + 960000 - 2 * ms,
                           reinterpret_cast<const char*>(tail.data()) + kTail / 2 + 2 * ms));
    EXPECT_EQ(file->GetPosition(), 12600000);

    // A play that starts below 2^31 bytes and goes on past it.
    file->SetPosition(11183000);
    all.clear();
    for (int i = 0; i < 40; ++i) {
        bool more = false;
        ASSERT_EQ(read(19200, more), 19200);
    }
    EXPECT_TRUE(
        std::equal(all.begin() + 2 * ms, all.end(), reinterpret_cast<const char*>(across.data()) + 2 * ms));
    file->StopFile();
    file->CloseFile();
}

TEST_F(AudioFileTest, ErrorsWhileLoadingGoToOnErrorAndAHandledOneGivesFourBytesOfSilence) {
    load_and_start();
    bool handle = true;
    int errors = 0;
    file->OnError = [&](TObject*, bool& Handled) {
        ++errors;
        Handled = handle;
    };
    file->ADPCMConverter()->OnBufferLoad = [](TObject*, TMMWaveHdr*, bool&) {
        throw std::runtime_error("bad block");
    };
    std::vector<char> buf(2048, char(0x5A));
    bool more = true;
    EXPECT_EQ(file->ReadFileData(buf.data(), 2048, more), 4);
    EXPECT_EQ(std::vector<char>(buf.begin(), buf.begin() + 5), (std::vector<char>{0, 0, 0, 0, 0x5A}));
    EXPECT_EQ(errors, 1);
    handle = false;
    EXPECT_THROW(file->ReadFileData(buf.data(), 2048, more), std::runtime_error);
    EXPECT_EQ(errors, 2);
    // The header the device gave is put back whatever the stage did.
    TMMWaveHdr h{};
    h.WaveHdr.lpData = buf.data();
    h.WaveHdr.dwBufferLength = 2048;
    h.LoopRec.LoopFlag = -1;
    h.LoopRec.LoopCount = 3;
    h.LoopRec.LoopsLeft = 3;
    EXPECT_THROW(file->BufferLoad(&h, more), std::runtime_error);
    EXPECT_EQ(h.WaveHdr.dwBufferLength, 2048u);
    EXPECT_EQ(h.LoopRec.LoopFlag, -1);
    handle = true;
    file->ADPCMConverter()->OnBufferLoad = [](TObject*, TMMWaveHdr* hdr, bool&) {
        EXPECT_EQ(hdr->LoopRec.LoopFlag, 0);  // the reader must not loop by itself
        throw std::runtime_error("bad block");
    };
    file->BufferLoad(&h, more);
    EXPECT_EQ(h.WaveHdr.dwBufferLength, 2048u);
    EXPECT_EQ(h.LoopRec.LoopFlag, -1);
    EXPECT_EQ(h.WaveHdr.dwBytesRecorded, 4u);
    file->ADPCMConverter()->OnBufferLoad = nullptr;
    EXPECT_EQ(file->ReadFileData(buf.data(), 2048, more), 2048);
}

TEST_F(AudioFileTest, Mp2PlaysThroughTheMpegReader) {
    const auto mp2 = ::fixtures::make_mp2_tone({}, 1.0);
    ASSERT_FALSE(mp2.empty());
    const std::string path = dir.file("tone.mp2");
    ASSERT_TRUE(::fixtures::write_file(path, mp2));
    file->LoadFromFile(path);
    ASSERT_FALSE(file->GetEmpty());
    EXPECT_EQ(file->GetFileType(), TMMAudioFileType::ftMpeg);
    file->SetTrailingHeader(0);
    EXPECT_EQ(file->GetTrailingHeader(), 0);
    EXPECT_EQ(file->GetSampleRate(), 44100);
    file->OpenFile(4608);
    file->StartFile();
    read_to_end(4608);

    // The same samples from a decoder of its own, at unity gain between the
    // first and the last millisecond.
    TMMMpeg m;
    m.SetFileName(path);
    m.OpenFile();
    std::vector<char> expected;
    std::vector<char> buf(4608);
    for (int32_t n; (n = m.ReadDataBytes(buf.data(), 4608)) > 0;)
        expected.insert(expected.end(), buf.begin(), buf.begin() + n);
    const int32_t play = file->GetPlayTime();
    const size_t end_bytes = static_cast<size_t>(file->TimeToBytes(play - 1));
    ASSERT_GE(all.size(), end_bytes);
    ASSERT_GE(expected.size(), end_bytes);
    const size_t from = static_cast<size_t>(file->TimeToBytes(1));
    EXPECT_TRUE(std::equal(all.begin() + from, all.begin() + end_bytes, expected.begin() + from));
}

// Twenty Layer I frames (160 ms) and then Layer II: the reader's length is
// estimated from the size until the play or a scan of the reader's own
// (ScanFileEx) meets the change, and then the play time, the play length and
// the fade-out position follow what plays.
TEST_F(AudioFileTest, ALengthTheReaderFindsAfterTheLoadIsThePlayTime) {
    ::fixtures::Mp2Options o;
    o.rate = 48000;
    o.channels = 1;
    o.kbps = 64;
    const std::string path = dir.file("changed.mp2");
    ASSERT_TRUE(::fixtures::write_file(path, ::fixtures::concat(::fixtures::silent_layer_one_frames(20),
                                                                ::fixtures::make_mp2_tone(o, 1.0))));
    struct Case {
        bool play;       // played through, else scanned by ScanFileEx
        int32_t length;  // the play length set after the load, -1 none
        int32_t after;   // the play length after
    };
    for (const Case c :
         {Case{true, -1, 160}, Case{false, -1, 160}, Case{false, 100, 100}, Case{false, 500, 160}}) {
        SCOPED_TRACE(testing::Message() << (c.play ? "played, " : "scanned, ") << c.length);
        file->LoadFromFile(path);
        ASSERT_GT(file->GetPlayTime(), 1000);
        if (c.length >= 0) file->SetPlaylength(c.length);
        if (c.play) {
            file->OpenFile(4096);
            file->StartFile();
            read_to_end(4096);
            file->StopFile();
            file->CloseFile();
        } else {
            file->ScanFileEx(0, nullptr);
        }
        EXPECT_EQ(file->GetPlayTime(), 160);
        EXPECT_EQ(file->GetPlaylength(), c.after);
        EXPECT_EQ(file->GetFadeOutPosition(), c.after);
        file->FreeFile();
    }
}

TEST_F(AudioFileTest, MicrosoftAdpcmIsDecodedByTheEnabledAdpcmConverter) {
    ASSERT_TRUE(fixtures::require_sox());
    const std::string pcm = fixture(16, 16000, "source.wav");
    const std::string adpcm = dir.file("adpcm.wav");
    ASSERT_TRUE(fixtures::run_sox("\"" + pcm + "\" -e ms-adpcm \"" + adpcm + "\""));
    const fixtures::SoxBytes oracle = fixtures::sox_decode_s16(adpcm);
    ASSERT_FALSE(oracle.empty());

    file->LoadFromFile(adpcm);
    ASSERT_FALSE(file->GetEmpty());
    EXPECT_TRUE(file->ADPCMConverter()->GetEnabled());
    ASSERT_NE(file->GetPWaveFormat(), nullptr);
    EXPECT_EQ(file->GetPWaveFormat()->wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(file->GetPWaveFormat()->wBitsPerSample, 16);
    file->OpenFile(2048);
    file->StartFile();
    read_to_end(2048);
    ASSERT_GE(all.size(), 32000u);
    // Compared where the envelope is at unity.
    EXPECT_TRUE(
        std::equal(all.begin() + 16, all.begin() + 31984, reinterpret_cast<const char*>(oracle.data()) + 16));
}

TEST_F(AudioFileTest, AFormatNoConverterCanTurnIntoPcmFailsAtOpen) {
    // GSM 6.10 (tag 0x31): neither our ADPCM decoder nor our ACM knows it.
    const Bytes gsm(65 * 50, uint8_t{0x11});
    const std::string path = dir.file("gsm.wav");
    fixtures::write_file(
        path, fixtures::riff_image(
                  "WAVE", {{"fmt ", fixtures::fmt_body(0x31, 1, 8000, 1625, 65, 0, true, 2, {0x40, 0x01})},
                           {"data", gsm}}));
    file->LoadFromFile(path);
    ASSERT_FALSE(file->GetEmpty());
    EXPECT_FALSE(file->ADPCMConverter()->GetEnabled());
    try {
        file->OpenFile(2048);
        ADD_FAILURE() << "no exception";
    } catch (const EMMConverterError& e) {
        EXPECT_STREQ(e.what(), "Unable to convert to destination format");
    }
    EXPECT_FALSE(file->IsOpened());
    EXPECT_FALSE(file->Reader()->IsOpen());
    // A-law is the ACM's: it loads, opens and plays as PCM, the samples sox
    // decodes, from the quietest codes to the loudest.
    ASSERT_TRUE(fixtures::require_sox());
    const std::string a = dir.file("alaw.wav");
    ASSERT_TRUE(fixtures::run_sox("-n -r 8000 -c 1 -e a-law \"" + a + "\" synth 1 sine 300-3000 vol 0.99"));
    const fixtures::SoxBytes oracle = fixtures::sox_decode_s16(a);
    ASSERT_EQ(oracle.size(), 16000u);
    file->LoadFromFile(a);
    file->OpenFile(2048);
    file->StartFile();
    EXPECT_EQ(file->GetPWaveFormat()->wFormatTag, WAVE_FORMAT_PCM);
    EXPECT_EQ(file->GetPWaveFormat()->wBitsPerSample, 16);
    read_to_end(2048);
    EXPECT_GE(all.size(), 16000u);
    // Compared where the envelope is at unity.
    EXPECT_TRUE(
        std::equal(all.begin() + 16, all.begin() + 15984, reinterpret_cast<const char*>(oracle.data()) + 16));
}

bool pump_until(const std::function<bool()>& pred, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// The component as the input of a wave output over the capture sink; the
// callback thread loads the buffers.
struct Device {
    explicit Device(TMMAudioFile& file) : scope(sink) {
        out = MakeComponent<TMMWaveOut>();
        out->SetCallBackMode(TMMCBMode::cmThread);
        out->SetNumBuffers(6);
        out->SetBufferSize(2048);
        out->OnStop = [this](TObject*) { ++stops; };
        out->SetInput(&file);
    }
    ~Device() {
        out->Stop();
        pump_until([&] { return stops > 0 || !out->GetInput(); }, 3000);
        out.reset();
    }
    std::shared_ptr<quelmo::platform::CaptureSink> sink =
        std::make_shared<quelmo::platform::CaptureSink>(quelmo::platform::CaptureCompletion::Instant);
    quelmo::platform::ScopedWaveOutBackend scope;
    ComponentPtr<TMMWaveOut> out;
    std::atomic<int> stops{0};
};

TEST_F(AudioFileTest, ThreadsSettingsChangeWhileTheCallbackThreadLoadsAnEndlessLoop) {
    file->LoadFromFile(fixture());
    Device d(*file);
    d.out->SetLooping(true);
    d.out->SetLoopCount(0);
    d.out->Start();
    // The user-interface thread changes volume, panning and position while
    // the callback thread loads, fades and loops.
    for (int i = 0; i < 400; ++i) {
        file->SetVolume(8192 + (i % 7) * 1000);
        file->SetPanning((i % 5 - 2) * 8000);
        if (i % 40 == 0) file->SetPosition((i * 37) % 9000);
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_TRUE(pump_until([&] { return d.sink->written_bytes() > 2 * 160000; }));
    EXPECT_EQ(d.stops, 0);  // looping without end
    d.out->Stop();
    EXPECT_TRUE(pump_until([&] { return d.stops > 0; }));
}

TEST_F(AudioFileTest, ThreadsALoopThroughTheWaveOutputPlaysThreePassesAndStops) {
    file->LoadFromFile(fixture());
    Device d(*file);
    d.out->SetLooping(true);
    d.out->SetLoopCount(2);
    d.out->Start();
    ASSERT_TRUE(pump_until([&] { return d.stops > 0; }));
    const std::vector<uint8_t> played = d.sink->written();
    // Three passes of the file; the device asks for nothing after the end.
    EXPECT_EQ(played.size(), 3u * 160000u);
    EXPECT_FALSE(file->IsFileStarted());
}

TEST_F(AudioFileTest, AnEmptyComponentDoesNothing) {
    EXPECT_TRUE(file->GetEmpty());
    EXPECT_EQ(file->GetOptimalReadSize(), 0);
    EXPECT_EQ(file->GetPosition(), 0);
    EXPECT_EQ(file->GetSampleRate(), 0);
    file->SetTrailingHeader(0);
    file->SetPosition(100);
    file->FadeOut(100);
    file->SetPlaylength(100);
    EXPECT_EQ(file->GetPlaylength(), 0);
    file->OpenFile(2048);
    file->StartFile();
    bool more = true;
    std::vector<char> buf(64);
    EXPECT_EQ(file->ReadFileData(buf.data(), 64, more), 0);
    EXPECT_FALSE(more);
    file->CloseFile();
}

}  // namespace
}  // namespace mm
