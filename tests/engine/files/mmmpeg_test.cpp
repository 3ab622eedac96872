// The MPEG reader over the real decoder library: detection, file information
// and tags, and the buffer loads of the chain (silence before the start, the
// end, loops, handled errors, a position carried into the open stream).
#include "engine/files/mmmpeg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/chain/mmdspinterface.h"
#include "engine/chain/mmrefill.h"
#include "engine/chain/mmwavehdr.h"
#include "engine/files/mmmpegdll.h"
#include "tests/support/mpeg_fixtures.h"

namespace mm {
namespace {

class MpegReaderTest : public ::testing::Test {
  protected:
    MpegReaderTest() {
        dir_ = std::filesystem::temp_directory_path() /
               ("quelmo_mpegfile_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
    }
    ~MpegReaderTest() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = (dir_ / name).string();
        EXPECT_TRUE(fixtures::write_file(path, bytes));
        return path;
    }
    // Layer III of 44.1 kHz stereo PCM in lame's variable bit rate; the path,
    // or empty when lame failed.
    std::string lame_vbr(const std::string& name, const std::vector<int16_t>& pcm) {
        std::vector<uint8_t> raw(pcm.size() * 2);
        std::memcpy(raw.data(), pcm.data(), raw.size());
        const std::string in = write(name + ".raw", raw), out = (dir_ / name).string();
        const std::string cmd = "lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian -m j -V 4 '" +
                                in + "' '" + out + "' 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd << " (lame: Debian package lame)";
        return std::filesystem::is_regular_file(out) ? out : std::string();
    }
    std::string cart(const std::string& name, const std::vector<uint8_t>& mp2) {
        return write(name, fixtures::concat(fixtures::filler_header(), mp2));
    }

    // A buffer of the chain: header, then its data.
    struct Buffer {
        explicit Buffer(uint32_t size) : data(size, 0xAB) {
            hdr.WaveHdr.lpData = data.data();
            hdr.WaveHdr.dwBufferLength = size;
        }
        TMMWaveHdr hdr{};
        std::vector<char> data;
        const int16_t* samples() const { return reinterpret_cast<const int16_t*>(data.data()); }
    };

    // Loads one buffer as the wave output does: bytes recorded 0, no more
    // buffers, the loop fields as given.
    static bool load(TMMMPEGFile& r, Buffer& b, int32_t loop_flag = 0, int32_t loop_count = 0) {
        b.hdr.WaveHdr.dwBytesRecorded = 0;
        b.hdr.LoopRec.LoopFlag = loop_flag;
        b.hdr.LoopRec.LoopCount = loop_count;
        b.hdr.LoopRec.LoopedMark = 0;
        bool more = false;
        r.BufferLoad(&b.hdr, more);
        return more;
    }

    // Every sample a started reader plays, in buffers of 4 KiB, until it
    // asks for no more.
    static std::vector<int16_t> play_all(TMMMPEGFile& r) {
        Buffer b(4096);
        std::vector<int16_t> got;
        bool more = true;
        for (int loads = 0; more && loads < 1000; ++loads) {
            more = load(r, b);
            got.insert(got.end(), b.samples(), b.samples() + b.hdr.WaveHdr.dwBytesRecorded / 2);
        }
        return got;
    }

    // Every sample of a bare MPEG file, through a second decoder.
    static std::vector<int16_t> decode_all(const std::string& path) {
        TMMMpeg m;
        m.SetFileName(path);
        m.OpenFile();
        std::vector<int16_t> out;
        std::vector<int16_t> buf(2304);
        for (int32_t n; (n = m.ReadDataBytes(buf.data(), 4608)) > 0;)
            out.insert(out.end(), buf.begin(), buf.begin() + n / 2);
        return out;
    }

    static std::vector<uint8_t> riff_wave(uint16_t tag, const std::vector<uint8_t>& data) {
        std::vector<uint8_t> f;
        auto u32 = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
        };
        auto u16 = [&](uint16_t v) {
            f.push_back(static_cast<uint8_t>(v));
            f.push_back(static_cast<uint8_t>(v >> 8));
        };
        auto id = [&](const char* s) {
            for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(s[i]));
        };
        id("RIFF");
        u32(static_cast<uint32_t>(4 + 8 + 18 + 8 + data.size()));
        id("WAVE");
        id("fmt ");
        u32(18);
        u16(tag);
        u16(2);
        u32(44100);
        u32(tag == 1 ? 176400 : 24000);
        u16(tag == 1 ? 4 : 1);
        u16(tag == 1 ? 16 : 0);
        u16(0);
        id("data");
        u32(static_cast<uint32_t>(data.size()));
        for (uint8_t byte : data) f.push_back(byte);
        return f;
    }

    std::filesystem::path dir_;
    static inline int counter_ = 0;
};

TEST_F(MpegReaderTest, ClassAnswersAndDetection) {
    TMMCustomFileClass c = TMMMPEGFile::ClassRef();
    EXPECT_EQ(c->ClassName(), "TMMMPEGFile");
    EXPECT_EQ(c->GetFileType(), TMMAudioFileType::ftMpeg);
    EXPECT_EQ(c->GetExtensions(), "*.mpx;*.mp2;*.mp3;*.atx");
    EXPECT_EQ(c->GetFilter(), "MPEG Files (*.mp?;*.atx)|*.mpx;*.mp2;*.mp3;*.atx|Antex Files (*.atx)|*.atx");

    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 0.3);
    const std::vector<uint8_t> pcm(8000, 0x11);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool valid;
    };
    const Case cases[] = {
        {"tone.MP3", mp2, true},
        {"tone.mp2", mp2, true},
        {"tone", mp2, true},                  // no extension: the content decides
        {"tone.wav", mp2, false},             // an extension that is not ours
        {"dir.mp2/../tone2.atx", mp2, true},  // the last component's extension counts
        {"noise.mp2", pcm, false},
        {"mpeg_in_riff.mp3", riff_wave(0x0055, pcm), true},  // the format tag alone decides
        {"pcm_in_riff.mp2", riff_wave(0x0001, mp2), false},  // even though the data is MPEG
    };
    std::filesystem::create_directories(dir_ / "dir.mp2");
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = write(k.name, k.bytes);
        EXPECT_EQ(c->IsValidFile(path, nullptr, 0, TMMDecryptMode::dmAll), k.valid);
    }
    EXPECT_FALSE(IsMpegFile(""));
    EXPECT_FALSE(IsMpegFile((dir_ / "missing.mp2").string()));
    EXPECT_FALSE(IsMpegFile(dir_.string()));
    EXPECT_FALSE(IsMpegFile("POINTER://1234"));
    TMpegFileInfo info{};
    EXPECT_FALSE(GetMpegFileInfo(write("p.wav", riff_wave(1, mp2)), info));
}

TEST_F(MpegReaderTest, FileInformationAndTags) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 1.0);
    const std::vector<uint8_t> v11 =
        fixtures::id3v1_block("  Title\t", "Artist", "Album", "1999", "A comment", 7, 125);
    const std::string path = write("tagged.mp2", fixtures::concat(mp2, v11));
    TMpegFileInfo mi{};
    ASSERT_TRUE(GetMpegFileInfo(path, mi));
    EXPECT_EQ(+mi.SampleRate, 44100);
    EXPECT_EQ(+mi.Frames, fixtures::count_mpeg_frames(mp2));
    TMpegFileInfo scanned{};
    ASSERT_TRUE(GetMpegFileInfoExx(path, scanned, true, nullptr, 0, TMMDecryptMode::dmAll));
    EXPECT_EQ(+scanned.Frames, +mi.Frames);  // a known bit rate needs no scan

    // A stream of no single bit rate (lame's VBR, which says so in its first
    // frame) is scanned when asked, for its average rate, unless a ".scn" file
    // beside it says it was scanned before.
    const std::string varied_path = lame_vbr("varied.mp3", fixtures::tone_pcm(44100, 2, 1.0, 440.0));
    ASSERT_FALSE(varied_path.empty());
    const auto varied_bytes = static_cast<double>(std::filesystem::file_size(varied_path));
    TMpegFileInfo plain{};
    ASSERT_TRUE(GetMpegFileInfoExx(varied_path, plain, false, nullptr, 0, TMMDecryptMode::dmAll));
    EXPECT_EQ(+plain.BitRate, 0);
    ASSERT_GT(+plain.Frames, 30);
    TMMAudioFileInfo varied;
    ASSERT_TRUE(
        TMMMPEGFile::ClassRef()->GetFileInfoEx(varied_path, varied, true, nullptr, 0, TMMDecryptMode::dmAll));
    const double ms = plain.Frames * 1152 * 1000.0 / 44100;
    EXPECT_EQ(varied.PlayTime, std::lround(ms));
    EXPECT_EQ(varied.BitRate, std::lround(varied_bytes * 8.0 / ms));
    EXPECT_GT(varied.BitRate, 0);
    write("varied.scn", {});
    TMpegFileInfo marked{};
    ASSERT_TRUE(GetMpegFileInfoExx(varied_path, marked, true, nullptr, 0, TMMDecryptMode::dmAll));
    EXPECT_EQ(+marked.BitRate, 0);
    EXPECT_EQ(+marked.Frames, +plain.Frames);

    TMMAudioFileInfo info;
    info.Tag.GenreText = "kept";
    ASSERT_TRUE(TMMMPEGFile::ClassRef()->GetFileInfoEx(path, info, false, nullptr, 0, TMMDecryptMode::dmAll));
    EXPECT_EQ(info.FileType, TMMAudioFileType::ftMpeg);
    EXPECT_EQ(info.PlayTime, +mi.Time);
    EXPECT_EQ(info.Layer, 2);
    EXPECT_EQ(info.BitRate, 192);
    EXPECT_NEAR(info.TimePerFrame, 26.122449, 1e-6);
    EXPECT_EQ(info.Tag.Title, "Title");
    EXPECT_EQ(info.Tag.Artist, "Artist");
    EXPECT_EQ(info.Tag.Album, "Album");
    EXPECT_EQ(info.Tag.Year, "1999");
    EXPECT_EQ(info.Tag.Comment, "A comment");
    EXPECT_EQ(info.Tag.Track, 7);  // ID3v1.1: byte 126 behind a zero byte
    EXPECT_EQ(info.Tag.Genre, 125);
    EXPECT_EQ(info.Tag.GenreText, "Dance Hall");
    EXPECT_FALSE(info.Tag.TagFlag);

    // ID3v1.0: a 30-character comment, no track; an unknown genre keeps the text.
    const std::vector<uint8_t> v10 =
        fixtures::id3v1_block("T", "", "", "", "123456789012345678901234567890", 0, 200);
    auto r = MakeComponent<TMMMPEGFile>();
    TTAGInfo tag;
    EXPECT_FALSE(r->ReadID3Tag(tag));  // empty
    r->SetFileName(write("v10.mp2", fixtures::concat(mp2, v10)));
    tag.GenreText = "kept";
    ASSERT_TRUE(r->ReadID3Tag(tag));
    EXPECT_EQ(tag.Title, "T");
    EXPECT_EQ(tag.Comment, "1234567890123456789012345678");
    EXPECT_EQ(tag.Track, 0);
    EXPECT_EQ(tag.Genre, 200);
    EXPECT_EQ(tag.GenreText, "kept");
    r->SetFileName(write("bare.mp2", mp2));
    EXPECT_FALSE(r->ReadID3Tag(tag));
}

TEST_F(MpegReaderTest, LoadingTellsTheChainItsFormat) {
    auto r = MakeComponent<TMMMPEGFile>();
    int changes = 0;
    r->OnChange = [&](TObject*) { ++changes; };
    EXPECT_TRUE(r->GetEmpty());
    EXPECT_EQ(r->GetPWaveFormat(), nullptr);
    r->SetFileOffset(256, 0);
    r->SetFileName(cart("tone.daf", fixtures::make_mp2_tone({}, 1.0)));
    EXPECT_EQ(changes, 1);
    ASSERT_NE(r->GetPWaveFormat(), nullptr);
    EXPECT_EQ(r->GetChannels(), 2);
    EXPECT_EQ(r->GetSampleRate(), 44100);
    EXPECT_EQ(r->GetOptimalReadSize(), 4608);
    EXPECT_EQ(r->GetTimePerFrame(), 26);
    EXPECT_GT(r->GetPlayTime(), 900);
    EXPECT_EQ(r->GetLayer(), 2);
    EXPECT_EQ(r->GetVersion(), TMpegVersion::v1);
    EXPECT_EQ(+r->GetFileInfo().SampleRate, 44100);
    // The channel mode reaches the chain's format.
    r->SetChannelMode(TChannelMode::cmDownMix);
    EXPECT_EQ(r->GetChannels(), 1);
    EXPECT_EQ(changes, 2);
    r->SetFileName("");
    EXPECT_TRUE(r->GetEmpty());
    EXPECT_EQ(r->GetPWaveFormat(), nullptr);
    r->SetLongint(5);  // the information writers ignore values
    r->SetVersion(TMpegVersion::v2LSF);
    EXPECT_EQ(r->GetVersion(), TMpegVersion::v1);
    r->SetReversed(true);
    EXPECT_TRUE(r->GetReversed());
}

TEST_F(MpegReaderTest, BufferLoadsFromSilenceToTheEnd) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 0.5);
    const std::vector<int16_t> want = decode_all(write("bare.mp2", mp2));
    auto r = MakeComponent<TMMMPEGFile>();
    Buffer b(4096);
    // Empty: nothing recorded, no more buffers.
    EXPECT_FALSE(load(*r, b));
    EXPECT_EQ(b.hdr.WaveHdr.dwBytesRecorded, 0u);

    r->SetFileOffset(256, 0);
    r->SetFileName(cart("tone.daf", mp2));
    r->Opened();
    EXPECT_TRUE(r->IsFileOpened());
    // Opened, not started: silence, and more.
    EXPECT_TRUE(load(*r, b));
    EXPECT_EQ(b.hdr.WaveHdr.dwBytesRecorded, 4096u);
    EXPECT_EQ(std::count(b.data.begin(), b.data.end(), 0), 4096);

    r->Started();
    EXPECT_TRUE(r->IsRunning());
    std::vector<int16_t> got;
    bool more = true;
    int loads = 0;
    while (more && loads++ < 1000) {
        more = load(*r, b);
        got.insert(got.end(), b.samples(), b.samples() + b.hdr.WaveHdr.dwBytesRecorded / 2);
    }
    EXPECT_EQ(got, want);  // the buffer with the last bytes already asks for no more
    EXPECT_FALSE(load(*r, b));
    EXPECT_EQ(b.hdr.WaveHdr.dwBytesRecorded, 0u);

    // Disabled: silence again.
    r->SetEnabled(false);
    EXPECT_TRUE(load(*r, b));
    EXPECT_EQ(b.hdr.WaveHdr.dwBytesRecorded, 4096u);
    r->SetEnabled(true);

    r->Stopped();
    EXPECT_FALSE(r->IsRunning());
    r->Closed();
    EXPECT_FALSE(r->IsFileOpened());
    EXPECT_FALSE(r->Mpeg()->StreamOpen);
}

// Twenty Layer I frames, then Layer II, without an Info frame: the length
// estimated from the size becomes what plays once the playing or a seek
// meets the change, and the reader hears of it while it keeps running.
TEST_F(MpegReaderTest, AStreamThatChangesHasTheLengthThatPlaysOnceTheChangeIsMet) {
    const std::vector<uint8_t> bytes = fixtures::silent_layer_one_frames(20);
    fixtures::Mp2Options o;
    o.rate = 48000;
    o.channels = 1;
    o.kbps = 64;
    const std::string path = cart("changed.daf", fixtures::concat(bytes, fixtures::make_mp2_tone(o, 2.0)));
    for (const bool seek : {false, true}) {
        SCOPED_TRACE(seek ? "sought past the change" : "played to the change");
        auto r = MakeComponent<TMMMPEGFile>();
        int changes = 0;
        r->OnChange = [&](TObject*) { ++changes; };
        r->SetFileOffset(256, 0);
        r->SetFileName(path);
        ASSERT_GT(r->GetFrames(), 20);
        const int loaded = changes;
        r->Opened();
        r->Started();
        Buffer b(1000);
        size_t bytes_played = 0;
        bool more = true;
        int loads = 0;
        if (seek) {
            ASSERT_TRUE(load(*r, b));
            r->SetPosition(30);
        }
        while (more && loads++ < 1000) {
            more = load(*r, b);
            EXPECT_TRUE(r->IsRunning());
            bytes_played += b.hdr.WaveHdr.dwBytesRecorded;
        }
        EXPECT_FALSE(more);
        EXPECT_EQ(bytes_played, seek ? 0u : 20u * 384 * 2);
        EXPECT_EQ(r->GetFrames(), 20);
        EXPECT_EQ(r->GetPlayTime(), 160);
        EXPECT_EQ(changes, loaded + 1);
        r->Stopped();
        r->Closed();
    }
}

// A cart whose last frame was cut short: the length estimated from the size
// holds one frame too many until the playing meets the end, and then is what
// played, and the reader hears of it while it keeps running. A whole cart's
// length is right from the start and is not announced again.
TEST_F(MpegReaderTest, ALengthThatThePlayingMeetsAtTheEndIsWhatPlayed) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 1.0);
    std::vector<uint8_t> cut = mp2;
    cut.resize(mp2.size() - 300);  // within the last frame of 626 or 627 bytes
    for (const bool cut_short : {true, false}) {
        SCOPED_TRACE(cut_short ? "the last frame cut short" : "whole");
        const std::vector<uint8_t>& bytes = cut_short ? cut : mp2;
        const int32_t frames = fixtures::count_mpeg_frames(bytes);  // whole frames
        auto r = MakeComponent<TMMMPEGFile>();
        int changes = 0;
        r->OnChange = [&](TObject*) { ++changes; };
        r->SetFileOffset(256, 0);
        r->SetFileName(cart("end.daf", bytes));
        ASSERT_EQ(r->GetFrames() == frames, !cut_short) << r->GetFrames();
        const int loaded = changes;
        r->Opened();
        r->Started();
        Buffer b(1000);
        size_t bytes_played = 0;
        bool more = true;
        for (int loads = 0; more && loads < 1000; ++loads) {
            more = load(*r, b);
            EXPECT_TRUE(r->IsRunning());
            bytes_played += b.hdr.WaveHdr.dwBytesRecorded;
        }
        EXPECT_EQ(bytes_played, static_cast<size_t>(frames) * 4608);
        EXPECT_EQ(r->GetFrames(), frames);
        EXPECT_EQ(r->GetPlayTime(), static_cast<int32_t>(std::lround(frames * 1152000.0 / 44100)));
        EXPECT_EQ(changes, loaded + (cut_short ? 1 : 0));
        r->Stopped();
        r->Closed();
    }
}

// A cart recorded again in place after it was loaded, at another rate and
// with a longer take: the reader opens it with the new take's format and
// length (the chain hears of the change) and plays the new take.
TEST_F(MpegReaderTest, ACartRecordedAgainAfterItsLoadPlaysTheNewTake) {
    fixtures::Mp2Options o;
    o.rate = 48000;
    o.channels = 1;
    o.kbps = 64;
    const std::vector<uint8_t> again = fixtures::make_mp2_tone(o, 2.0, 660);
    const std::vector<int16_t> want = decode_all(write("again.mp2", again));
    const std::string path = cart("cart.daf", fixtures::make_mp2_tone({}, 1.0));
    auto r = MakeComponent<TMMMPEGFile>();
    int changes = 0;
    r->OnChange = [&](TObject*) { ++changes; };
    r->SetFileOffset(256, 0);
    r->SetFileName(path);
    ASSERT_EQ(r->GetSampleRate(), 44100);
    const int loaded = changes;

    ASSERT_TRUE(fixtures::write_file(path, fixtures::concat(fixtures::filler_header(), again)));
    r->Opened();
    ASSERT_TRUE(r->IsFileOpened());
    EXPECT_EQ(changes, loaded + 1);
    EXPECT_EQ(r->GetSampleRate(), 48000);
    EXPECT_EQ(r->GetChannels(), 1);
    ASSERT_NE(r->GetPWaveFormat(), nullptr);
    EXPECT_EQ(r->GetPWaveFormat()->nSamplesPerSec, 48000u);
    EXPECT_EQ(r->GetFrames(), fixtures::count_mpeg_frames(again));
    r->Started();
    EXPECT_EQ(play_all(*r), want);
    r->Stopped();
    r->Closed();
}

TEST_F(MpegReaderTest, LoopingRewindsAtTheEnd) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 0.2);
    const size_t total = decode_all(write("bare.mp2", mp2)).size() * 2;
    auto r = MakeComponent<TMMMPEGFile>();
    r->SetFileName(write("tone.mp2", mp2));
    r->Opened();
    r->Started();
    Buffer b(4608);
    size_t bytes = 0;
    b.hdr.LoopRec.LoopsLeft = 1;
    int rewinds = 0;
    for (int i = 0; i < 200; ++i) {
        const bool more = load(*r, b, -1, 2);
        bytes += b.hdr.WaveHdr.dwBytesRecorded;
        if (b.hdr.LoopRec.LoopedMark == -1) {
            ++rewinds;
            EXPECT_TRUE(more);
            EXPECT_EQ(r->GetPosition(), 0);
        }
        if (!more) break;
    }
    // Loop count 2 with one loop left: the file plays twice, then ends.
    EXPECT_EQ(rewinds, 1);
    EXPECT_EQ(bytes, 2 * total);
    EXPECT_EQ(b.hdr.LoopRec.LoopsLeft, -1);
}

TEST_F(MpegReaderTest, HandledErrorEndsWithZerosAndUnhandledOnePassesOn) {
    auto r = MakeComponent<TMMMPEGFile>();
    r->SetFileName(write("tone.mp2", fixtures::make_mp2_tone({}, 0.2)));
    r->Opened();
    r->Started();
    // The stream goes away under the reader: the next read fails.
    MpegDLL().mpeg_CloseFile(r->Mpeg()->Handle);
    Buffer b(4096);
    EXPECT_THROW(load(*r, b), EMMMpegError);
    int errors = 0;
    r->OnError = [&](TObject* sender, bool& handled) {
        EXPECT_EQ(sender, r.get());
        ++errors;
        handled = true;
    };
    std::fill(b.data.begin(), b.data.end(), static_cast<char>(0xAB));
    EXPECT_FALSE(load(*r, b));
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(b.hdr.WaveHdr.dwBytesRecorded, 4u);
    EXPECT_EQ(std::count(b.data.begin(), b.data.begin() + 4, 0), 4);
}

TEST_F(MpegReaderTest, PositionSetBeforeTheChainOpensIsPlayedFrom) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 2.0);
    const std::vector<int16_t> want = decode_all(write("bare.mp2", mp2));
    auto r = MakeComponent<TMMMPEGFile>();
    r->SetFileOffset(256, 0);
    r->LoadFromFile(cart("tone.daf", mp2));
    r->SetPositionMs(1000);  // as an outro does before the output starts
    const int32_t frame = r->GetPosition();
    EXPECT_EQ(frame, 38);  // round(1000 / 26.122)
    r->Opened();
    r->Started();  // two frames back, decoded forward
    EXPECT_EQ(r->GetPosition(), frame);
    Buffer b(4608);
    EXPECT_TRUE(load(*r, b));
    EXPECT_TRUE(std::equal(b.samples(), b.samples() + 2304, want.begin() + frame * 2304));
    // A reset of the chain does not rewind the reader.
    r->Reseting();
    EXPECT_EQ(r->GetPosition(), frame + 1);
    EXPECT_NEAR(r->GetPositionMs(), (frame + 1) * 26.122449, 1);
}

TEST_F(MpegReaderTest, AssignTakesTheOtherReadersSelection) {
    const std::string path = write("tone.mp2", fixtures::make_mp2_tone({}, 0.3));
    auto a = MakeComponent<TMMMPEGFile>();
    auto b = MakeComponent<TMMMPEGFile>();
    a->SetFileName(path);
    a->SetPosition(3);
    b->Assign(a.get());
    EXPECT_EQ(b->GetFileName(), path);
    EXPECT_EQ(b->GetPosition(), 3);
    EXPECT_NE(b->GetPWaveFormat(), nullptr);
    int changes = 0;
    b->OnChange = [&](TObject*) { ++changes; };
    b->Assign(nullptr);
    EXPECT_TRUE(b->GetEmpty());
    EXPECT_GE(changes, 1);
}

// The running-time display polls the position while the callback thread
// loads buffers.
void xor_units(void* buffer, int32_t length, int32_t value) {
    auto* p = static_cast<uint8_t*>(buffer);
    for (int32_t i = 0; i < length; ++i) p[i] ^= static_cast<uint8_t>(value + i * 29 + (i >> 8) * 3);
}

// A cart encrypted by one reader is played by another that has the decrypt
// routine, through the chain, as the plain cart plays; the free routines
// recognise it with the routine too.
TEST_F(MpegReaderTest, EncryptedCartsPlayThroughTheDecryptRoutine) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 0.5);
    const std::vector<int16_t> want = decode_all(write("bare.mp2", mp2));
    for (TMMDecryptMode mode : {TMMDecryptMode::dmAll, TMMDecryptMode::dmFrames}) {
        SCOPED_TRACE(static_cast<int>(mode));
        const std::string secret =
            (dir_ / ("secret" + std::to_string(static_cast<int>(mode)) + ".daf")).string();
        const std::string bare_secret = secret + ".mp2";
        {
            auto plain = MakeComponent<TMMMPEGFile>();
            plain->SetDecryptMode(mode);
            plain->SetFileName(write("bare.mp2", mp2));
            plain->EncryptFile(bare_secret, 77, &xor_units, nullptr);
            plain->SetFileOffset(256, 0);
            plain->SetFileName(cart("plain.daf", mp2));
            plain->EncryptFile(secret, 77, &xor_units, nullptr);
            EXPECT_THROW(plain->EncryptFile(secret, 77, nullptr, nullptr), EMMMpegError);
        }
        // The free routines read a file from its first byte.
        TMpegFileInfo info{}, plain_info{};
        ASSERT_TRUE(GetMpegFileInfo((dir_ / "bare.mp2").string(), plain_info));
        ASSERT_TRUE(GetMpegFileInfoEx(bare_secret, info, &xor_units, 77, mode));
        EXPECT_EQ(+info.Frames, +plain_info.Frames);
        EXPECT_TRUE(IsMpegFileEx(bare_secret, &xor_units, 77, mode));

        auto r = MakeComponent<TMMMPEGFile>();
        r->SetDecryptCallback(&xor_units, 77);
        r->SetDecryptMode(mode);
        r->SetFileOffset(256, 0);
        r->SetFileName(secret);
        ASSERT_FALSE(r->GetEmpty());
        r->Opened();
        r->Started();
        EXPECT_EQ(play_all(*r), want);
        r->Stopped();
        r->Closed();
    }
}

// A decrypt routine that leaves the bytes as they are and, once armed, holds
// the first unit of a load for a while: the load is then inside the decoder.
std::atomic<bool> g_hold_armed{false};
std::atomic<bool> g_held{false};
void holding_identity(void*, int32_t, int32_t) {
    if (g_hold_armed.exchange(false)) {
        g_held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
}

// The reader is destroyed while another thread's load is inside it: the
// destruction waits for that load, which fills its whole buffer, and only
// then closes the stream and frees the decoder (a freed or closed decoder
// under the load shows here as a short buffer, and under TSan or ASan).
TEST_F(MpegReaderTest, DestroyedDuringALoadWaitsForItBeforeTheDecoderGoes) {
    const std::string path = cart("tone.daf", fixtures::make_mp2_tone({}, 4.0));
    for (const bool plain_delete : {true, false}) {
        SCOPED_TRACE(plain_delete ? "delete" : "Free");
        auto* r = new TMMMPEGFile();
        auto puller = MakeComponent<TMMDSPInterface>();
        r->SetDecryptCallback(&holding_identity, 0);
        r->SetFileOffset(256, 0);
        r->SetFileName(path);
        ASSERT_FALSE(r->GetEmpty());
        puller->SetInput(r);
        r->Opened();
        r->Started();
        g_held = false;
        g_hold_armed = true;
        Buffer b(256 * 1024);
        std::thread loader([&] {
            bool more = false;
            puller->BufferLoad(&b.hdr, more);
        });
        while (!g_held) std::this_thread::yield();
        if (plain_delete)
            delete r;
        else
            r->Free();
        loader.join();
        EXPECT_EQ(b.hdr.WaveHdr.dwBytesRecorded, 256u * 1024);
        EXPECT_EQ(puller->GetInput(), nullptr);
    }
}

TEST_F(MpegReaderTest, PositionIsPolledWhileAnotherThreadLoads) {
    auto r = MakeComponent<TMMMPEGFile>();
    r->SetFileOffset(256, 0);
    r->SetFileName(cart("tone.daf", fixtures::make_mp2_tone({}, 2.0)));
    r->Opened();
    r->Started();
    std::atomic<bool> finished{false};
    std::thread loader([&] {
        Buffer b(4096);
        while (load(*r, b)) {
        }
        finished = true;
    });
    int32_t last = 0;
    bool monotonic = true;
    while (!finished) {
        const int32_t ms = r->GetPositionMs();
        monotonic = monotonic && ms >= last;
        last = ms;
        (void)r->GetSampleRate();
    }
    loader.join();
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(r->GetPosition(), r->GetFrames());
}

}  // namespace
}  // namespace mm
