// The MPEG decoder library, loaded as the program loads it, against MPEG
// Layer II data made by twolame and against libmpg123 decoding the same data.
#include "codecs/mpeg/mmmpeg32.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mpg123.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "codecs/mpeg/frame_header.h"
#include "codecs/mpeg/header_walk.h"
#include "tests/codecs/codec_library.h"
#include "tests/support/failing_reads.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/outside_tools.h"
#include "tests/support/reference_audio.h"
#include "tests/support/sparse_files.h"
#include "tests/support/wave_fixtures.h"

namespace {

using codec_test::Library;
using codec_test::TempDir;

// Every entry point, bound by name.
struct Mpeg {
    explicit Mpeg(const Library& lib)
        : Version(lib.get<mpeg_Version_t>("mpeg_Version")),
          Init(lib.get<mpeg_Init_t>("mpeg_Init")),
          Done(lib.get<mpeg_Done_t>("mpeg_Done")),
          SetDecryptCallback(lib.get<mpeg_SetDecryptCallback_t>("mpeg_SetDecryptCallback")),
          SetDecryptMode(lib.get<mpeg_SetDecryptMode_t>("mpeg_SetDecryptMode")),
          Clear(lib.get<mpeg_Clear_t>("mpeg_Clear")),
          SetTrailingHeader(lib.get<mpeg_SetTrailingHeader_t>("mpeg_SetTrailingHeader")),
          SetFileOffset(lib.get<mpeg_SetFileOffset_t>("mpeg_SetFileOffset")),
          SetExactPosition(lib.get<mpeg_SetExactPosition_t>("mpeg_SetExactPosition")),
          SetFileName(lib.get<mpeg_SetFileName_t>("mpeg_SetFileName")),
          GetFileName(lib.get<mpeg_GetFileName_t>("mpeg_GetFileName")),
          GetEmpty(lib.get<mpeg_GetEmpty_t>("mpeg_GetEmpty")),
          GetFileInfo(lib.get<mpeg_GetFileInfo_t>("mpeg_GetFileInfo")),
          SetChannelMode(lib.get<mpeg_SetChannelMode_t>("mpeg_SetChannelMode")),
          GetChannelMode(lib.get<mpeg_GetChannelMode_t>("mpeg_GetChannelMode")),
          SetPosition(lib.get<mpeg_SetPosition_t>("mpeg_SetPosition")),
          GetPosition(lib.get<mpeg_GetPosition_t>("mpeg_GetPosition")),
          OpenFile(lib.get<mpeg_OpenFile_t>("mpeg_OpenFile")),
          CloseFile(lib.get<mpeg_CloseFile_t>("mpeg_CloseFile")),
          ResetFile(lib.get<mpeg_ResetFile_t>("mpeg_ResetFile")),
          ReadDataBytes(lib.get<mpeg_ReadDataBytes_t>("mpeg_ReadDataBytes")),
          ReadDataBytesEx(lib.get<mpeg_ReadDataBytesEx_t>("mpeg_ReadDataBytesEx")),
          AbortReadData(lib.get<mpeg_AbortReadData_t>("mpeg_AbortReadData")),
          GetDone(lib.get<mpeg_GetDone_t>("mpeg_GetDone")),
          ScanFile(lib.get<mpeg_ScanFile_t>("mpeg_ScanFile")),
          ScanFileEx(lib.get<mpeg_ScanFileEx_t>("mpeg_ScanFileEx")),
          EncryptFile(lib.get<mpeg_EncryptFile_t>("mpeg_EncryptFile")),
          ReadID3Tag(lib.get<mpeg_ReadID3Tag_t>("mpeg_ReadID3Tag")),
          GetErrorText(lib.get<mpeg_GetErrorText_t>("mpeg_GetErrorText")) {}

    mpeg_Version_t Version;
    mpeg_Init_t Init;
    mpeg_Done_t Done;
    mpeg_SetDecryptCallback_t SetDecryptCallback;
    mpeg_SetDecryptMode_t SetDecryptMode;
    mpeg_Clear_t Clear;
    mpeg_SetTrailingHeader_t SetTrailingHeader;
    mpeg_SetFileOffset_t SetFileOffset;
    mpeg_SetExactPosition_t SetExactPosition;
    mpeg_SetFileName_t SetFileName;
    mpeg_GetFileName_t GetFileName;
    mpeg_GetEmpty_t GetEmpty;
    mpeg_GetFileInfo_t GetFileInfo;
    mpeg_SetChannelMode_t SetChannelMode;
    mpeg_GetChannelMode_t GetChannelMode;
    mpeg_SetPosition_t SetPosition;
    mpeg_GetPosition_t GetPosition;
    mpeg_OpenFile_t OpenFile;
    mpeg_CloseFile_t CloseFile;
    mpeg_ResetFile_t ResetFile;
    mpeg_ReadDataBytes_t ReadDataBytes;
    mpeg_ReadDataBytesEx_t ReadDataBytesEx;
    mpeg_AbortReadData_t AbortReadData;
    mpeg_GetDone_t GetDone;
    mpeg_ScanFile_t ScanFile;
    mpeg_ScanFileEx_t ScanFileEx;
    mpeg_EncryptFile_t EncryptFile;
    mpeg_ReadID3Tag_t ReadID3Tag;
    mpeg_GetErrorText_t GetErrorText;
};

// What the notify routine saw.
struct NotifyLog {
    std::vector<int32_t> values;
    static void proc(int32_t value, void* user) { static_cast<NotifyLog*>(user)->values.push_back(value); }
};

// libmpg123 decoding a whole file on its own: the reference output.
std::vector<int16_t> reference_decode(const std::string& path, int mono_flag = 0) {
    return quelmo::fixtures::mpg123_reference(path, mono_flag);
}

// The largest difference between `got` and `want` from sample `at` on
// (INT_MAX when `want` ends first).
int max_difference(const std::vector<int16_t>& got, const std::vector<int16_t>& want, size_t at) {
    if (at + got.size() > want.size()) return INT_MAX;
    int most = 0;
    for (size_t i = 0; i < got.size(); ++i) most = std::max(most, std::abs(got[i] - want[at + i]));
    return most;
}

// The byte count the Info (Xing) frame at the start of `mp3` states, from
// the start of the data; 0 without one.
int64_t info_frame_bytes(const std::vector<uint8_t>& mp3) {
    size_t at = 0;
    if (mp3.size() > 10 && std::memcmp(mp3.data(), "ID3", 3) == 0)
        at = 10 + ((size_t(mp3[6] & 0x7F) << 21) | (size_t(mp3[7] & 0x7F) << 14) |
                   (size_t(mp3[8] & 0x7F) << 7) | size_t(mp3[9] & 0x7F));
    for (size_t i = at + 4; i + 16 < std::min(mp3.size(), at + 64); ++i) {
        if (std::memcmp(&mp3[i], "Xing", 4) != 0 && std::memcmp(&mp3[i], "Info", 4) != 0) continue;
        const uint8_t* f = &mp3[i + 4];
        if (!(f[3] & 2)) return 0;
        const uint8_t* b = f + ((f[3] & 1) ? 8 : 4);
        return static_cast<int64_t>(at) +
               (int64_t(b[0]) << 24 | int64_t(b[1]) << 16 | int64_t(b[2]) << 8 | b[3]);
    }
    return 0;
}

class MpegLibrary : public ::testing::Test {
  protected:
    MpegLibrary() : lib_(MMMPEG_LIBRARY_NAME), m_(lib_) {}
    ~MpegLibrary() override {
        for (int32_t h : handles_) m_.Done(&h);
    }

    int32_t create(NotifyLog* log = nullptr) {
        int32_t code = -1;
        const int32_t h = m_.Init(&code, log ? &NotifyLog::proc : nullptr, log);
        EXPECT_EQ(code, MPEG_OK);
        EXPECT_GT(h, 0);
        handles_.push_back(h);
        return h;
    }

    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(fixtures::write_file(path, bytes));
        return path;
    }

    TMpegFileInfo info(int32_t h) {
        TMpegFileInfo i{};
        EXPECT_EQ(m_.GetFileInfo(h, &i), MPEG_OK);
        return i;
    }

    // Everything the open stream delivers, in reads of `chunk` bytes.
    std::vector<int16_t> read_all(int32_t h, int32_t chunk = 4608) {
        std::vector<int16_t> out;
        std::vector<uint8_t> buf(static_cast<size_t>(chunk));
        for (int guard = 0; guard < 100000; ++guard) {
            const int32_t n = m_.ReadDataBytes(h, buf.data(), chunk);
            EXPECT_GE(n, 0);
            if (n <= 0) break;
            const size_t at = out.size();
            out.resize(at + static_cast<size_t>(n) / 2);
            std::memcpy(out.data() + at, buf.data(), static_cast<size_t>(n));
        }
        return out;
    }

    Library lib_;
    Mpeg m_;
    TempDir dir_;
    std::vector<int32_t> handles_;
};

TEST_F(MpegLibrary, ReportsVersion25AndExportsEveryEntryPoint) {
    ASSERT_TRUE(lib_.loaded()) << lib_.error();
    EXPECT_EQ(m_.Version(), 25);
}

struct StreamCase {
    int rate;
    int channels;
    int kbps;
};

class StreamInfo : public MpegLibrary, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StreamInfo, FillsTheRecordAndDecodesLikeLibmpg123) {
    const StreamCase c = GetParam();
    fixtures::Mp2Options o;
    o.rate = c.rate;
    o.channels = c.channels;
    o.kbps = c.kbps;
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone(o, 1.5);
    ASSERT_FALSE(mp2.empty());
    const int frames = fixtures::count_mpeg_frames(mp2);
    ASSERT_GT(frames, 0);
    const std::string path = write("tone.mp2", mp2);

    NotifyLog log;
    const int32_t h = create(&log);
    EXPECT_EQ(m_.GetEmpty(h), 1);
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    EXPECT_EQ(m_.GetEmpty(h), 0);
    EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE));

    const TMpegFileInfo i = info(h);
    const double tpf = 1152000.0 / c.rate;
    EXPECT_EQ(+i.Version, c.rate >= 32000 ? 1 : 0);
    EXPECT_EQ(+i.Layer, 2);
    EXPECT_EQ(+i.Channels, c.channels);
    EXPECT_EQ(+i.SampleRate, c.rate);
    EXPECT_EQ(+i.BitRate, c.kbps);
    EXPECT_EQ(+i.Mode, c.channels == 1 ? 3 : 0);
    EXPECT_EQ(+i.Frames, frames);
    EXPECT_NEAR(i.TimePerFrame, tpf, 1e-9);
    EXPECT_EQ(+i.Time, static_cast<int32_t>(std::lround(frames * tpf)));
    EXPECT_EQ(+i.TagBlock[0], 0);

    char name[256];
    ASSERT_EQ(m_.GetFileName(h, name, sizeof name), MPEG_OK);
    EXPECT_EQ(std::string(name), path);

    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    const std::vector<int16_t> got = read_all(h);
    EXPECT_EQ(got.size(), static_cast<size_t>(frames) * 1152 * static_cast<size_t>(c.channels));
    EXPECT_EQ(got, reference_decode(path));
    EXPECT_EQ(m_.GetPosition(h), frames);
    EXPECT_EQ(m_.GetDone(h), 1);
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamInfo,
                         ::testing::Values(StreamCase{48000, 2, 192}, StreamCase{48000, 1, 96},
                                           StreamCase{44100, 2, 256}, StreamCase{44100, 1, 128},
                                           StreamCase{32000, 2, 128}, StreamCase{32000, 1, 64},
                                           StreamCase{16000, 2, 64}, StreamCase{16000, 1, 32}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) +
                                    (info.param.channels == 1 ? "Mono" : "Stereo");
                         });

// A 256-byte cart header that is itself the start of a 48 kHz mono stream
// (96-byte frames): a decoder that saw it would report that stream.
std::vector<uint8_t> frame_header_block() {
    fixtures::Mp2Options o;
    o.rate = 48000;
    o.channels = 1;
    o.kbps = 32;
    std::vector<uint8_t> other = fixtures::make_mp2_tone(o, 0.1);
    other.resize(256);
    return other;
}

TEST_F(MpegLibrary, FileOffsetHidesTheCartHeader) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 1.0);
    const std::string bare = write("bare.mp2", mp2);
    const std::string cart = write("cart.daf", fixtures::concat(frame_header_block(), mp2));
    const int32_t a = create();
    const int32_t b = create();
    ASSERT_EQ(m_.SetFileName(a, bare.c_str()), MPEG_OK);
    ASSERT_EQ(m_.SetFileOffset(b, 256, 0), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(b, cart.c_str()), MPEG_OK);
    const TMpegFileInfo ia = info(a), ib = info(b);
    EXPECT_EQ(+ib.SampleRate, 44100);
    EXPECT_EQ(+ib.Frames, +ia.Frames);
    EXPECT_EQ(+ib.Time, +ia.Time);
    ASSERT_EQ(m_.OpenFile(a), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(b), MPEG_OK);
    EXPECT_EQ(read_all(b), read_all(a));
}

TEST_F(MpegLibrary, NewOffsetLeavesTheOpenStreamAloneAndAppliesToTheNextOpen) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 1.0);
    const std::string bare = write("bare.mp2", mp2);
    const std::string cart = write("cart.daf", fixtures::concat(frame_header_block(), mp2));
    const std::vector<int16_t> want = reference_decode(bare);

    NotifyLog log;
    const int32_t h = create(&log);
    ASSERT_EQ(m_.SetFileOffset(h, 256, 0), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(h, cart.c_str()), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    std::vector<uint8_t> buf(4608 * 3);
    ASSERT_EQ(m_.ReadDataBytes(h, buf.data(), 4608), 4608);
    ASSERT_EQ(m_.SetFileOffset(h, 0, 0), MPEG_OK);  // as a rewind does mid-play
    ASSERT_EQ(m_.SetFileOffset(h, 256, 0), MPEG_OK);
    ASSERT_EQ(m_.SetFileOffset(h, 0, 0), MPEG_OK);
    EXPECT_EQ(+info(h).SampleRate, 44100);
    std::vector<int16_t> rest = read_all(h);
    rest.insert(rest.begin(), reinterpret_cast<int16_t*>(buf.data()),
                reinterpret_cast<int16_t*>(buf.data()) + 2304);
    EXPECT_EQ(rest, want);
    EXPECT_EQ(log.values.size(), 1u);

    // Closed and opened again, the decoder now starts at byte 0 and meets the
    // 48 kHz frame there.
    ASSERT_EQ(m_.CloseFile(h), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    EXPECT_EQ(+info(h).SampleRate, 48000);
    // The stream stands at the frame the first one reached, past this
    // stream's end: its length is what plays, announced as a scan's is.
    EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE, MPEG_NOTIFY_FILE, MPEG_NOTIFY_SCAN));
    EXPECT_EQ(+info(h).Frames, 3);
}

TEST_F(MpegLibrary, TrailingBytesAndTheTagBlockAreNotAudio) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 1.0);
    const std::vector<uint8_t> tag =
        fixtures::id3v1_block("Title", "Artist", "Album", "1999", "Note", 7, 125);
    const std::string bare = write("bare.mp2", mp2);
    std::vector<uint8_t> tail(300);
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(0xFF - i % 3);
    const std::string tagged = write("tagged.mp2", fixtures::concat(fixtures::concat(mp2, tag), tail));

    const int32_t a = create();
    const int32_t b = create();
    ASSERT_EQ(m_.SetFileName(a, bare.c_str()), MPEG_OK);
    ASSERT_EQ(m_.SetTrailingHeader(b, 300), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(b, tagged.c_str()), MPEG_OK);
    EXPECT_EQ(+info(b).Frames, +info(a).Frames);
    EXPECT_EQ(0, std::memcmp(+info(b).TagBlock, tag.data(), 128));
    uint8_t block[128] = {};
    EXPECT_EQ(m_.ReadID3Tag(a, block), 0);
    ASSERT_EQ(m_.ReadID3Tag(b, block), 1);
    EXPECT_EQ(0, std::memcmp(block, tag.data(), 128));
    ASSERT_EQ(m_.OpenFile(a), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(b), MPEG_OK);
    EXPECT_EQ(read_all(b), read_all(a));
}

TEST_F(MpegLibrary, LengthLimitsTheAudioAfterTheOffset) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 1.0);
    const std::vector<uint8_t> head(mp2.begin(), mp2.begin() + static_cast<ptrdiff_t>(mp2.size() / 2));
    const std::string half = write("half.mp2", head);
    const std::string cart = write("cart.daf", fixtures::concat(fixtures::filler_header(), mp2));
    const int32_t a = create();
    const int32_t b = create();
    ASSERT_EQ(m_.SetFileName(a, half.c_str()), MPEG_OK);
    ASSERT_EQ(m_.SetFileOffset(b, 256, static_cast<int32_t>(head.size())), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(b, cart.c_str()), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(a), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(b), MPEG_OK);
    EXPECT_EQ(read_all(b), read_all(a));
}

TEST_F(MpegLibrary, ReadSizesDoNotChangeTheOutputAndDoneComesWithTheLastBytes) {
    const std::string path = write("tone.mp2", fixtures::make_mp2_tone({}, 1.0));
    const std::vector<int16_t> want = reference_decode(path);
    for (int32_t chunk : {4, 1000, 2048, 4608, 9216, 65536}) {
        SCOPED_TRACE(chunk);
        const int32_t h = create();
        ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        std::vector<int16_t> got;
        std::vector<uint8_t> buf(static_cast<size_t>(chunk));
        size_t want_bytes = want.size() * 2;
        for (;;) {
            ASSERT_EQ(m_.GetDone(h), 0);
            const int32_t n = m_.ReadDataBytes(h, buf.data(), chunk);
            ASSERT_GT(n, 0);
            got.insert(got.end(), reinterpret_cast<int16_t*>(buf.data()),
                       reinterpret_cast<int16_t*>(buf.data()) + n / 2);
            want_bytes -= static_cast<size_t>(n);
            if (want_bytes == 0) break;
        }
        EXPECT_EQ(m_.GetDone(h), 1);
        EXPECT_EQ(m_.ReadDataBytes(h, buf.data(), chunk), 0);
        EXPECT_EQ(got, want);
    }
}

TEST_F(MpegLibrary, ChannelModesPickTheChannels) {
    const std::string path = write("tone.mp2", fixtures::make_mp2_tone({}, 0.5));
    const std::vector<int16_t> stereo = reference_decode(path);
    struct Case {
        int32_t mode;
        int flag;
    };
    for (const Case c :
         {Case{MPEG_CHANNEL_LEFT, MPG123_MONO_LEFT}, Case{MPEG_CHANNEL_RIGHT, MPG123_MONO_RIGHT},
          Case{MPEG_CHANNEL_DOWNMIX, MPG123_MONO_MIX}}) {
        SCOPED_TRACE(c.mode);
        NotifyLog log;
        const int32_t h = create(&log);
        ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
        ASSERT_EQ(m_.SetChannelMode(h, c.mode), MPEG_OK);
        EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE, MPEG_NOTIFY_CHANNELS));
        int32_t mode = -1;
        m_.GetChannelMode(h, &mode);
        EXPECT_EQ(mode, c.mode);
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        EXPECT_EQ(m_.SetChannelMode(h, MPEG_CHANNEL_BOTH), MPEG_ERR_STREAM_OPEN);
        const std::vector<int16_t> mono = read_all(h);
        EXPECT_EQ(mono, reference_decode(path, c.flag));
        ASSERT_EQ(mono.size() * 2, stereo.size());
        if (c.mode != MPEG_CHANNEL_DOWNMIX) {
            int worst = 0;
            for (size_t i = 0; i < mono.size(); ++i)
                worst = std::max(worst, std::abs(mono[i] - stereo[2 * i + (c.mode == MPEG_CHANNEL_RIGHT)]));
            EXPECT_LE(worst, 1);
        }
    }
    const int32_t h = create();
    EXPECT_EQ(m_.SetChannelMode(h, 4), MPEG_ERR_ARGUMENT);
    EXPECT_EQ(m_.SetChannelMode(h, -1), MPEG_ERR_ARGUMENT);
}

TEST_F(MpegLibrary, PositionCountsFramesHandedOutAndSeeksByFrame) {
    const std::string path = write("tone.mp2", fixtures::make_mp2_tone({}, 2.0));
    const std::vector<int16_t> want = reference_decode(path);
    const size_t frame_samples = 1152 * 2;
    const int32_t h = create();
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    const int32_t frames = info(h).Frames;

    // Set before the stream opens, the position survives the open.
    ASSERT_EQ(m_.SetPosition(h, 20), MPEG_OK);
    EXPECT_EQ(m_.GetPosition(h), 20);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    EXPECT_EQ(m_.GetPosition(h), 20);
    std::vector<int16_t> frame(frame_samples);
    ASSERT_EQ(m_.ReadDataBytes(h, frame.data(), 4608), 4608);
    EXPECT_EQ(m_.GetPosition(h), 21);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), want.begin() + 20 * frame_samples));
    ASSERT_EQ(m_.ReadDataBytes(h, frame.data(), 2304), 2304);
    EXPECT_EQ(m_.GetPosition(h), 21);  // half a frame
    ASSERT_EQ(m_.ReadDataBytes(h, frame.data(), 2304), 2304);
    EXPECT_EQ(m_.GetPosition(h), 22);

    for (int32_t target : {5, 40, 0, frames - 1}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(m_.SetPosition(h, target), MPEG_OK);
        EXPECT_EQ(m_.GetPosition(h), target);
        ASSERT_EQ(m_.ReadDataBytes(h, frame.data(), 4608), 4608);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(),
                               want.begin() + target * static_cast<ptrdiff_t>(frame_samples)));
    }
    EXPECT_EQ(m_.GetDone(h), 1);  // the last frame went out
    EXPECT_EQ(m_.GetPosition(h), frames);

    ASSERT_EQ(m_.ResetFile(h), MPEG_OK);
    EXPECT_EQ(m_.GetPosition(h), 0);
    EXPECT_EQ(m_.GetDone(h), 0);
    EXPECT_EQ(read_all(h), want);

    ASSERT_EQ(m_.SetPosition(h, frames + 50), MPEG_OK);
    EXPECT_EQ(m_.ReadDataBytes(h, frame.data(), 4608), 0);
    EXPECT_EQ(m_.GetDone(h), 1);
    EXPECT_EQ(m_.SetPosition(h, -1), MPEG_ERR_ARGUMENT);
}

TEST_F(MpegLibrary, ScanMakesTheLengthExactAndTellsProgress) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 1.0);
    const std::string path = write("tone.mp2", mp2);
    NotifyLog log;
    const int32_t h = create(&log);
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    static std::vector<int32_t> seen;
    seen.clear();
    ASSERT_EQ(m_.ScanFile(h, 1, 77,
                          [](int32_t percent, uint32_t user) {
                              seen.push_back(percent);
                              seen.push_back(static_cast<int32_t>(user));
                          }),
              MPEG_OK);
    EXPECT_THAT(seen, ::testing::ElementsAre(0, 77, 100, 77));
    EXPECT_EQ(+info(h).Frames, fixtures::count_mpeg_frames(mp2));
    EXPECT_EQ(+info(h).BitRate, 192);
    seen.clear();
    ASSERT_EQ(m_.ScanFileEx(h, 5,
                            [](int32_t percent, uint32_t, uint32_t done, uint32_t total) {
                                seen.push_back(percent);
                                seen.push_back(static_cast<int32_t>(done));
                                seen.push_back(static_cast<int32_t>(total));
                            }),
              MPEG_OK);
    const int32_t frames = fixtures::count_mpeg_frames(mp2);
    EXPECT_THAT(seen, ::testing::ElementsAre(0, 0, 0, 100, frames, frames));
    EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE, MPEG_NOTIFY_SCAN, MPEG_NOTIFY_SCAN));

    // Exact positioning scans at selection.
    const int32_t e = create();
    ASSERT_EQ(m_.SetExactPosition(e, 1), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(e, path.c_str()), MPEG_OK);
    EXPECT_EQ(+info(e).Frames, frames);
    // Scanning an open stream keeps its place.
    ASSERT_EQ(m_.OpenFile(e), MPEG_OK);
    std::vector<uint8_t> buf(4608);
    ASSERT_EQ(m_.ReadDataBytes(e, buf.data(), 4608), 4608);
    ASSERT_EQ(m_.ScanFile(e, 0, 0, nullptr), MPEG_OK);
    std::vector<int16_t> rest = read_all(e);
    EXPECT_EQ(rest.size(), static_cast<size_t>(frames - 1) * 2304);
}

TEST_F(MpegLibrary, FilesThatAreNoMpegAudioLeaveTheInstanceEmpty) {
    std::vector<uint8_t> noise(20000);
    std::mt19937 rng(7);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> pcm_bytes = [] {
        const std::vector<int16_t> pcm = fixtures::tone_pcm(44100, 2, 0.2);
        std::vector<uint8_t> b(pcm.size() * 2);
        std::memcpy(b.data(), pcm.data(), b.size());
        return b;
    }();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t code;
    };
    const Case cases[] = {
        {"empty.mp2", {}, MPEG_ERR_NOT_MPEG},
        {"short.mp2", {0xFF, 0xFD}, MPEG_ERR_NOT_MPEG},
        {"text.mp2", std::vector<uint8_t>(4000, 'a'), MPEG_ERR_NOT_MPEG},
        {"pcm.mp2", pcm_bytes, MPEG_ERR_NOT_MPEG},
        {"zeros.mp2", std::vector<uint8_t>(9000, 0), MPEG_ERR_NOT_MPEG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.name, c.bytes);
        NotifyLog log;
        const int32_t h = create(&log);
        EXPECT_EQ(m_.SetFileName(h, path.c_str()), c.code);
        EXPECT_EQ(m_.GetEmpty(h), 1);
        EXPECT_TRUE(log.values.empty()) << ::testing::PrintToString(log.values);
        EXPECT_EQ(m_.OpenFile(h), MPEG_ERR_NO_FILE);
    }
    // Noise may happen to hold something frame-like; it must never crash.
    const std::string path = write("noise.mp2", noise);
    const int32_t h = create();
    if (m_.SetFileName(h, path.c_str()) == MPEG_OK && m_.OpenFile(h) == MPEG_OK) read_all(h);

    const int32_t p = create();
    EXPECT_EQ(m_.SetFileName(p, dir_.file("missing.mp2").c_str()), MPEG_ERR_OPEN);
    EXPECT_EQ(m_.SetFileName(p, dir_.path().c_str()), MPEG_ERR_OPEN);  // a folder
    const std::string fifo = dir_.file("fifo.mp2");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(m_.SetFileName(p, fifo.c_str()), MPEG_ERR_OPEN);  // and does not block
    // Every name is a path: the old memory and resource name forms are refused.
    EXPECT_EQ(m_.SetFileName(p, "POINTER://12345678"), MPEG_ERR_OPEN);
    EXPECT_EQ(m_.SetFileName(p, "RESOURCE://MPEG"), MPEG_ERR_OPEN);
    EXPECT_EQ(m_.GetEmpty(p), 1);
    // An empty name unloads.
    const std::string good = write("good.mp2", fixtures::make_mp2_tone({}, 0.2));
    ASSERT_EQ(m_.SetFileName(p, good.c_str()), MPEG_OK);
    EXPECT_EQ(m_.SetFileName(p, ""), MPEG_OK);
    EXPECT_EQ(m_.GetEmpty(p), 1);
    TMpegFileInfo i{};
    EXPECT_EQ(m_.GetFileInfo(p, &i), MPEG_ERR_NO_FILE);
}

TEST_F(MpegLibrary, TruncatedAndDamagedStreamsEndWithoutCrashing) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 1.0);
    std::mt19937 rng(11);
    std::vector<std::vector<uint8_t>> variants;
    for (size_t cut : {mp2.size() / 2 + 17, size_t{700}, size_t{100}, mp2.size() - 1}) {
        variants.emplace_back(mp2.begin(), mp2.begin() + static_cast<ptrdiff_t>(cut));
    }
    for (int k = 0; k < 4; ++k) {
        std::vector<uint8_t> d = mp2;
        for (int i = 0; i < 200; ++i) d[rng() % d.size()] = static_cast<uint8_t>(rng());
        variants.push_back(d);
    }
    for (size_t v = 0; v < variants.size(); ++v) {
        SCOPED_TRACE(v);
        const std::string path = write("damaged.mp2", variants[v]);
        const int32_t h = create();
        if (m_.SetFileName(h, path.c_str()) != MPEG_OK) continue;
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        const std::vector<int16_t> got = read_all(h);
        EXPECT_LE(got.size(), (mp2.size() / 300 + 2) * 2304);
        EXPECT_EQ(m_.GetDone(h), 1);
        m_.SetPosition(h, 3);
        read_all(h, 1000);
    }
}

// A stream whose frames change layer part way (Layer I, then Layer II, as
// two files stitched together): libmpg123 sizes its output by the first
// frame, and decoding the larger frames after it would write past that, so
// the stream ends where the header changes.
TEST_F(MpegLibrary, AStreamThatChangesLayerEndsAtTheChange) {
    // Silent Layer I frames, 48 kHz mono at 32 kbit/s: 32 bytes each, no
    // bits allocated.
    constexpr int kLayerOneFrames = 12;
    std::vector<uint8_t> bytes = fixtures::silent_layer_one_frames(kLayerOneFrames);
    fixtures::Mp2Options o;
    o.rate = 48000;
    o.channels = 1;
    const std::vector<uint8_t> layer_two = fixtures::make_mp2_tone(o, 0.5);
    bytes.insert(bytes.end(), layer_two.begin(), layer_two.end());
    const std::string path = write("stitched.mp2", bytes);
    const int32_t h = create();
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    const std::vector<int16_t> got = read_all(h);
    EXPECT_EQ(got.size(), size_t{kLayerOneFrames} * 384);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](int16_t v) { return v == 0; }));
    EXPECT_EQ(m_.GetDone(h), 1);
}

// Interleaved samples as the bytes a raw PCM file holds.
std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& pcm) {
    std::vector<uint8_t> bytes(pcm.size() * 2);
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    return bytes;
}

// What a part sounds like: a steady tone, or loud noise and a quiet tone in
// turns of half a second (a variable rate then spans its range, and the bit
// reservoir fills and drains), or loud noise in the first 0.1 s only.
enum class Sound { kTone, kTurns, kLoudStart };

// One file of a joined stream: Layer III by the lame program (with its Info
// or Xing frame) or by ffmpeg (its own ID3v2 tag and Info or Xing frame),
// Layer II by libtwolame (kbps set, no lame options), or Layer I frames of
// random content made here (48 kHz stereo only).
struct Part {
    double seconds;
    double freq;
    const char* lame = nullptr;  // lame's options for the rate, e.g. "-b 128" or "-V 4"
    int kbps = 0;                // Layer II
    Sound sound = Sound::kTone;
    const char* ffmpeg = nullptr;  // ffmpeg's options for libmp3lame, e.g. "-q:a 4", in place of lame
    bool random_layer_one = false;
};

std::vector<int16_t> part_pcm(const Part& p, int rate, int channels) {
    std::vector<int16_t> pcm =
        fixtures::tone_pcm(rate, channels, p.seconds, p.freq, p.sound == Sound::kTone ? 0.5 : 0.02);
    if (p.sound == Sound::kTone) return pcm;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> noise(-29000, 29000);
    for (size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i / static_cast<size_t>(channels)) / rate;
        const bool loud = p.sound == Sound::kTurns ? static_cast<int>(t / 0.5) % 2 == 0 : t < 0.1;
        if (loud) pcm[i] = static_cast<int16_t>(noise(rng));
    }
    return pcm;
}

class MpegPartsLibrary : public MpegLibrary {
  protected:
    std::vector<uint8_t> encode(const Part& p, int rate, int channels) {
        if (p.random_layer_one) {
            EXPECT_EQ(rate, 48000);
            EXPECT_EQ(channels, 2);
            return fixtures::random_layer_one_frames(static_cast<int>(p.seconds * rate / 384), 11);
        }
        const std::vector<int16_t> pcm = part_pcm(p, rate, channels);
        if (p.ffmpeg) {
            EXPECT_TRUE(mm::fixtures::require_tool("ffmpeg", "ffmpeg"));
            const std::string raw = write("part.raw", pcm_bytes(pcm)), mp3 = dir_.file("part.mp3");
            const std::string command = "ffmpeg -loglevel error -y -f s16le -ar " + std::to_string(rate) +
                                        " -ac " + std::to_string(channels) + " -i '" + raw +
                                        "' -c:a libmp3lame " + p.ffmpeg + " '" + mp3 + "'";
            EXPECT_TRUE(mm::fixtures::run_command(command)) << command;
            return mm::fixtures::read_file(mp3);
        }
        if (!p.lame) {
            fixtures::Mp2Options o;
            o.rate = rate;
            o.channels = channels;
            o.kbps = p.kbps;
            return fixtures::encode_mp2(pcm, o);
        }
        EXPECT_TRUE(mm::fixtures::require_tool("lame", "lame"));
        const std::string raw = write("part.raw", pcm_bytes(pcm)), mp3 = dir_.file("part.mp3");
        const std::string command = "lame --quiet -r -s " + std::to_string(rate / 1000.0) +
                                    " --bitwidth 16 --signed --little-endian -m " +
                                    (channels == 1 ? "m " : "j ") + p.lame + " '" + raw + "' '" + mp3 + "'";
        EXPECT_TRUE(mm::fixtures::run_command(command)) << command;
        return mm::fixtures::read_file(mp3);
    }
};

// Two streams stitched where the second changes what libmpg123 sized its
// output for: the stream is the first one alone, to the sample, whether it
// plays through, is scanned or is sought into past the change.
struct Change {
    const char* name;
    int rate[2];
    int channels[2];
    Part part[2];
    bool silent_layer_one;  // the first part is Layer I silence instead
};

void PrintTo(const Change& c, std::ostream* os) {
    *os << c.name;
}

class StreamChange : public MpegPartsLibrary, public ::testing::WithParamInterface<Change> {};

TEST_P(StreamChange, EndsWhereTheFormatChanges) {
    const Change& c = GetParam();
    std::vector<uint8_t> first;
    if (c.silent_layer_one) {
        // 48 kHz mono at 32 kbit/s, no bits allocated: 32 bytes a frame.
        for (int i = 0; i < 20; ++i) {
            const uint8_t header[4] = {0xFF, 0xFF, 0x14, 0xC0};
            first.insert(first.end(), header, header + 4);
            first.insert(first.end(), 28, 0);
        }
    } else {
        first = encode(c.part[0], c.rate[0], c.channels[0]);
    }
    const std::vector<uint8_t> second = encode(c.part[1], c.rate[1], c.channels[1]);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const std::vector<int16_t> want = reference_decode(write("first.mpg", first));
    const int frames = fixtures::count_mpeg_frames(first);
    ASSERT_GT(frames, 4);
    ASSERT_FALSE(want.empty());
    const size_t frame_samples = want.size() / static_cast<size_t>(frames);
    const std::string path = write("stitched.mpg", fixtures::concat(first, second));

    const int32_t h = create();
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    EXPECT_EQ(read_all(h), want);
    EXPECT_EQ(m_.GetDone(h), 1);
    EXPECT_EQ(m_.GetPosition(h), frames);
    ASSERT_EQ(m_.ScanFile(h, 0, 0, nullptr), MPEG_OK);
    EXPECT_EQ(+info(h).Frames, frames);

    // A seek past the change finds nothing; one just before it, the last frame.
    for (const int32_t target : {frames + 3, frames, frames - 1}) {
        SCOPED_TRACE(target);
        const int32_t s = create();
        ASSERT_EQ(m_.SetFileName(s, path.c_str()), MPEG_OK);
        ASSERT_EQ(m_.SetPosition(s, target), MPEG_OK);
        ASSERT_EQ(m_.OpenFile(s), MPEG_OK);
        const std::vector<int16_t> rest = read_all(s);
        if (target >= frames) {
            EXPECT_TRUE(rest.empty());
        } else {
            EXPECT_EQ(rest.size(), frame_samples);
        }
        EXPECT_EQ(m_.GetDone(s), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Stitched, StreamChange,
    ::testing::Values(Change{"LayerIThenLayerIII", {48000, 48000}, {1, 1}, {{}, {0.5, 440, "-b 64"}}, true},
                      Change{"LayerIIThenLayerIII",
                             {44100, 44100},
                             {2, 2},
                             {{0.5, 440, nullptr, 192}, {0.5, 660, "-b 128"}},
                             false},
                      Change{"MonoThenStereo",
                             {48000, 48000},
                             {1, 2},
                             {{0.5, 440, nullptr, 96}, {0.5, 660, nullptr, 192}},
                             false},
                      Change{"At48kThen44k",
                             {48000, 44100},
                             {2, 2},
                             {{0.5, 440, nullptr, 192}, {0.5, 660, nullptr, 192}},
                             false}),
    [](const auto& info) { return std::string(info.param.name); });

// Files of one format joined end to end, as `cat a.mp3 b.mp3` makes them: the
// Info frame of the first states only its own length, and the stream plays
// on through the others, equal to the mpg123 program's decode of the joined
// file to the sample, with a length that covers every part.
struct Joined {
    const char* name;
    int rate;
    int channels;
    std::vector<Part> parts;
};

void PrintTo(const Joined& c, std::ostream* os) {
    *os << c.name;
}

class JoinedFiles : public MpegPartsLibrary, public ::testing::WithParamInterface<Joined> {};

TEST_P(JoinedFiles, PlayWholeAsTheMpg123ProgramDecodesThem) {
    const Joined& c = GetParam();
    ASSERT_TRUE(mm::fixtures::require_tool("mpg123", "mpg123"));
    std::vector<uint8_t> joined;
    for (const Part& p : c.parts) {
        const std::vector<uint8_t> part = encode(p, c.rate, c.channels);
        ASSERT_FALSE(part.empty());
        joined = fixtures::concat(joined, part);
    }
    const std::string path = write("joined.mp3", joined);
    // Every case joins after a first part whose Info frame states its own
    // length only: what the join logic is for.
    const int64_t stated = info_frame_bytes(joined);
    ASSERT_GT(stated, 0) << "the first part has no Info frame";
    ASSERT_LT(stated, static_cast<int64_t>(joined.size()));
    const std::vector<uint8_t> bytes = mm::fixtures::mpg123_decode_s16(path);
    std::vector<int16_t> want(bytes.size() / 2);
    std::memcpy(want.data(), bytes.data(), want.size() * 2);
    const bool layer_three = c.parts[0].lame != nullptr;
    const size_t frame_samples =
        static_cast<size_t>((layer_three && c.rate < 32000 ? 576 : 1152) * c.channels);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(want.size() % frame_samples, 0u);
    const int32_t frames = static_cast<int32_t>(want.size() / frame_samples);

    const int32_t h = create();
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    const TMpegFileInfo i = info(h);
    EXPECT_EQ(+i.Frames, frames);
    EXPECT_EQ(+i.Time, static_cast<int32_t>(std::lround(frames * i.TimePerFrame)));
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    const std::vector<int16_t> got = read_all(h);
    EXPECT_EQ(got.size() / frame_samples, want.size() / frame_samples) << "frames played";
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(diff.first == got.end() && diff.second == want.end())
        << "differs from frame " << (diff.first - got.begin()) / static_cast<ptrdiff_t>(frame_samples);
    EXPECT_EQ(m_.GetPosition(h), frames);
    EXPECT_EQ(m_.GetDone(h), 1);

    // A seek into the last part plays it from the frame asked for to its
    // end, as the whole decode does (within 1).
    ASSERT_EQ(m_.SetPosition(h, frames - 20), MPEG_OK);
    const std::vector<int16_t> tail = read_all(h);
    ASSERT_EQ(tail.size(), 20 * frame_samples);
    EXPECT_LE(max_difference(tail, want, want.size() - 20 * frame_samples), 1);
    EXPECT_EQ(m_.GetPosition(h), frames);

    // Scanned, or counted exactly at selection, the length stays the same.
    ASSERT_EQ(m_.ScanFile(h, 0, 0, nullptr), MPEG_OK);
    EXPECT_EQ(+info(h).Frames, frames);
    const int32_t e = create();
    ASSERT_EQ(m_.SetExactPosition(e, 1), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(e, path.c_str()), MPEG_OK);
    EXPECT_EQ(+info(e).Frames, frames);
}

INSTANTIATE_TEST_SUITE_P(
    Concatenated, JoinedFiles,
    ::testing::Values(
        Joined{"LameCbrTwice", 44100, 2, {{1.0, 440, "-b 128"}, {1.5, 660, "-b 128"}}},
        Joined{"LameVbrThree", 44100, 2, {{0.7, 440, "-V 4"}, {1.2, 550, "-V 4"}, {0.9, 660, "-V 4"}}},
        Joined{"LameCbrThenVbrMono", 48000, 1, {{1.0, 440, "-b 64"}, {1.0, 880, "-V 6"}}},
        Joined{"LameTaggedTwice",
               44100,
               2,
               {{1.0, 440, "-b 128 --add-id3v2 --tt First"}, {1.0, 660, "-b 128 --add-id3v2 --tt Second"}}},
        // At 32 kbit/s lame leaves the Info frame out of MPEG-2 mono.
        Joined{"LameMpeg2Twice", 22050, 1, {{1.0, 440, "-b 64"}, {1.2, 660, "-b 64"}}},
        Joined{"LameMpeg2StereoThree",
               24000,
               2,
               {{0.6, 440, "-b 64"}, {1.0, 550, "-b 64"}, {0.8, 660, "-b 64"}}},
        // A free-format part has no Info frame, and its frames no size
        // their headers tell.
        Joined{"LameVbrThenFreeFormatMono",
               44100,
               1,
               {{1.0, 440, "-V 6 --resample 44.1"}, {1.0, 660, "--freeformat -b 16 --resample 44.1"}}},
        Joined{"LameCbrThenFreeFormatStereo48k",
               48000,
               2,
               {{1.0, 440, "-b 128 --resample 48"}, {1.0, 660, "--freeformat -b 24 --resample 48"}}},
        // lame writes an Info frame into a free-format stream too.
        Joined{"LameFreeFormatTwice",
               44100,
               2,
               {{1.0, 440, "--freeformat -b 400"}, {1.2, 660, "--freeformat -b 400"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An APEv2 tag as gain tools write it: a header, a gain item, a footer.
std::vector<uint8_t> gain_tag() {
    const auto le32 = [](std::vector<uint8_t>& to, uint32_t v) {
        for (int k = 0; k < 4; ++k) to.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    std::vector<uint8_t> item;
    le32(item, 8);
    le32(item, 0);
    for (const char ch : std::string("REPLAYGAIN_TRACK_GAIN")) item.push_back(static_cast<uint8_t>(ch));
    item.push_back(0);
    for (const char ch : std::string("-6.20 dB")) item.push_back(static_cast<uint8_t>(ch));
    std::vector<uint8_t> tag;
    for (const uint32_t flags : {0xA0000000u, 0x80000000u}) {  // header, footer
        for (const char ch : std::string("APETAGEX")) tag.push_back(static_cast<uint8_t>(ch));
        le32(tag, 2000);
        le32(tag, static_cast<uint32_t>(item.size() + 32));
        le32(tag, 1);
        le32(tag, flags);
        tag.insert(tag.end(), 8, 0);
        if (flags & 0x20000000u) tag.insert(tag.end(), item.begin(), item.end());
    }
    return tag;
}

// Seeks against a whole decode of the same file. After a seek the library
// decodes and discards the frames the layer needs, so the output from the
// frame asked for equals the whole decode within 1, from every frame, whether
// the position was set before the stream opened or by a seek while it plays.
// The warm-up of Layer III follows the lowest bit rate the stream may use,
// which the average rate of a count or a scan and the first frame's rate of
// a stream without an Info frame are not.
enum class Known {
    kSelected,  // as selected
    kExact,     // exact positioning on: counted at selection
    kScanned,   // scanned after the selection
};

struct SeekCase {
    const char* name;
    int rate;
    int channels;
    Part part;
    int exact_from;  // the first frame from which the output is exact
    Known known = Known::kSelected;
    // lame's options for a second part, joined after the APE tag and the
    // ID3v1 block a gain tool puts at the end of the first
    const char* joined = nullptr;
    bool estimated = false;  // no Info frame and no count: the length is libmpg123's estimate
    // The `joined` part follows the first at once, and the first one's Info
    // frame is made to state the bytes and frames of both, as an editor
    // that joins files leaves it: an "Info" over parts of two rates.
    bool restated = false;
    bool appended = false;  // the `joined` part follows the first at once, nothing restated
};

// Sets the byte and frame counts of the Info frame at the start of `mp3`
// to those of all of it (its frames but the Info frame itself).
void restate_info_frame(std::vector<uint8_t>& mp3) {
    size_t at = 0;
    while (at + 16 < std::min<size_t>(mp3.size(), 64) && std::memcmp(&mp3[at], "Info", 4) != 0) ++at;
    ASSERT_LT(at + 16, std::min<size_t>(mp3.size(), 64)) << "no Info frame";
    ASSERT_EQ(mp3[at + 7] & 3, 3) << "the Info frame states no frames and bytes";
    const uint32_t frames = static_cast<uint32_t>(fixtures::count_mpeg_frames(mp3) - 1);
    const uint32_t bytes = static_cast<uint32_t>(mp3.size());
    for (int k = 0; k < 4; ++k) {
        mp3[at + 8 + k] = static_cast<uint8_t>(frames >> (24 - 8 * k));
        mp3[at + 12 + k] = static_cast<uint8_t>(bytes >> (24 - 8 * k));
    }
}

void PrintTo(const SeekCase& c, std::ostream* os) {
    *os << c.name;
}

class SeekExactness : public MpegPartsLibrary, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(SeekExactness, OutputFromAnyFrameEqualsTheWholeDecode) {
    const SeekCase& c = GetParam();
    std::vector<uint8_t> data = encode(c.part, c.rate, c.channels);
    ASSERT_FALSE(data.empty());
    if (c.joined) {
        Part second = c.part;
        second.lame = c.joined;
        second.freq *= 1.5;
        const std::vector<uint8_t> more = encode(second, c.rate, c.channels);
        ASSERT_FALSE(more.empty());
        if (c.restated) {
            ASSERT_EQ(info_frame_bytes(data), static_cast<int64_t>(data.size())) << "the first part's own";
            data = fixtures::concat(data, more);
            ASSERT_NO_FATAL_FAILURE(restate_info_frame(data));
        } else if (c.appended) {
            data = fixtures::concat(data, more);
        } else {
            data = fixtures::concat(fixtures::concat(fixtures::concat(data, gain_tag()),
                                                     fixtures::id3v1_block("t", "a", "b", "2000", "c", 1, 2)),
                                    more);
        }
    }
    const std::string path = write("seek.mpg", data);
    const std::vector<int16_t> whole = reference_decode(path);
    const int32_t h = create();
    ASSERT_EQ(m_.SetExactPosition(h, c.known == Known::kExact ? 1 : 0), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    if (c.known == Known::kScanned) {
        ASSERT_EQ(m_.ScanFile(h, 0, 0, nullptr), MPEG_OK);
    }
    const TMpegFileInfo i = info(h);
    // lame may choose a lower rate for a low bit rate (MPEG-2, 576 a frame).
    const size_t spf = static_cast<size_t>(std::lround(i.TimePerFrame * i.SampleRate / 1000.0));
    const size_t frame_samples = spf * static_cast<size_t>(c.channels);
    ASSERT_EQ(whole.size() % frame_samples, 0u);
    const int32_t frames = static_cast<int32_t>(whole.size() / frame_samples);
    if (!c.estimated) {
        ASSERT_EQ(+i.Frames, frames);
    }
    ASSERT_GT(frames, 30);

    // Two frames from `target` on, as the open stream hands them out.
    const auto two_frames = [&] {
        std::vector<int16_t> got(2 * frame_samples);
        const int32_t bytes = static_cast<int32_t>(got.size() * 2);
        int32_t n = 0;
        while (n < bytes) {
            const int32_t r = m_.ReadDataBytes(h, reinterpret_cast<uint8_t*>(got.data()) + n, bytes - n);
            if (r <= 0) break;
            n += r;
        }
        got.resize(static_cast<size_t>(n) / 2);
        return got;
    };
    // Every frame, in an order that seeks forward and back by various steps.
    std::vector<int32_t> targets;
    for (int32_t t = 0; t < frames - 1; ++t) targets.push_back(t);
    std::shuffle(targets.begin(), targets.end(), std::mt19937(5));
    std::vector<int32_t> off_cued, off_sought;
    for (const int32_t t : targets) {
        if (t < c.exact_from) continue;
        const size_t at = static_cast<size_t>(t) * frame_samples;
        // Cued before the stream opens.
        ASSERT_EQ(m_.CloseFile(h), MPEG_OK);
        ASSERT_EQ(m_.SetPosition(h, t), MPEG_OK);
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        std::vector<int16_t> got = two_frames();
        ASSERT_EQ(got.size(), 2 * frame_samples) << "frame " << t;
        if (max_difference(got, whole, at) > 1) off_cued.push_back(t);
        // Sought while the stream plays (it stands two frames on).
        ASSERT_EQ(m_.SetPosition(h, t), MPEG_OK);
        got = two_frames();
        ASSERT_EQ(got.size(), 2 * frame_samples) << "frame " << t;
        if (max_difference(got, whole, at) > 1) off_sought.push_back(t);
        EXPECT_EQ(m_.GetPosition(h), t + 2);
    }
    std::sort(off_cued.begin(), off_cued.end());
    std::sort(off_sought.begin(), off_sought.end());
    EXPECT_THAT(off_cued, ::testing::IsEmpty()) << "frames off by more than 1, cued before the open";
    EXPECT_THAT(off_sought, ::testing::IsEmpty()) << "frames off by more than 1, sought while playing";
}

INSTANTIATE_TEST_SUITE_P(
    Files, SeekExactness,
    ::testing::Values(
        SeekCase{"LayerIIStereo44k", 44100, 2, {1.5, 440, nullptr, 192}, 0},
        SeekCase{"LayerIIMono48k", 48000, 1, {1.5, 523, nullptr, 64}, 0},
        SeekCase{"LayerIIStereo22kLsf", 22050, 2, {2.0, 660, nullptr, 96}, 0},
        SeekCase{"LayerIIIStereo44k", 44100, 2, {1.5, 440, "-b 128"}, 0},
        SeekCase{"LayerIIIMono48kAt32", 48000, 1, {1.5, 440, "-b 32"}, 0},
        SeekCase{"LayerIIIMono32k", 32000, 1, {1.5, 523, "-b 64"}, 0},
        SeekCase{"LayerIIIMono22kLsf", 22050, 1, {2.0, 523, "-b 64"}, 0},
        SeekCase{"LayerIIIStereo22kLsf", 22050, 2, {2.0, 440, "-b 64"}, 0},
        SeekCase{"LayerIIIMono16kLsfAt24", 16000, 1, {2.5, 440, "-b 24"}, 0},
        SeekCase{"LayerIIIVbrStereo44k", 44100, 2, {1.5, 440, "-V 4"}, 0},
        SeekCase{"LayerIIIVbrMono22kLsf", 22050, 1, {2.0, 523, "-V 6"}, 0},
        SeekCase{"LayerIIIVbrCounted", 44100, 2, {3.0, 440, "-V 4", 0, Sound::kTurns}, 0, Known::kExact},
        SeekCase{"LayerIIIVbrScanned", 44100, 2, {3.0, 440, "-V 4", 0, Sound::kTurns}, 0, Known::kScanned},
        SeekCase{"LayerIIIVbrWithoutInfoFrame",
                 44100,
                 2,
                 {3.0, 440, "-V 4 -t", 0, Sound::kTurns},
                 0,
                 Known::kSelected,
                 nullptr,
                 true},
        SeekCase{"LayerIIIVbrWithoutInfoFrameCounted",
                 44100,
                 2,
                 {3.0, 440, "-V 4 -t", 0, Sound::kTurns},
                 0,
                 Known::kExact},
        SeekCase{"LayerIIIVbrWithoutInfoFrameLoudStart",
                 44100,
                 2,
                 {3.0, 440, "-V 4 -t", 0, Sound::kLoudStart},
                 0,
                 Known::kSelected,
                 nullptr,
                 true},
        SeekCase{
            "LayerIIICrcStereo48kAt32", 48000, 2, {6.0, 440, "-p -b 32 --resample 48", 0, Sound::kTurns}, 0},
        // ffmpeg's: an ID3v2 tag before the stream, a Xing frame for VBR and
        // an Info frame for CBR, as lame writes them.
        SeekCase{"LayerIIIVbrByFfmpegCounted",
                 44100,
                 2,
                 {3.0, 440, nullptr, 0, Sound::kTurns, "-q:a 4"},
                 0,
                 Known::kExact},
        SeekCase{"LayerIIICbrByFfmpeg", 44100, 2, {3.0, 440, nullptr, 0, Sound::kTurns, "-b:a 96k"}, 0},
        SeekCase{"LayerIIIVbrMono8kMpeg25Counted",
                 8000,
                 1,
                 {6.0, 440, "-V 9", 0, Sound::kTurns},
                 0,
                 Known::kExact},
        SeekCase{"LayerIIIJoinedAfterGainTags",
                 44100,
                 2,
                 {2.0, 440, "-b 128", 0, Sound::kTurns},
                 0,
                 Known::kSelected,
                 "-b 32 --resample 44.1"},
        // The joined file's walk notes a CRC word in a later part (6 s: in
        // 3 s a warm-up without the CRC's reach does not show).
        SeekCase{"LayerIIIJoinedWithACrcPartAfterGainTags",
                 48000,
                 2,
                 {6.0, 440, "-b 128 --resample 48", 0, Sound::kTurns},
                 0,
                 Known::kSelected,
                 "-p -b 32 --resample 48"},
        // Free format (bit rate index 0) at rates below the lowest fixed one;
        // no Info frame.
        SeekCase{"LayerIIIFreeFormatMono44kAt16",
                 44100,
                 1,
                 {6.0, 440, "--freeformat -b 16 --resample 44.1", 0, Sound::kTurns},
                 0,
                 Known::kSelected,
                 nullptr,
                 true},
        SeekCase{"LayerIIIFreeFormatMono44kAt16Counted",
                 44100,
                 1,
                 {6.0, 440, "--freeformat -b 16 --resample 44.1", 0, Sound::kTurns},
                 0,
                 Known::kExact},
        SeekCase{"LayerIIIFreeFormatCrcMono44kAt20",
                 44100,
                 1,
                 {6.0, 440, "--freeformat -b 20 -p --resample 44.1", 0, Sound::kTurns},
                 0,
                 Known::kSelected,
                 nullptr,
                 true},
        SeekCase{"LayerIIIFreeFormatCrcMono44kAt20Counted",
                 44100,
                 1,
                 {6.0, 440, "--freeformat -b 20 -p --resample 44.1", 0, Sound::kTurns},
                 0,
                 Known::kExact},
        SeekCase{"LayerIIIFreeFormatStereo48kAt24",
                 48000,
                 2,
                 {6.0, 440, "--freeformat -b 24 --resample 48", 0, Sound::kTurns},
                 0,
                 Known::kSelected,
                 nullptr,
                 true},
        SeekCase{"LayerIIIFreeFormatStereo48kAt24Counted",
                 48000,
                 2,
                 {6.0, 440, "--freeformat -b 24 --resample 48", 0, Sound::kTurns},
                 0,
                 Known::kExact},
        // Without an Info frame the stream is not known to be joined; the
        // walks to the targets find the free-format part's frames, below
        // the lowest fixed rate.
        SeekCase{"LayerIIIFreeFormatAfterAStreamWithoutInfoFrame",
                 48000,
                 2,
                 {3.0, 440, "-b 32 -t --resample 48", 0, Sound::kTurns},
                 0,
                 Known::kSelected,
                 "--freeformat -b 24 --resample 48",
                 true,
                 false,
                 true},
        SeekCase{"LayerIIIFreeFormatAfterAStreamWithoutInfoFrameCounted",
                 48000,
                 2,
                 {3.0, 440, "-b 32 -t --resample 48", 0, Sound::kTurns},
                 0,
                 Known::kExact,
                 "--freeformat -b 24 --resample 48",
                 false,
                 false,
                 true},
        SeekCase{"LayerIIIInfoFrameRestatedOverAJoinedPart",
                 44100,
                 2,
                 {3.0, 440, "-b 128", 0, Sound::kTurns},
                 0,
                 Known::kSelected,
                 "-b 32 --resample 44.1",
                 false,
                 true},
        SeekCase{"LayerIIIInfoFrameRestatedOverAJoinedPartCounted",
                 44100,
                 2,
                 {3.0, 440, "-b 128", 0, Sound::kTurns},
                 0,
                 Known::kExact,
                 "-b 32 --resample 44.1",
                 false,
                 true},
        // Random Layer I frames: the synthesis alone carries over frames.
        SeekCase{"LayerIRandomStereo48k", 48000, 2, {1.5, 0, nullptr, 0, Sound::kTone, nullptr, true}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A seek into a free-format part appended to a stream without an Info
// frame warms up for the part's frames, below the lowest fixed rate, that
// the walk to it met: the first seek of a fresh instance, and the seeks
// back after a whole play (whose decoded frames count as walked).
TEST_F(MpegPartsLibrary, SeeksIntoAnAppendedFreeFormatPartAreExactFirstAndAfterAWholePlay) {
    const std::vector<uint8_t> first =
        encode({3.0, 440, "-b 32 -t --resample 48", 0, Sound::kTurns}, 48000, 2);
    const std::vector<uint8_t> second =
        encode({3.0, 660, "--freeformat -b 24 --resample 48", 0, Sound::kTurns}, 48000, 2);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const std::string path = write("appended.mp3", fixtures::concat(first, second));
    const std::vector<int16_t> whole = reference_decode(path);
    const size_t frame_samples = 2 * 1152;
    ASSERT_EQ(whole.size() % frame_samples, 0u);
    const int32_t frames = static_cast<int32_t>(whole.size() / frame_samples);
    ASSERT_GT(frames, 200);
    // Two frames from `t` on.
    const auto two_frames_off = [&](int32_t h, int32_t t) {
        std::vector<int16_t> got(2 * frame_samples);
        const int32_t bytes = static_cast<int32_t>(got.size() * 2);
        int32_t n = 0;
        for (int32_t r = 1; n < bytes && r > 0; n += r)
            r = m_.ReadDataBytes(h, reinterpret_cast<uint8_t*>(got.data()) + n, bytes - n);
        EXPECT_EQ(n, bytes) << "frame " << t;
        return max_difference(got, whole, static_cast<size_t>(t) * frame_samples) > 1;
    };
    std::vector<int32_t> off_first, off_after;
    for (const int32_t t : {frames - 40, frames - 20, frames - 5}) {
        const int32_t h = create();
        ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
        ASSERT_EQ(m_.SetPosition(h, t), MPEG_OK);
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        if (two_frames_off(h, t)) off_first.push_back(t);
    }
    const int32_t h = create();
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    ASSERT_EQ(read_all(h).size(), whole.size());
    for (int32_t t = frames - 40; t < frames - 1; ++t) {
        ASSERT_EQ(m_.SetPosition(h, t), MPEG_OK);
        if (two_frames_off(h, t)) off_after.push_back(t);
    }
    EXPECT_THAT(off_first, ::testing::IsEmpty()) << "frames off by more than 1, the first seek";
    EXPECT_THAT(off_after, ::testing::IsEmpty()) << "frames off by more than 1, after a whole play";
}

// A cued seek (the position set before the open) into a long cart goes
// there without parsing every frame before it, and is as exact as a whole
// decode: past tags and padding between joined parts, which libmpg123
// passes over and the quick walk of headers stops at, and in a stream
// whose frames were counted at selection. Targets near the start, either
// side of the bytes between parts, and near the end.
TEST_F(MpegLibrary, ACuedSeekIntoALongCartIsExactPastWhatLiesBetweenItsParts) {
    const std::vector<uint8_t> part = fixtures::make_mp2_tone({}, 20.0, 440.0);
    const std::vector<uint8_t> other = fixtures::make_mp2_tone({}, 20.0, 660.0);
    ASSERT_FALSE(part.empty());
    ASSERT_FALSE(other.empty());
    std::vector<uint8_t> ape = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
    ape.resize(54, 0);
    std::vector<uint8_t> data = fixtures::concat(part, other);
    const int32_t first = 2 * fixtures::count_mpeg_frames(part);
    data = fixtures::concat(data,
                            fixtures::concat(ape, fixtures::id3v1_block("t", "a", "b", "2000", "c", 1, 2)));
    data = fixtures::concat(data, std::vector<uint8_t>(600, 0));
    data = fixtures::concat(data, fixtures::concat(part, other));
    const std::string path = write("long.mp2", data);
    const std::vector<int16_t> whole = reference_decode(path);
    const size_t frame_samples = 2 * 1152;
    ASSERT_EQ(whole.size() % frame_samples, 0u);
    const int32_t frames = static_cast<int32_t>(whole.size() / frame_samples);
    ASSERT_EQ(frames, 2 * first);
    for (const int exact : {0, 1}) {
        SCOPED_TRACE(exact ? "counted at selection" : "estimated");
        const int32_t h = create();
        ASSERT_EQ(m_.SetExactPosition(h, exact), MPEG_OK);
        ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
        if (exact) {
            ASSERT_EQ(+info(h).Frames, frames);
        }
        std::vector<int32_t> off;
        for (const int32_t t : {5, 63, 64, 65, 700, first - 3, first - 1, first, first + 1, first + 64,
                                first + 129, frames - 200, frames - 2}) {
            ASSERT_EQ(m_.CloseFile(h), MPEG_OK);
            ASSERT_EQ(m_.SetPosition(h, t), MPEG_OK);
            ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
            std::vector<int16_t> got(2 * frame_samples);
            const int32_t bytes = static_cast<int32_t>(got.size() * 2);
            int32_t n = 0;
            for (int32_t r = 1; n < bytes && r > 0; n += r)
                r = m_.ReadDataBytes(h, reinterpret_cast<uint8_t*>(got.data()) + n, bytes - n);
            EXPECT_EQ(n, bytes) << "frame " << t;
            if (max_difference(got, whole, static_cast<size_t>(t) * frame_samples) > 1) off.push_back(t);
        }
        EXPECT_THAT(off, ::testing::IsEmpty()) << "frames off by more than 1";
    }
    // The stream ends where its sample rate changes, though the rate
    // changes back after: a cued seek past the change finds its end, and
    // one before it plays to it.
    fixtures::Mp2Options at48;
    at48.rate = 48000;
    const std::vector<uint8_t> changed =
        fixtures::concat(fixtures::concat(part, fixtures::make_mp2_tone(at48, 2.0)), part);
    const int32_t ends = fixtures::count_mpeg_frames(part);
    const std::string changed_path = write("changed.mp2", changed);
    for (const int32_t t : {ends - 2, ends + 1100}) {
        SCOPED_TRACE(t);
        const int32_t h = create();
        ASSERT_EQ(m_.SetFileName(h, changed_path.c_str()), MPEG_OK);
        ASSERT_EQ(m_.SetPosition(h, t), MPEG_OK);
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        EXPECT_EQ(read_all(h).size(), t < ends ? size_t{2} * frame_samples : 0u);
        EXPECT_EQ(+info(h).Frames, ends);
    }
}

// A Layer II cart of `copies` times a `seconds` tone encode, its frames
// repeated end to end.
std::vector<uint8_t> repeated_cart(const fixtures::Mp2Options& o, double seconds, int copies,
                                   double freq = 440) {
    const std::vector<uint8_t> block = fixtures::make_mp2_tone(o, seconds, freq);
    std::vector<uint8_t> data;
    for (int k = 0; k < copies && !block.empty(); ++k) data.insert(data.end(), block.begin(), block.end());
    return data;
}

// `frames` frames from the open stream's position on, as it hands them out.
std::vector<int16_t> read_frames(const Mpeg& m, int32_t h, size_t frame_samples, size_t frames) {
    std::vector<int16_t> got(frames * frame_samples);
    const int32_t bytes = static_cast<int32_t>(got.size() * 2);
    int32_t n = 0;
    while (n < bytes) {
        const int32_t r = m.ReadDataBytes(h, reinterpret_cast<uint8_t*>(got.data()) + n, bytes - n);
        if (r <= 0) break;
        n += r;
    }
    got.resize(static_cast<size_t>(n) / 2);
    return got;
}

// The header walk of a cued seek into a long cart is kept with the file as
// it was walked: the next selection of the unchanged cart (an Outro pressed
// again, by the same instance or another) hands libmpg123 the kept index and
// walks no more, so its open reads a small part of what the first read, and
// plays from the target as a whole decode does, as does a seek while it plays.
TEST_F(MpegLibrary, ACuedSeekIntoAnUnchangedCartAgainTakesTheKeptWalk) {
    struct Case {
        const char* name;
        fixtures::Mp2Options options;
        bool another_instance;
    };
    const Case cases[] = {
        {"stereo 48 kHz at 384 kbit/s, selected again", {48000, 2, 384}, false},
        {"stereo 48 kHz at 384 kbit/s, another instance", {48000, 2, 384}, true},
        {"mono 44.1 kHz at 192 kbit/s, another instance", {44100, 1, 192}, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            write("unchanged" + std::to_string(n++) + ".mp2", repeated_cart(c.options, 20.0, 24));
        const std::vector<int16_t> whole = reference_decode(path);
        const size_t frame_samples = 1152 * static_cast<size_t>(c.options.channels);
        ASSERT_EQ(whole.size() % frame_samples, 0u);
        const int32_t frames = static_cast<int32_t>(whole.size() / frame_samples);
        ASSERT_GT(frames, 8000);
        quelmo::fixtures::FailingReads reads(path, INT_MAX, EIO);  // counts, fails none
        int32_t h = create();
        // The reads of the open, and whether two frames from the target on
        // and from a seek back while it plays are the whole decode's.
        const auto outro = [&](int32_t target, bool& exact) {
            EXPECT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
            EXPECT_EQ(+info(h).Frames, frames);
            EXPECT_EQ(m_.SetPosition(h, target), MPEG_OK);
            const int before = reads.reads();
            EXPECT_EQ(m_.OpenFile(h), MPEG_OK);
            std::vector<int16_t> got = read_frames(m_, h, frame_samples, 2);
            const int open_reads = reads.reads() - before;
            exact = got.size() == 2 * frame_samples &&
                    max_difference(got, whole, static_cast<size_t>(target) * frame_samples) <= 1;
            const int32_t back = target - 3000;
            EXPECT_EQ(m_.SetPosition(h, back), MPEG_OK);
            got = read_frames(m_, h, frame_samples, 2);
            exact = exact && got.size() == 2 * frame_samples &&
                    max_difference(got, whole, static_cast<size_t>(back) * frame_samples) <= 1;
            EXPECT_EQ(m_.CloseFile(h), MPEG_OK);
            return open_reads;
        };
        bool first_exact = false, again_exact = false;
        const int first = outro(frames - 200, first_exact);
        if (c.another_instance) h = create();
        const int again = outro(frames - 200, again_exact);
        EXPECT_TRUE(first_exact);
        EXPECT_TRUE(again_exact);
        EXPECT_LT(again * 3, first) << "reads of the first open " << first << ", of the one after " << again;
    }
}

// A kept walk is the file's as it was walked: a cart recorded again in
// place at the same size has other frames before the target, and its cued
// seek lands on the new take's frame, whether a walk of the old take reached
// past the target or short of it.
TEST_F(MpegLibrary, ACartRecordedAgainTakesNoKeptWalkOfTheOldTake) {
    fixtures::Mp2Options old_rate, new_rate;
    old_rate.kbps = 192;
    new_rate.kbps = 160;
    const std::vector<uint8_t> old_take = repeated_cart(old_rate, 20.0, 8);
    std::vector<uint8_t> new_take = repeated_cart(new_rate, 20.0, 10, 660);
    ASSERT_GT(new_take.size(), old_take.size());
    new_take.resize(old_take.size());
    const int32_t new_frames = fixtures::count_mpeg_frames(new_take);
    const std::vector<int16_t> want = reference_decode(write("new.mp2", new_take));
    const size_t frame_samples = 2304;
    const int32_t old_frames = fixtures::count_mpeg_frames(old_take);
    ASSERT_GT(old_frames, 5000);
    ASSERT_GT(new_frames, old_frames);
    for (const int32_t walked_to : {old_frames - 10, old_frames / 2}) {
        SCOPED_TRACE(walked_to);
        const std::string path = write("cart.mp2", old_take);
        const int32_t h = create();
        ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
        ASSERT_EQ(m_.SetPosition(h, walked_to), MPEG_OK);
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        ASSERT_EQ(read_frames(m_, h, frame_samples, 1).size(), frame_samples);
        ASSERT_EQ(m_.CloseFile(h), MPEG_OK);

        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, new_take.data(), new_take.size(), 0), static_cast<ssize_t>(new_take.size()));
        ::close(fd);
        std::vector<int32_t> off;
        for (const int32_t t : {old_frames - 300, walked_to - 1500, old_frames + 100}) {
            const int32_t g = create();
            ASSERT_EQ(m_.SetFileName(g, path.c_str()), MPEG_OK);
            ASSERT_EQ(m_.SetPosition(g, t), MPEG_OK);
            ASSERT_EQ(m_.OpenFile(g), MPEG_OK);
            const std::vector<int16_t> got = read_frames(m_, g, frame_samples, 2);
            if (got.size() != 2 * frame_samples ||
                max_difference(got, want, static_cast<size_t>(t) * frame_samples) > 1)
                off.push_back(t);
        }
        EXPECT_THAT(off, ::testing::IsEmpty()) << "targets off the new take";
    }
}

// A walk that a failed read cut short keeps only the frames it read: the
// stream's end is still unknown, so a cart whose sample rate changes after
// the place the reads failed plays to the change and no further once the
// reads work again, and its frames are counted, not taken from the walk.
TEST_F(MpegLibrary, AWalkThatAReadCutShortKeepsOnlyWhatItRead) {
    fixtures::Mp2Options at48;
    at48.rate = 48000;
    const std::vector<uint8_t> first = repeated_cart({}, 20.0, 10);
    const std::vector<uint8_t> data = fixtures::concat(
        fixtures::concat(first, fixtures::make_mp2_tone(at48, 2.0)), repeated_cart({}, 20.0, 2));
    const int32_t ends = fixtures::count_mpeg_frames(first);
    ASSERT_GT(ends, 7000);
    const size_t frame_samples = 2304;
    const std::vector<int16_t> whole = reference_decode(write("whole.mp2", first));
    // The reads of a healthy open with the target past the change, on a copy
    // that keeps its walk apart.
    int healthy = 0;
    {
        const std::string copy = write("copy.mp2", data);
        quelmo::fixtures::FailingReads reads(copy, INT_MAX, EIO);
        const int32_t h = create();
        ASSERT_EQ(m_.SetFileName(h, copy.c_str()), MPEG_OK);
        ASSERT_EQ(m_.SetPosition(h, ends + 300), MPEG_OK);
        const int before = reads.reads();
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        healthy = reads.reads() - before;
        ASSERT_GT(healthy, 20);
    }
    struct Case {
        const char* name;
        int32_t target;  // of the open whose reads fail
    };
    const Case cases[] = {
        {"a walk to a target past the change", ends + 300},
        {"a walk to a target before the change", ends - 100},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("share" + std::to_string(n++) + ".mp2", data);
        {
            quelmo::fixtures::FailingReads reads(path, INT_MAX, EIO);
            const int32_t h = create();
            ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
            ASSERT_EQ(m_.SetPosition(h, c.target), MPEG_OK);
            reads.failAfter(healthy / 2);
            m_.OpenFile(h);
            EXPECT_EQ(read_frames(m_, h, frame_samples, 2).size(), 0u) << "played past the failed read";
            m_.CloseFile(h);
        }
        for (const int32_t t : {ends + 300, ends - 100, ends - 2}) {
            SCOPED_TRACE(t);
            const int32_t h = create();
            ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
            ASSERT_EQ(m_.SetPosition(h, t), MPEG_OK);
            ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
            const std::vector<int16_t> got = read_frames(m_, h, frame_samples, 2);
            if (t > ends) {
                EXPECT_EQ(got.size(), 0u) << "played past the change";
                EXPECT_EQ(+info(h).Frames, ends);
            } else {
                ASSERT_EQ(got.size(), 2 * frame_samples);
                EXPECT_LE(max_difference(got, whole, static_cast<size_t>(t) * frame_samples), 1);
            }
        }
        const int32_t exact = create();
        ASSERT_EQ(m_.SetExactPosition(exact, 1), MPEG_OK);
        ASSERT_EQ(m_.SetFileName(exact, path.c_str()), MPEG_OK);
        EXPECT_EQ(+info(exact).Frames, ends);
    }
}

// One whole frame and part of the next: the whole frame is the stream.
TEST_F(MpegLibrary, ALoneFrameBeforeAPartOfTheNextCountsAndPlays) {
    fixtures::Mp2Options o;
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone(o, 0.5);
    const std::vector<int16_t> want = reference_decode(write("full.mp2", mp2));
    const size_t frame_bytes = 144 * 192000 / 44100;  // 626, no padding in twolame's first frame
    ASSERT_EQ(mp2[2] & 2, 0);
    const std::vector<uint8_t> cut(mp2.begin(), mp2.begin() + static_cast<ptrdiff_t>(frame_bytes + 100));
    const std::string path = write("lone.mp2", cut);
    for (const bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "counted at selection" : "estimated");
        const int32_t h = create();
        ASSERT_EQ(m_.SetExactPosition(h, exact ? 1 : 0), MPEG_OK);
        ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
        EXPECT_EQ(+info(h).Frames, 1);
        EXPECT_EQ(+info(h).Time, 26);
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        const std::vector<int16_t> first(want.begin(), want.begin() + 2304);
        EXPECT_EQ(read_all(h), first);
        ASSERT_EQ(m_.SetPosition(h, 1), MPEG_OK);
        EXPECT_TRUE(read_all(h).empty());
        ASSERT_EQ(m_.SetPosition(h, 0), MPEG_OK);
        EXPECT_EQ(read_all(h), first);
        EXPECT_EQ(+info(h).Frames, 1);
    }
}

// Twenty Layer I frames, then Layer II, without an Info frame (as carts are
// written): the stream is the twenty frames. Counted at selection the length
// is theirs at once; estimated from the size, it becomes theirs, announced as
// a scan's result is, as soon as a seek or the playing meets the change.
class ChangedStream : public MpegLibrary {
  protected:
    ChangedStream() {
        const std::vector<uint8_t> bytes = fixtures::silent_layer_one_frames(20);
        fixtures::Mp2Options o;
        o.rate = 48000;
        o.channels = 1;
        o.kbps = 64;
        path_ = write("changed.mp2", fixtures::concat(bytes, fixtures::make_mp2_tone(o, 2.0)));
    }
    std::string path_;
};

TEST_F(ChangedStream, CountedAtSelectionTheLengthIsWhatPlays) {
    NotifyLog log;
    const int32_t h = create(&log);
    ASSERT_EQ(m_.SetExactPosition(h, 1), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(h, path_.c_str()), MPEG_OK);
    EXPECT_EQ(+info(h).Frames, 20);
    EXPECT_EQ(+info(h).Time, 160);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    EXPECT_EQ(read_all(h).size(), 20u * 384);
    ASSERT_EQ(m_.SetPosition(h, 25), MPEG_OK);
    EXPECT_TRUE(read_all(h).empty());
    EXPECT_EQ(+info(h).Frames, 20);
    EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE));
}

TEST_F(ChangedStream, TheLengthBecomesWhatPlaysOnceTheEndIsKnown) {
    struct Way {
        const char* name;
        int32_t cue;   // set before the open, -1 none
        int32_t seek;  // set on the open stream, -1 none
        size_t plays;  // frames that play after that
    };
    const Way ways[] = {
        {"played through", -1, -1, 20},
        {"sought into the first part and played to the change", -1, 12, 8},
        {"cued past the change before the open", 25, -1, 0},
        {"sought past the change", -1, 300, 0},
        {"cued at the change before the open", 20, -1, 0},
    };
    for (const Way& w : ways) {
        SCOPED_TRACE(w.name);
        NotifyLog log;
        const int32_t h = create(&log);
        ASSERT_EQ(m_.SetFileName(h, path_.c_str()), MPEG_OK);
        ASSERT_GT(+info(h).Frames, 20);  // estimated from the size
        if (w.cue >= 0) {
            ASSERT_EQ(m_.SetPosition(h, w.cue), MPEG_OK);
        }
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        if (w.seek >= 0) {
            ASSERT_EQ(m_.SetPosition(h, w.seek), MPEG_OK);
        }
        EXPECT_EQ(read_all(h).size(), w.plays * 384);
        EXPECT_EQ(m_.GetDone(h), 1);
        EXPECT_EQ(+info(h).Frames, 20);
        EXPECT_EQ(+info(h).Time, 160);
        EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE, MPEG_NOTIFY_SCAN));
        // Once known, it stays; the stream plays the same again.
        ASSERT_EQ(m_.ResetFile(h), MPEG_OK);
        EXPECT_EQ(read_all(h).size(), 20u * 384);
        EXPECT_EQ(log.values.size(), 2u);
    }
}

// Bytes after the stretch an Info frame states make the library count the
// frames only where another part starts there. The first part's Info frame
// is made to state 50 frames more than it holds, so a count shows.
// The part: a lame stream of 128 kbit/s, or of free format (whose frames no
// header sizes, and whose Info frame is looked past all the same).
class JoinedAfterTheStatedEnd : public MpegLibrary, public ::testing::WithParamInterface<const char*> {};

TEST_P(JoinedAfterTheStatedEnd, OnlyAJoinedPartHasTheFramesCounted) {
    ASSERT_TRUE(mm::fixtures::require_tool("lame", "lame"));
    const std::vector<int16_t> pcm = fixtures::tone_pcm(44100, 2, 1.0, 440, 0.5);
    const std::string raw = write("tone.raw", pcm_bytes(pcm)), mp3 = dir_.file("tone.mp3");
    ASSERT_TRUE(mm::fixtures::run_command("lame --quiet -r -s 44.1 --bitwidth 16 --signed --little-endian " +
                                          std::string(GetParam()) + " '" + raw + "' '" + mp3 + "'"));
    std::vector<uint8_t> part = mm::fixtures::read_file(mp3);
    const int64_t stated = info_frame_bytes(part);
    ASSERT_EQ(stated, static_cast<int64_t>(part.size()));
    // The frame count field follows the flags; lame's counts the frames
    // after the Info frame, which is no audio.
    size_t at = 0;
    while (std::memcmp(&part[at], "Info", 4) != 0 && std::memcmp(&part[at], "Xing", 4) != 0) ++at;
    ASSERT_TRUE(part[at + 7] & 1);
    const int real =
        int(part[at + 8]) << 24 | int(part[at + 9]) << 16 | int(part[at + 10]) << 8 | part[at + 11];
    ASSERT_GT(real, 30);
    const uint32_t claimed = static_cast<uint32_t>(real + 50);
    for (int k = 0; k < 4; ++k) part[at + 8 + k] = static_cast<uint8_t>(claimed >> (24 - 8 * k));

    std::vector<uint8_t> ape = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
    ape.resize(54, 0);
    std::vector<uint8_t> lyrics = {'L', 'Y', 'R', 'I', 'C', 'S', 'B', 'E', 'G', 'I', 'N'};
    for (const char ch : std::string("IND00002110LYRICS200")) lyrics.push_back(static_cast<uint8_t>(ch));
    const std::vector<uint8_t> id3v1 = fixtures::id3v1_block("t", "a", "b", "2000", "c", 1, 2);
    // An APE tag with a header, 10,000 bytes of items and a footer.
    std::vector<uint8_t> long_ape;
    for (const bool header : {true, false}) {
        std::vector<uint8_t> b = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0};
        const uint32_t size = 10000 + 32;
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(size >> (8 * k)));
        b.insert(b.end(), {1, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(header ? 0xA0 : 0x80)});
        b.resize(32, 0);
        long_ape = fixtures::concat(long_ape, b);
        if (header) long_ape.insert(long_ape.end(), 10000, 'T');
    }
    std::vector<uint8_t> three_headers;
    for (int i = 0; i < 3; ++i) {
        three_headers.insert(three_headers.end(), {0xFF, 0xFB, 0x00, 0x00});
        three_headers.resize(three_headers.size() + 196, 0);
    }
    three_headers.resize(three_headers.size() + 1000, 'x');
    std::vector<uint8_t> four_byte_headers;
    for (int i = 0; i < 1050; ++i)
        four_byte_headers.insert(four_byte_headers.end(), {0xFF, 0xFB, 0x00, 0x00});
    struct Case {
        const char* name;
        std::vector<uint8_t> after;
        int32_t frames;
    };
    const Case cases[] = {
        {"nothing", {}, static_cast<int32_t>(claimed)},
        {"an APE tag", ape, static_cast<int32_t>(claimed)},
        {"a Lyrics3 tag and ID3v1", fixtures::concat(lyrics, id3v1), static_cast<int32_t>(claimed)},
        {"padding", std::vector<uint8_t>(3000, 0), static_cast<int32_t>(claimed)},
        // The second part's Info frame decodes as a silent frame.
        {"another part", part, 2 * real + 1},
        {"another part and an APE tag", fixtures::concat(part, ape), 2 * real + 1},
        // What ends one part and starts the next is looked past.
        {"an APE tag and another part", fixtures::concat(ape, part), 2 * real + 1},
        {"Lyrics3, ID3v1 and another part", fixtures::concat(fixtures::concat(lyrics, id3v1), part),
         2 * real + 1},
        // (libmpg123 looks for the next frame within 1024 bytes, in a whole decode too)
        {"padding and another part", fixtures::concat(std::vector<uint8_t>(600, 0), part), 2 * real + 1},
        // A skip past more than the bytes the look reads at once.
        {"a 10 KB APE tag and another part", fixtures::concat(long_ape, part), 2 * real + 1},
        // Free-format headers of the stream's layer and rate, closer than
        // the side information of a frame: no part, however many.
        {"FF FB 00 00 1,050 times", four_byte_headers, static_cast<int32_t>(claimed)},
        // Nor are three such headers a frame apart, then text: a part holds
        // more frames than a few headers that happen to match.
        {"three free-format headers 200 bytes apart", three_headers, static_cast<int32_t>(claimed)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write("tagged.mp3", fixtures::concat(part, c.after));
        const int32_t h = create();
        ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
        EXPECT_EQ(+info(h).Frames, c.frames);
    }

    // Past 2^31 bytes: the part, then zeros (a hole) to 2.5 GB, as a decode
    // meets them; and the part again at the very end, which no decode
    // reaches past the zeros.
    if (std::string(GetParam()) != "-b 128") return;
    for (const bool part_at_the_end : {false, true}) {
        SCOPED_TRACE(part_at_the_end ? "zeros to 2.5 GB, then another part" : "zeros to 2.5 GB");
        const std::string path = dir_.file("sparse.mp3");
        const uint64_t size = 2500ull << 20;
        std::vector<quelmo::fixtures::FilePiece> pieces;
        if (part_at_the_end) pieces.push_back({size - part.size(), part});
        quelmo::fixtures::write_sparse_file(path, part, size, pieces);
        NotifyLog log;
        const int32_t h = create(&log);
        ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
        EXPECT_EQ(+info(h).Frames, static_cast<int32_t>(claimed));
        // The open finds the file as it was selected: the same length, and
        // no change announced after the selection's own.
        const std::vector<int32_t> selected = log.values;
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        EXPECT_EQ(+info(h).Frames, static_cast<int32_t>(claimed));
        EXPECT_EQ(log.values, selected);
    }
}

// lame writes the Info frame of a CRC stream where it writes it without.
INSTANTIATE_TEST_SUITE_P(
    Parts, JoinedAfterTheStatedEnd, ::testing::Values("-b 128", "--freeformat -b 400", "-b 128 -p"),
    [](const auto& info) {
        return std::string(info.index == 0 ? "Cbr128" : info.index == 1 ? "FreeFormat400" : "Cbr128Crc");
    });

// A free-format part of a few frames joined after a stream, then a tag: the
// tag ends the part as the region's end would, and the part is counted at
// the selection, as it plays. Beside it, the same part at the region's end.
TEST_F(MpegPartsLibrary, AShortFreeFormatPartBeforeATagIsJoined) {
    ASSERT_TRUE(mm::fixtures::require_tool("mpg123", "mpg123"));
    // An APE tag longer than two frames of the part (a picture in it, say),
    // with a header, 4,000 bytes of items and a footer.
    std::vector<uint8_t> ape;
    for (const bool header : {true, false}) {
        std::vector<uint8_t> b = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X', 0xD0, 0x07, 0, 0};
        const uint32_t size = 4000 + 32;
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(size >> (8 * k)));
        b.insert(b.end(), {1, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(header ? 0xA0 : 0x80)});
        b.resize(32, 0);
        ape = fixtures::concat(ape, b);
        if (header) ape.insert(ape.end(), 4000, 'T');
    }
    const std::vector<uint8_t> id3v1 = fixtures::id3v1_block("t", "a", "b", "2000", "c", 1, 2);
    for (const int rate : {44100, 22050}) {
        SCOPED_TRACE(rate);
        const char* const first_options = rate == 44100 ? "-b 128" : "-b 64 --resample 22.05";
        const char* const free_options =
            rate == 44100 ? "--freeformat -b 400" : "--freeformat -b 200 --resample 22.05";
        const std::vector<uint8_t> first = encode({1.0, 440, first_options}, rate, 2);
        const std::vector<uint8_t> free = encode({1.0, 660, free_options}, rate, 2);
        ASSERT_FALSE(first.empty());
        ASSERT_GT(free.size(), 4000u);
        // The part's first three frames: up to the fourth header of its stream.
        std::vector<size_t> heads = {0};
        for (size_t i = 200; heads.size() < 4 && i + 4 <= free.size(); ++i)
            if (i >= heads.back() + 200 && free[i] == 0xFF && free[i + 1] == free[1] &&
                (free[i + 2] & 0xFD) == (free[2] & 0xFD) && (free[i + 3] >> 6) == (free[3] >> 6))
                heads.push_back(i);
        ASSERT_EQ(heads.size(), 4u);
        const std::vector<uint8_t> three(free.begin(), free.begin() + static_cast<ptrdiff_t>(heads[3]));
        struct Case {
            const char* name;
            std::vector<uint8_t> after;
        };
        const Case cases[] = {
            {"an APE tag", ape},
            {"an ID3v1 block, then an APE tag", fixtures::concat(id3v1, ape)},
            {"an APE tag, then an ID3v1 block", fixtures::concat(ape, id3v1)},
            {"nothing", {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string path =
                write("joined.mp3", fixtures::concat(fixtures::concat(first, three), c.after));
            const std::vector<uint8_t> decoded = mm::fixtures::mpg123_decode_s16(path);
            const size_t frame_bytes = rate == 44100 ? 4608 : 2304;
            ASSERT_EQ(decoded.size() % frame_bytes, 0u);
            const int32_t frames = static_cast<int32_t>(decoded.size() / frame_bytes);
            ASSERT_EQ(frames, fixtures::count_mpeg_frames(first) - 1 + 3) << "the Info frame is no audio";
            const int32_t h = create();
            ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
            EXPECT_EQ(+info(h).Frames, frames);
            ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
            EXPECT_EQ(read_all(h).size(), decoded.size() / 2);
        }
    }
}

// A keystream XOR: the same call encrypts and decrypts, and the key and the
// place in the unit both count, so a wrong key or wrong units show.
void xor_units(void* buffer, int32_t length, int32_t value) {
    auto* p = static_cast<uint8_t*>(buffer);
    for (int32_t i = 0; i < length; ++i) p[i] ^= static_cast<uint8_t>(value * 7 + i * 131 + (i >> 8));
}

struct ProgressLog {
    static inline std::vector<std::pair<int32_t, uint32_t>> calls;
    static void proc(int32_t percent, uint32_t user) { calls.emplace_back(percent, user); }
};

std::vector<uint8_t> read_bytes(const std::string& path) {
    return mm::fixtures::read_file(path);
}

TEST_F(MpegLibrary, EncryptedCopiesReadLikeThePlainFileThroughTheDecryptRoutine) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 1.0);
    const std::vector<uint8_t> tag = fixtures::id3v1_block("Title", "Artist", "Album", "2001", "c", 3, 7);
    const std::vector<uint8_t> plain_bytes =
        fixtures::concat(fixtures::concat(frame_header_block(), mp2), tag);
    const std::string plain = write("plain.daf", plain_bytes);
    constexpr int32_t kKey = 0x5A17;
    for (uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
        SCOPED_TRACE(mode == 0 ? "all" : "frames");
        const std::string secret = dir_.file(mode == 0 ? "all.daf" : "frames.daf");
        const int32_t a = create();
        m_.SetDecryptMode(a, mode);
        ASSERT_EQ(m_.SetFileOffset(a, 256, 0), MPEG_OK);
        ASSERT_EQ(m_.SetFileName(a, plain.c_str()), MPEG_OK);
        ProgressLog::calls.clear();
        ASSERT_EQ(m_.EncryptFile(a, secret.c_str(), kKey, &xor_units, &ProgressLog::proc), MPEG_OK);
        ASSERT_GE(ProgressLog::calls.size(), 2u);
        EXPECT_EQ(ProgressLog::calls.front(), std::make_pair(0, uint32_t(kKey)));
        EXPECT_EQ(ProgressLog::calls.back(), std::make_pair(100, uint32_t(kKey)));

        // Only the audio changed: the cart header and the tag are as they were.
        const std::vector<uint8_t> enc = read_bytes(secret);
        ASSERT_EQ(enc.size(), plain_bytes.size());
        EXPECT_TRUE(std::equal(enc.begin(), enc.begin() + 256, plain_bytes.begin()));
        EXPECT_TRUE(std::equal(enc.end() - 128, enc.end(), plain_bytes.end() - 128));
        const std::vector<uint8_t> audio(enc.begin() + 256, enc.end() - 128);
        EXPECT_NE(audio, mp2);
        // Frames mode keeps every frame header, so the frames still count.
        EXPECT_EQ(fixtures::count_mpeg_frames(audio) == fixtures::count_mpeg_frames(mp2), mode == 1);

        const int32_t b = create();
        m_.SetDecryptCallback(b, &xor_units, kKey);
        m_.SetDecryptMode(b, mode);
        ASSERT_EQ(m_.SetFileOffset(b, 256, 0), MPEG_OK);
        ASSERT_EQ(m_.SetFileName(b, secret.c_str()), MPEG_OK);
        EXPECT_EQ(+info(b).Frames, +info(a).Frames);
        uint8_t block[128];
        ASSERT_EQ(m_.ReadID3Tag(b, block), 1);
        EXPECT_EQ(std::vector<uint8_t>(block, block + 128), tag);
        ASSERT_EQ(m_.OpenFile(a), MPEG_OK);
        ASSERT_EQ(m_.OpenFile(b), MPEG_OK);
        const std::vector<int16_t> want = read_all(a);
        EXPECT_EQ(read_all(b, 1000), want);
        // Positioned reads decrypt the units they land in.
        ASSERT_EQ(m_.SetPosition(a, 17), MPEG_OK);
        ASSERT_EQ(m_.SetPosition(b, 17), MPEG_OK);
        EXPECT_EQ(read_all(b), read_all(a));
        EXPECT_EQ(m_.ScanFile(b, 0, 0, nullptr), MPEG_OK);
        EXPECT_EQ(+info(b).Frames, +info(a).Frames);

        // A wrong key does not give the plain audio back.
        const int32_t c = create();
        m_.SetDecryptCallback(c, &xor_units, kKey + 1);
        m_.SetDecryptMode(c, mode);
        ASSERT_EQ(m_.SetFileOffset(c, 256, 0), MPEG_OK);
        if (m_.SetFileName(c, secret.c_str()) == MPEG_OK && m_.OpenFile(c) == MPEG_OK) {
            EXPECT_NE(read_all(c), want);
        }
    }
}

TEST_F(MpegLibrary, EncryptionRefusesWhatItCannotDo) {
    const std::string plain = write("plain.mp2", fixtures::make_mp2_tone({}, 0.3));
    const int32_t h = create();
    EXPECT_EQ(m_.EncryptFile(h, dir_.file("x").c_str(), 1, &xor_units, nullptr), MPEG_ERR_NO_FILE);
    ASSERT_EQ(m_.SetFileName(h, plain.c_str()), MPEG_OK);
    EXPECT_EQ(m_.EncryptFile(h, dir_.file("x").c_str(), 1, nullptr, nullptr), MPEG_ERR_ARGUMENT);
    EXPECT_EQ(m_.EncryptFile(h, "", 1, &xor_units, nullptr), MPEG_ERR_ARGUMENT);
    EXPECT_EQ(m_.EncryptFile(h, nullptr, 1, &xor_units, nullptr), MPEG_ERR_ARGUMENT);
    EXPECT_EQ(m_.EncryptFile(h, plain.c_str(), 1, &xor_units, nullptr), MPEG_ERR_ARGUMENT);
    EXPECT_EQ(read_bytes(plain), fixtures::make_mp2_tone({}, 0.3)) << "the source is untouched";
    EXPECT_EQ(m_.EncryptFile(h, dir_.file("no/such/folder/x").c_str(), 1, &xor_units, nullptr),
              MPEG_ERR_WRITE);
    // A failed copy leaves nothing behind, and never half a file in place.
    const std::string dest = write("dest.mp2", {1, 2, 3});
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0500), 0);
    const int32_t rc = m_.EncryptFile(h, dest.c_str(), 1, &xor_units, nullptr);
    ::chmod(dir_.path().c_str(), 0700);
    if (::geteuid() != 0) {
        EXPECT_EQ(rc, MPEG_ERR_WRITE);
    }
    if (rc != MPEG_OK) {
        EXPECT_EQ(read_bytes(dest), std::vector<uint8_t>({1, 2, 3}));
    }
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);
    // Frames mode needs frames: a file of one stray header has none whole.
    const std::string stray = write("stray.mp2", {0xFF, 0xFD, 0x90, 0x00, 0x11, 0x22});
    const int32_t f = create();
    m_.SetDecryptMode(f, 1);
    if (m_.SetFileName(f, stray.c_str()) == MPEG_OK) {
        EXPECT_EQ(m_.EncryptFile(f, dir_.file("y").c_str(), 1, &xor_units, nullptr), MPEG_ERR_NOT_MPEG);
    }
}

// A count kept from the selection (or for the next instance) is the file's
// only while the file is the one counted: a cart recorded again in place, at
// the same size, while it sits loaded has the frames of the new take.
TEST_F(MpegLibrary, AKeptCountIsCheckedAgainstTheFileAtTheOpen) {
    const std::vector<uint8_t> first = fixtures::make_mp2_tone({}, 2.0);
    std::vector<uint8_t> again = fixtures::make_mp2_tone({}, 1.0, 660);
    const int32_t frames = fixtures::count_mpeg_frames(again);
    ASSERT_LT(frames, fixtures::count_mpeg_frames(first));
    again.resize(first.size(), 0);
    const std::string path = write("cart.mp2", first);
    NotifyLog log;
    const int32_t h = create(&log);
    ASSERT_EQ(m_.SetExactPosition(h, 1), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    ASSERT_EQ(+info(h).Frames, fixtures::count_mpeg_frames(first));

    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, again.data(), again.size(), 0), static_cast<ssize_t>(again.size()));
    ::close(fd);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    EXPECT_EQ(+info(h).Frames, frames);
    EXPECT_EQ(read_all(h).size(), static_cast<size_t>(frames) * 2304);
    EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE, MPEG_NOTIFY_FILE));
    const int32_t next = create();
    ASSERT_EQ(m_.SetExactPosition(next, 1), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(next, path.c_str()), MPEG_OK);
    EXPECT_EQ(+info(next).Frames, frames);
}

// However the length was found (an Info frame's, or counted with exact
// positions), a cart recorded again in place after its selection, a longer
// take or one at another rate, opens with the new take's length and format,
// announced as a change, and plays as a whole decode of the new take.
TEST_F(MpegPartsLibrary, ALengthFoundAnyWayIsCheckedAgainstTheFileAtTheOpen) {
    struct Case {
        const char* name;
        bool exact;
        int rate;  // of the new take
    };
    const Case cases[] = {
        {"stated by the Info frame, a longer take", false, 44100},
        {"stated by the Info frame, a take at 48 kHz", false, 48000},
        {"counted, a take at 48 kHz", true, 48000},
    };
    const std::vector<uint8_t> first = encode({1.0, 440, "-b 128"}, 44100, 2);
    ASSERT_FALSE(first.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> again =
            encode({2.0, 660, c.rate == 48000 ? "-b 128 --resample 48" : "-b 128"}, c.rate, 2);
        ASSERT_FALSE(again.empty());
        const std::vector<int16_t> want = reference_decode(write("again.mp3", again));
        ASSERT_EQ(want.size() % 2304, 0u);
        const int32_t frames = static_cast<int32_t>(want.size() / 2304);
        const std::string path = write("cart.mp3", first);
        NotifyLog log;
        const int32_t h = create(&log);
        ASSERT_EQ(m_.SetExactPosition(h, c.exact ? 1 : 0), MPEG_OK);
        ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
        ASSERT_LT(+info(h).Frames, frames);
        ASSERT_EQ(+info(h).SampleRate, 44100);

        ASSERT_TRUE(fixtures::write_file(path, again));  // in place: the same file, truncated
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        EXPECT_EQ(+info(h).Frames, frames);
        EXPECT_EQ(+info(h).SampleRate, c.rate);
        EXPECT_EQ(read_all(h), want);
        EXPECT_EQ(+info(h).Frames, frames);
        EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE, MPEG_NOTIFY_FILE));
    }
}

// The decrypt routine, which reads of the file pass through, turns every
// descriptor of the file into one of a folder after a number of units: the
// reads after fail as on a network share that went away.
struct FailingShare {
    static inline std::string path;
    static inline int units_left = -1;  // -1: never
    static void proc(void* buffer, int32_t length, int32_t value) {
        xor_units(buffer, length, value);
        if (units_left < 0 || units_left-- > 0) return;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(e.path(), ec) != path || ec) continue;
            const int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::dup2(folder, std::stoi(e.path().filename().string()));
            ::close(folder);
        }
    }
};

// A walk that failing reads cut short counts what it read, which is no
// length: neither for the next instance nor for the open stream.
TEST_F(MpegLibrary, AWalkThatAReadErrorCutShortGivesNoLength) {
    const std::string plain = write("plain.mp2", fixtures::make_mp2_tone({}, 3.0));
    const std::string secret = dir_.file("secret.mp2");
    const int32_t e = create();
    ASSERT_EQ(m_.SetFileName(e, plain.c_str()), MPEG_OK);
    const int32_t frames = info(e).Frames;
    ASSERT_EQ(m_.EncryptFile(e, secret.c_str(), 9, &xor_units, nullptr), MPEG_OK);
    FailingShare::path = secret;
    for (const int units : {8, -1}) {
        SCOPED_TRACE(units < 0 ? "counted with reads that work" : "counted with reads that fail part way");
        FailingShare::units_left = units;
        const int32_t h = create();
        m_.SetDecryptCallback(h, &FailingShare::proc, 9);
        ASSERT_EQ(m_.SetExactPosition(h, 1), MPEG_OK);
        ASSERT_EQ(m_.SetFileName(h, secret.c_str()), MPEG_OK);
        if (units < 0) {
            EXPECT_EQ(+info(h).Frames, frames);
            ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
            EXPECT_EQ(read_all(h).size(), static_cast<size_t>(frames) * 2304);
        }
    }
    // A seek far into the open stream walks to its target, and the reads
    // fail on the way: the length stays, and no new one is announced.
    FailingShare::units_left = -1;
    NotifyLog log;
    const int32_t h = create(&log);
    m_.SetDecryptCallback(h, &FailingShare::proc, 9);
    ASSERT_EQ(m_.SetFileName(h, secret.c_str()), MPEG_OK);
    ASSERT_EQ(+info(h).Frames, frames);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    FailingShare::units_left = 3;
    EXPECT_EQ(m_.SetPosition(h, frames - 5), MPEG_OK);
    EXPECT_EQ(+info(h).Frames, frames);
    EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE));
    // Nor does a play that the reads end early.
    NotifyLog played;
    const int32_t p = create(&played);
    m_.SetDecryptCallback(p, &FailingShare::proc, 9);
    FailingShare::units_left = -1;
    ASSERT_EQ(m_.SetFileName(p, secret.c_str()), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(p), MPEG_OK);
    FailingShare::units_left = 3;
    EXPECT_LT(read_all(p).size(), static_cast<size_t>(frames) * 2304);
    EXPECT_EQ(+info(p).Frames, frames);
    EXPECT_THAT(played.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE));
    FailingShare::units_left = -1;
}

// Runs `act` on a thread of its own on which every pread of a file from
// byte `from` on fails with EIO, as reads from a share that went away do: a
// system call filter that holds for that thread alone and ends with it. The
// decoder reads plain files with pread and nothing else. False where the
// filter cannot be set (another machine type, or no seccomp).
template <class Act>
bool with_reads_failing_from(int64_t from, Act act) {
#if defined(__x86_64__)
    constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    constexpr uint32_t kArch = 0;
#endif
    if (kArch == 0) return false;
    const uint32_t low = static_cast<uint32_t>(static_cast<uint64_t>(from));
    const uint32_t high = static_cast<uint32_t>(static_cast<uint64_t>(from) >> 32);
    // The offset is pread's fourth argument, read as two 32-bit words (the
    // low one first, on these little-endian machines).
    const uint32_t offset = offsetof(seccomp_data, args) + 3 * sizeof(uint64_t);
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, 8),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pread64, 0, 6),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset + 4),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, high, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, low, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    bool set = false;
    std::thread t([&] {
        const sock_fprog prog{static_cast<unsigned short>(std::size(program)), program};
        set = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
              syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) == 0;
        if (set) act();
    });
    t.join();
    return set;
}

// The file offsets of the frames of Layer II data written from byte 0.
std::vector<int64_t> frame_offsets(const std::vector<uint8_t>& mp2) {
    std::vector<int64_t> at;
    for (size_t i = 0; i + 4 <= mp2.size();) {
        const int64_t n = codecs::mpeg::frame_bytes(&mp2[i]);
        if (n <= 0) break;
        at.push_back(static_cast<int64_t>(i));
        i += static_cast<size_t>(n);
    }
    return at;
}

// A play whose reads fail part way stops early, and that is all it does: a
// failed read is no end of the stream, whether it was of a frame's header
// (libmpg123 then answers as at the end of the bytes) or of its body. The
// length stays, nothing is announced, a seek to where it stopped plays the
// rest, and so does the next open. Beside it, the same play with no read
// failing, which tells the length it meets at the end where the selection
// could only estimate it.
TEST_F(MpegPartsLibrary, AReadThatFailsDuringAPlayEndsNoCount) {
    ASSERT_TRUE(with_reads_failing_from(INT64_MAX, [] {})) << "no system call filter on this machine";
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 8.0);
    // A variable rate without an Info frame: only its end tells its length.
    const std::vector<uint8_t> vbr = encode({3.0, 440, "-V 4 -t", 0, Sound::kTurns}, 44100, 2);
    ASSERT_FALSE(vbr.empty());
    const std::vector<int64_t> at = frame_offsets(mp2), vat = frame_offsets(vbr);
    ASSERT_GT(at.size(), 300u);
    ASSERT_GT(vat.size(), 100u);
    struct Case {
        const char* name;
        const std::vector<uint8_t>* bytes;
        int64_t fail_from;  // INT64_MAX: no read fails
    };
    const Case cases[] = {
        {"the header of frame 40", &mp2, at[40]},
        {"the body of frame 40", &mp2, at[40] + 4},
        {"the middle of frame 40", &mp2, at[40] + 300},
        {"the header of frame 41", &mp2, at[41]},
        {"the body of frame 41", &mp2, at[41] + 4},
        {"the header of frame 42", &mp2, at[42]},
        {"the last bytes of frame 43", &mp2, at[44] - 2},
        {"VBR, the header of frame 50", &vbr, vat[50]},
        {"VBR, the body of its last frame", &vbr, vat.back() + 4},
        {"nothing, Layer II", &mp2, INT64_MAX},
        {"nothing, VBR", &vbr, INT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("reads fail from ") + c.name);
        const std::string path = write("share.mp2", *c.bytes);
        const std::vector<uint8_t> decoded = mm::fixtures::mpg123_decode_s16(path);
        ASSERT_EQ(decoded.size() % 4608, 0u);
        const int32_t frames = static_cast<int32_t>(decoded.size() / 4608);
        const size_t whole = static_cast<size_t>(frames) * 2304;
        NotifyLog log;
        const int32_t h = create(&log);
        ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
        const int32_t selected = info(h).Frames;
        const bool estimated = selected != frames;
        ASSERT_EQ(estimated, c.bytes == &vbr);
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        size_t played = 0;
        int32_t stopped = 0;
        ASSERT_TRUE(with_reads_failing_from(c.fail_from, [&] {
            played = read_all(h).size();
            stopped = m_.GetPosition(h);
        }));
        if (c.fail_from == INT64_MAX) {
            EXPECT_EQ(played, whole);
            EXPECT_EQ(+info(h).Frames, frames);
            if (estimated) {
                EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE, MPEG_NOTIFY_SCAN));
            } else {
                EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE));
            }
            continue;
        }
        ASSERT_LT(played, whole);
        EXPECT_EQ(+info(h).Frames, selected);
        EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE));
        // The reads work again: a seek to where the play stopped plays the
        // rest, which then tells the length at its end.
        ASSERT_EQ(m_.SetPosition(h, stopped), MPEG_OK);
        EXPECT_EQ(read_all(h).size(), whole - static_cast<size_t>(stopped) * 2304);
        EXPECT_EQ(+info(h).Frames, frames);
        // And a fresh open plays it all.
        ASSERT_EQ(m_.CloseFile(h), MPEG_OK);
        ASSERT_EQ(m_.SetPosition(h, 0), MPEG_OK);
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        EXPECT_EQ(read_all(h).size(), whole);
        EXPECT_EQ(+info(h).Frames, frames);
    }
    // The same failed play, then a close and a fresh open: the length is
    // still the selection's.
    const std::string path = write("share.mp2", mp2);
    const int32_t h = create();
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    const int32_t frames = info(h).Frames;
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    ASSERT_TRUE(
        with_reads_failing_from(at[40], [&] { EXPECT_LT(read_all(h).size(), frames * size_t{2304}); }));
    ASSERT_EQ(m_.CloseFile(h), MPEG_OK);
    ASSERT_EQ(m_.SetPosition(h, 0), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    EXPECT_EQ(+info(h).Frames, frames);
    ASSERT_EQ(m_.SetPosition(h, frames - 10), MPEG_OK);
    EXPECT_EQ(read_all(h).size(), size_t{10} * 2304);
}

// A cart that cannot be opened or read for a moment (moved away and back,
// or copied over itself onto a share whose reads then fail) keeps its
// selection: the open says the file cannot be opened, and the next one plays
// it from the frame cued. Only a file that opened, and changed, is selected
// afresh: one that holds no MPEG audio any more empties the instance.
TEST_F(MpegLibrary, AFileThatCannotBeOpenedOrReadForAMomentKeepsItsSelection) {
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 1.0);
    const int32_t frames = fixtures::count_mpeg_frames(mp2);
    // An ID3v2 tag longer than a decrypted unit: the first frame lies past
    // the first unit, which the share still reads.
    std::vector<uint8_t> tagged = {'I', 'D', '3', 4, 0, 0, 0, 0, 0x27, 0x0E};  // 5,006 bytes after these
    tagged.resize(10 + 5006, 0);
    tagged = fixtures::concat(tagged, mp2);
    for (size_t at = 0; at < tagged.size(); at += 4096)
        xor_units(tagged.data() + at, static_cast<int32_t>(std::min<size_t>(4096, tagged.size() - at)), 9);
    enum class Gone { kMovedAway, kUnreadable, kChangedAndUnreadable, kNoMpegAnyMore };
    struct Case {
        const char* name;
        Gone gone;
        bool exact;
    };
    const Case cases[] = {
        {"moved away, length estimated", Gone::kMovedAway, false},
        {"moved away, length counted", Gone::kMovedAway, true},
        {"reads fail, length counted", Gone::kUnreadable, true},
        {"copied over itself, reads fail, length counted", Gone::kChangedAndUnreadable, true},
        {"written again as text", Gone::kNoMpegAnyMore, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool share = c.gone == Gone::kUnreadable || c.gone == Gone::kChangedAndUnreadable;
        const std::string path = write("cart.mp2", share ? tagged : mp2);
        FailingShare::path = path;
        FailingShare::units_left = -1;
        NotifyLog log;
        const int32_t h = create(&log);
        if (share) m_.SetDecryptCallback(h, &FailingShare::proc, 9);
        ASSERT_EQ(m_.SetExactPosition(h, c.exact ? 1 : 0), MPEG_OK);
        ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
        const TMpegFileInfo selected = info(h);
        ASSERT_EQ(+selected.Frames, frames);
        ASSERT_EQ(m_.SetPosition(h, 5), MPEG_OK);

        const std::string away = path + ".away";
        switch (c.gone) {
            case Gone::kMovedAway:
                ASSERT_EQ(std::rename(path.c_str(), away.c_str()), 0);
                break;
            case Gone::kChangedAndUnreadable: {
                const timespec later[2] = {{std::time(nullptr) + 10, 0}, {std::time(nullptr) + 10, 0}};
                ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
                FailingShare::units_left = 0;  // reads fail after the first unit of the next open
                break;
            }
            case Gone::kUnreadable:
                FailingShare::units_left = 0;
                break;
            case Gone::kNoMpegAnyMore:
                ASSERT_TRUE(fixtures::write_file(path, std::vector<uint8_t>(4000, 'a')));
                break;
        }
        if (c.gone == Gone::kNoMpegAnyMore) {
            EXPECT_EQ(m_.OpenFile(h), MPEG_ERR_NOT_MPEG);
            EXPECT_EQ(m_.GetEmpty(h), 1);
            EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE, MPEG_NOTIFY_FILE));
            continue;
        }
        EXPECT_EQ(m_.OpenFile(h), MPEG_ERR_OPEN);
        EXPECT_EQ(m_.GetEmpty(h), 0);
        const TMpegFileInfo kept = info(h);
        EXPECT_EQ(std::memcmp(&kept, &selected, sizeof kept), 0);
        EXPECT_EQ(m_.GetPosition(h), 5);

        if (c.gone == Gone::kMovedAway) {
            ASSERT_EQ(std::rename(away.c_str(), path.c_str()), 0);
        }
        ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
        EXPECT_EQ(read_all(h).size(), static_cast<size_t>(frames - 5) * 2304);
        EXPECT_EQ(+info(h).Frames, frames);
        EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE));
    }
    FailingShare::units_left = -1;
}

// A length that only the stream's end tells (a part behind more tags than
// the look for joined parts passes, a variable rate without an Info frame to
// state its frames, a last frame cut short, bytes after the last frame that
// are no frame and that the estimate from the size counts) becomes what
// plays, the mpg123 program's whole decode, once a play meets that end,
// whatever libmpg123 answered there, and is announced as a scan's result
// is, as a seek past the end does. A length right from the start stays, and
// is announced no more.
TEST_F(MpegPartsLibrary, ALengthThatAPlayMeetsAtTheEndIsTakenAndTold) {
    ASSERT_TRUE(mm::fixtures::require_tool("mpg123", "mpg123"));
    const std::vector<uint8_t> cbr = encode({1.0, 440, "-b 128"}, 44100, 2);
    ASSERT_FALSE(cbr.empty());
    std::vector<uint8_t> headers;
    for (int i = 0; i < 17; ++i) headers = fixtures::concat(headers, {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0});
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone({}, 1.0);
    std::vector<uint8_t> cut = mp2;
    cut.resize(mp2.size() - 300);  // within the last frame of 626 or 627 bytes
    const std::vector<uint8_t> vbr = encode({1.0, 440, "-V 4 -t", 0, Sound::kTurns}, 44100, 2);
    const std::vector<uint8_t> cbr_bare = encode({1.0, 440, "-b 128 -t"}, 44100, 2);
    std::vector<uint8_t> noise(10240);
    std::mt19937 rng(7);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    const auto zeros = [](size_t n) { return std::vector<uint8_t>(n, 0); };
    const std::vector<uint8_t> as(2000, 'A');
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool told;
        uint64_t zeros_to = 0;  // a hole after the bytes up to this size
    };
    const Case cases[] = {
        {"a part behind 17 empty ID3v2 headers", fixtures::concat(fixtures::concat(cbr, headers), cbr), true},
        {"VBR without an Info frame", vbr, true},
        {"Layer II, its last frame cut short", cut, true},
        // More bytes that are no frame after the last one than libmpg123
        // passes over.
        {"VBR without an Info frame, 1,100 zero bytes", fixtures::concat(vbr, zeros(1100)), true},
        {"VBR without an Info frame, 2,000 zero bytes", fixtures::concat(vbr, zeros(2000)), true},
        {"VBR without an Info frame, 65,536 zero bytes", fixtures::concat(vbr, zeros(65536)), true},
        {"VBR without an Info frame, 1,030 'A'", fixtures::concat(vbr, std::vector<uint8_t>(1030, 'A')),
         true},
        {"CBR without an Info frame, 2,000 'A'", fixtures::concat(cbr_bare, as), true},
        {"Layer II, 10 KB of random bytes", fixtures::concat(mp2, noise), true},
        {"Layer II, zeros to 3 GB", mp2, true, 3ull << 30},
        // Fewer, which libmpg123 passes over to the end of the bytes.
        {"VBR without an Info frame, 512 zero bytes", fixtures::concat(vbr, zeros(512)), true},
        {"CBR with an Info frame", cbr, false},
        {"CBR with an Info frame, 2,000 'A'", fixtures::concat(cbr, as), false},
        {"VBR with an Info frame", encode({1.0, 440, "-V 4", 0, Sound::kTurns}, 44100, 2), false},
        {"Layer II", mp2, false},
    };
    enum class Way { kPlayedThrough, kSoughtNearTheEndAndPlayed, kSoughtPastTheEnd };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        const std::string path = write("end.mp3", c.bytes);
        // What plays of a file with a hole is what plays of its bytes.
        const std::vector<uint8_t> decoded = mm::fixtures::mpg123_decode_s16(path);
        if (c.zeros_to > 0) quelmo::fixtures::write_sparse_file(path, c.bytes, c.zeros_to, {});
        ASSERT_EQ(decoded.size() % 4608, 0u);
        const int32_t frames = static_cast<int32_t>(decoded.size() / 4608);
        ASSERT_GT(frames, 20);
        for (const Way way : {Way::kPlayedThrough, Way::kSoughtNearTheEndAndPlayed, Way::kSoughtPastTheEnd}) {
            SCOPED_TRACE(static_cast<int>(way));
            NotifyLog log;
            const int32_t h = create(&log);
            ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
            ASSERT_EQ(+info(h).Frames == frames, !c.told) << info(h).Frames;
            ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
            int32_t plays = frames;
            if (way == Way::kSoughtNearTheEndAndPlayed) {
                ASSERT_EQ(m_.SetPosition(h, frames - 10), MPEG_OK);
                plays = 10;
            } else if (way == Way::kSoughtPastTheEnd) {
                ASSERT_EQ(m_.SetPosition(h, frames + 50), MPEG_OK);
                plays = 0;
            }
            EXPECT_EQ(read_all(h).size(), static_cast<size_t>(plays) * 2304);
            EXPECT_EQ(m_.GetDone(h), 1);
            const TMpegFileInfo i = info(h);
            EXPECT_EQ(+i.Frames, frames);
            EXPECT_EQ(+i.Time, static_cast<int32_t>(std::lround(frames * i.TimePerFrame)));
            if (c.told) {
                EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE, MPEG_NOTIFY_SCAN));
            } else {
                EXPECT_THAT(log.values, ::testing::ElementsAre(MPEG_NOTIFY_FILE));
            }
            // Once known, it stays; the stream plays the same again.
            const size_t told = log.values.size();
            ASSERT_EQ(m_.ResetFile(h), MPEG_OK);
            EXPECT_EQ(read_all(h).size(), static_cast<size_t>(frames) * 2304);
            EXPECT_EQ(+info(h).Frames, frames);
            EXPECT_EQ(log.values.size(), told);
        }
    }
}

TEST_F(MpegLibrary, BadHandlesAreRefused) {
    const int32_t freed = create();
    int32_t copy = freed;
    m_.Done(&copy);
    EXPECT_EQ(copy, 0);
    m_.Done(&copy);  // twice: nothing happens
    handles_.pop_back();
    for (int32_t h : {0, -1, 12345, 0x7fffffff, freed}) {
        SCOPED_TRACE(h);
        uint8_t buf[64];
        char name[16] = "x";
        TMpegFileInfo i{};
        int32_t mode = -1;
        EXPECT_EQ(m_.SetFileName(h, "/tmp"), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.SetFileOffset(h, 256, 0), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.SetTrailingHeader(h, 0), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.SetExactPosition(h, 0), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.GetFileName(h, name, sizeof name), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.GetEmpty(h), 1);
        EXPECT_EQ(m_.GetFileInfo(h, &i), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.SetChannelMode(h, 0), MPEG_ERR_HANDLE);
        m_.GetChannelMode(h, &mode);
        EXPECT_EQ(mode, MPEG_CHANNEL_BOTH);
        EXPECT_EQ(m_.SetPosition(h, 1), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.GetPosition(h), 0);
        EXPECT_EQ(m_.OpenFile(h), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.CloseFile(h), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.ResetFile(h), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.ReadDataBytes(h, buf, sizeof buf), -MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.ReadDataBytesEx(h, buf, sizeof buf, nullptr), -MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.GetDone(h), 0);
        EXPECT_EQ(m_.ScanFile(h, 0, 0, nullptr), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.ScanFileEx(h, 0, nullptr), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.EncryptFile(h, "/tmp/x", 0, nullptr, nullptr), MPEG_ERR_HANDLE);
        EXPECT_EQ(m_.ReadID3Tag(h, buf), 0);
        m_.Clear(h);
        m_.AbortReadData(h);
        m_.SetDecryptCallback(h, nullptr, 0);
        m_.SetDecryptMode(h, 0);
    }
}

TEST_F(MpegLibrary, CallsOutOfOrderAnswerWithCodes) {
    const int32_t h = create();
    uint8_t buf[4608];
    EXPECT_EQ(m_.OpenFile(h), MPEG_ERR_NO_FILE);
    EXPECT_EQ(m_.ReadDataBytes(h, buf, sizeof buf), -MPEG_ERR_NOT_OPEN);
    EXPECT_EQ(m_.ResetFile(h), MPEG_ERR_NOT_OPEN);
    EXPECT_EQ(m_.CloseFile(h), MPEG_OK);
    EXPECT_EQ(m_.ScanFile(h, 0, 0, nullptr), MPEG_ERR_NO_FILE);
    EXPECT_EQ(m_.SetFileOffset(h, -1, 0), MPEG_ERR_ARGUMENT);
    EXPECT_EQ(m_.SetTrailingHeader(h, -5), MPEG_ERR_ARGUMENT);
    const std::string path = write("tone.mp2", fixtures::make_mp2_tone({}, 0.3));
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    EXPECT_EQ(m_.EncryptFile(h, dir_.file("copy").c_str(), 1, nullptr, nullptr), MPEG_ERR_ARGUMENT);
    EXPECT_EQ(m_.ReadDataBytesEx(h, buf, sizeof buf, nullptr), -MPEG_ERR_NOT_SUPPORTED);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    EXPECT_EQ(m_.OpenFile(h), MPEG_OK);                          // already open
    EXPECT_EQ(m_.ReadDataBytes(h, buf, 3), -MPEG_ERR_ARGUMENT);  // less than one sample frame
    EXPECT_EQ(m_.ReadDataBytes(h, nullptr, 100), -MPEG_ERR_ARGUMENT);
    EXPECT_EQ(m_.ReadDataBytes(h, buf, -4), -MPEG_ERR_ARGUMENT);
    EXPECT_EQ(m_.ReadDataBytes(h, buf, 0), 0);
    char small[5];
    ASSERT_EQ(m_.GetFileName(h, small, sizeof small), MPEG_OK);
    EXPECT_EQ(std::string(small), path.substr(0, 4));
    // An abort with no read running does not cut the next read short.
    m_.AbortReadData(h);
    EXPECT_EQ(m_.ReadDataBytes(h, buf, sizeof buf), static_cast<int32_t>(sizeof buf));
    m_.Clear(h);
    EXPECT_EQ(m_.GetEmpty(h), 1);
    EXPECT_EQ(m_.ReadDataBytes(h, buf, sizeof buf), -MPEG_ERR_NOT_OPEN);
}

TEST_F(MpegLibrary, EveryCodeHasAText) {
    char text[256];
    for (int32_t code = MPEG_OK; code <= MPEG_ERR_WRITE; ++code) {
        SCOPED_TRACE(code);
        ASSERT_EQ(m_.GetErrorText(code, text, sizeof text), 0);
        EXPECT_GT(std::strlen(text), 0u);
        ASSERT_EQ(m_.GetErrorText(-code, text, sizeof text), 0);  // as a read returns it
    }
    EXPECT_NE(m_.GetErrorText(999, text, sizeof text), 0);
    EXPECT_NE(m_.GetErrorText(MPEG_ERR_OPEN, nullptr, 256), 0);
    char small[4];
    ASSERT_EQ(m_.GetErrorText(MPEG_ERR_OPEN, small, sizeof small), 0);
    EXPECT_EQ(std::strlen(small), 3u);
}

TEST_F(MpegLibrary, HandleTableRefusesWhenFullAndReusesFreedSlots) {
    std::vector<int32_t> many;
    int32_t code = MPEG_OK;
    for (int i = 0; i < 2000; ++i) {
        const int32_t h = m_.Init(&code, nullptr, nullptr);
        if (!h) break;
        many.push_back(h);
    }
    EXPECT_EQ(code, MPEG_ERR_NO_HANDLES);
    EXPECT_GE(many.size(), 64u);
    int32_t last = many.back();
    m_.Done(&last);
    many.pop_back();
    const int32_t again = m_.Init(&code, nullptr, nullptr);
    EXPECT_EQ(code, MPEG_OK);
    EXPECT_GT(again, 0);
    many.push_back(again);
    for (int32_t h : many) m_.Done(&h);
}

// The user-interface thread polls the position while another thread decodes.
TEST_F(MpegLibrary, PositionCanBeReadWhileAnotherThreadDecodes) {
    const std::string path = write("tone.mp2", fixtures::make_mp2_tone({}, 2.0));
    NotifyLog log;
    const int32_t h = create(&log);
    ASSERT_EQ(m_.SetFileName(h, path.c_str()), MPEG_OK);
    ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
    std::atomic<bool> finished{false};
    std::thread decoder([&] {
        std::vector<uint8_t> buf(4608);
        while (m_.ReadDataBytes(h, buf.data(), 4608) > 0) {
        }
        finished = true;
    });
    int32_t last = 0;
    bool monotonic = true;
    while (!finished) {
        const int32_t p = m_.GetPosition(h);
        monotonic = monotonic && p >= last;
        last = p;
        TMpegFileInfo i{};
        m_.GetFileInfo(h, &i);
        (void)m_.GetDone(h);
    }
    decoder.join();
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(m_.GetPosition(h), +info(h).Frames);
}

}  // namespace

namespace {

// The reader's notify routine reads the stream information back at once.
struct Reentry {
    Mpeg* m = nullptr;
    int32_t handle = 0;
    std::vector<int32_t> rates;
    static void proc(int32_t, void* user) {
        auto* r = static_cast<Reentry*>(user);
        TMpegFileInfo i{};
        r->m->GetFileInfo(r->handle, &i);
        int32_t mode = 0;
        r->m->GetChannelMode(r->handle, &mode);
        r->rates.push_back(r->m->GetEmpty(r->handle) ? -1 : i.SampleRate);
    }
};

TEST_F(MpegLibrary, NotifyMayCallBackIntoTheLibrary) {
    const std::string path = write("tone.mp2", fixtures::make_mp2_tone({}, 0.3));
    Reentry r;
    r.m = &m_;
    int32_t code = -1;
    r.handle = m_.Init(&code, &Reentry::proc, &r);
    handles_.push_back(r.handle);
    ASSERT_EQ(m_.SetFileName(r.handle, path.c_str()), MPEG_OK);
    ASSERT_EQ(m_.SetChannelMode(r.handle, MPEG_CHANNEL_LEFT), MPEG_OK);
    ASSERT_EQ(m_.ScanFile(r.handle, 0, 0, nullptr), MPEG_OK);
    // Unloading, and failing to load in place of a file, tell it too.
    ASSERT_EQ(m_.SetFileName(r.handle, ""), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(r.handle, path.c_str()), MPEG_OK);
    ASSERT_EQ(m_.SetFileName(r.handle, "/nonexistent/x.mp2"), MPEG_ERR_OPEN);
    ASSERT_EQ(m_.SetFileName(r.handle, ""), MPEG_OK);  // nothing selected: nothing to tell
    EXPECT_THAT(r.rates, ::testing::ElementsAre(44100, 44100, 44100, -1, 44100, -1));
}

}  // namespace

namespace {

// ---- a long header walk split over threads
//
// The library splits a walk only where it is long (tens of megabytes); the
// tests lower that to no bytes at all and split into a fixed number of
// pieces, so that a cart of a minute takes the split walk on any machine.

constexpr unsigned kPieces = 4;

struct SplitCase {
    const char* name;
    std::vector<uint8_t> data;
    int32_t ends = INT32_MAX;  // the frame at which the stream ends, where it ends early
    int64_t fail_from = -1;    // reads from this byte on fail, where >= 0
};

// Chains of frame headers planted inside audio data, each 40 frames of the
// stream's header without padding (a frame a byte short of the average):
// one 8 bytes after the second of kPieces pieces of the file starts, and
// from every 40th frame on five more, 100 to 500 bytes into it, so that a
// piece that starts in a frame most likely takes one for the stream. They
// drift against the true frames and end in audio data.
std::vector<uint8_t> with_false_sync(std::vector<uint8_t> data) {
    const std::vector<int64_t> at = frame_offsets(data);
    uint8_t fake[4];
    std::memcpy(fake, data.data(), 4);
    fake[2] &= ~2;
    const int64_t n = codecs::mpeg::frame_bytes(fake);
    const auto plant = [&](int64_t p) {
        for (int k = 0; k < 40; ++k, p += n) {
            const auto j = std::upper_bound(at.begin(), at.end(), p) - at.begin() - 1;
            if (j < 0 || j + 1 >= static_cast<ptrdiff_t>(at.size()) || p < at[j] + 4 || p + 4 > at[j + 1])
                return;
            std::memcpy(&data[static_cast<size_t>(p)], fake, 4);
        }
    };
    plant(static_cast<int64_t>(data.size()) / kPieces + 8);
    for (size_t i = 0; i < at.size(); i += 40)
        for (int64_t d = 100; d <= 500; d += 100) plant(at[i] + d);
    return data;
}

// In Layer III audio data before each piece's first true frame, a header of
// the stream at a bit rate whose frame ends where that true frame begins:
// the piece starts on it, and its chain meets the true one a frame later.
std::vector<uint8_t> with_sync_that_meets(std::vector<uint8_t> data) {
    const std::vector<int64_t> at = frame_offsets(data);
    int planted = 0;
    for (unsigned k = 1; k < kPieces; ++k) {
        const int64_t boundary = static_cast<int64_t>(data.size()) * k / kPieces;
        const auto j = std::upper_bound(at.begin(), at.end(), boundary) - at.begin();
        if (j < 1 || j >= static_cast<ptrdiff_t>(at.size())) continue;
        for (int rate = 14; rate >= 1; --rate) {
            uint8_t fake[4];
            std::memcpy(fake, &data[static_cast<size_t>(at[j])], 4);
            fake[2] = static_cast<uint8_t>((fake[2] & 0x0D) | (rate << 4));
            const int64_t p = at[j] - codecs::mpeg::frame_bytes(fake);
            if (p < boundary || p < at[j - 1] + 4) continue;
            std::memcpy(&data[static_cast<size_t>(p)], fake, 4);
            ++planted;
            break;
        }
    }
    EXPECT_GT(planted, 0);
    return data;
}

class SplitWalk : public MpegPartsLibrary {
  protected:
    ~SplitWalk() override { tune(-1, 0); }

    void tune(int64_t min_bytes, int32_t pieces) {
        using Tune = void (*)(int64_t, int32_t);
        const auto set = reinterpret_cast<Tune>(lib_.raw("mmmpeg_tune_walk_split"));
        ASSERT_NE(set, nullptr);
        set(min_bytes, pieces);
    }

    std::vector<SplitCase> cases() {
        const std::vector<uint8_t> cbr = repeated_cart({}, 20.0, 3);
        fixtures::Mp2Options at48;
        at48.rate = 48000;
        std::vector<uint8_t> junk = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
        junk.resize(600, 0);
        const std::vector<uint8_t> vbr = encode(Part{60.0, 440.0, "-V 4", 0, Sound::kTurns}, 44100, 2);
        const std::vector<uint8_t> three = repeated_cart({}, 20.0, 3);
        return {
            {"plain Layer II", cbr},
            {"Layer III of a variable rate", vbr},
            {"frame headers planted inside audio data", with_false_sync(cbr)},
            {"a header inside Layer III audio data whose frame ends at a true one",
             with_sync_that_meets(vbr)},
            {"bytes that are no frame in the middle", fixtures::concat(fixtures::concat(cbr, junk), cbr)},
            {"another sample rate in a later piece",
             fixtures::concat(fixtures::concat(three, fixtures::make_mp2_tone(at48, 2.0)),
                              repeated_cart({}, 20.0, 1)),
             fixtures::count_mpeg_frames(three)},
            {"a read that fails in a later piece", cbr, INT32_MAX, static_cast<int64_t>(cbr.size()) * 4 / 5},
        };
    }
};

// Walks the frame headers of the file at `path` from its start, in one go
// (pieces 1) or split, with reads failing from `fail_from` on.
codecs::mpeg::WalkedFrames walk_file(const std::string& path, unsigned pieces, int64_t fail_from) {
    namespace m = codecs::mpeg;
    m::WalkedFrames w;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    uint8_t first[4];
    if (fd < 0 || ::fstat(fd, &st) != 0 || ::pread(fd, first, 4, 0) != 4) {
        ADD_FAILURE() << path;
        return w;
    }
    const m::WalkRegion r{fd, 0, st.st_size};
    std::vector<uint8_t> buffer(256 * 1024);
    const auto walk = [&] {
        m::HeaderReader in(r, buffer, 4096);
        w = pieces > 1 ? m::walk_split(r, buffer, first, 0, r.size, pieces)
                       : m::walk_plain(in, first, 0, r.size);
    };
    if (fail_from < 0)
        walk();
    else
        EXPECT_TRUE(with_reads_failing_from(fail_from, walk));
    ::close(fd);
    return w;
}

// The split walk passes exactly the frames of the walk in one go and stops
// where it stops: at bytes that are no frame, another format or the end,
// past headers planted in audio data. A failed read ends it short of the
// end, with no frame it did not read.
TEST_F(SplitWalk, PassesTheFramesOfTheWalkInOneGo) {
    int n = 0;
    for (const SplitCase& c : cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.data.size(), 700000u);
        const std::string path = write("walk" + std::to_string(n++) + ".mp3", c.data);
        const codecs::mpeg::WalkedFrames whole = walk_file(path, 1, -1);
        const int32_t walked = static_cast<int32_t>(whole.sizes.size());
        EXPECT_EQ(walked, std::min(c.ends, fixtures::count_mpeg_frames(c.data)));
        for (const unsigned pieces : {2u, kPieces, 7u}) {
            SCOPED_TRACE(pieces);
            const codecs::mpeg::WalkedFrames split = walk_file(path, pieces, c.fail_from);
            if (c.fail_from < 0) {
                EXPECT_EQ(split.end, whole.end);
                EXPECT_TRUE(split.sizes == whole.sizes);
            } else {
                EXPECT_LT(split.end, whole.end);
                ASSERT_LE(split.sizes.size(), whole.sizes.size());
                EXPECT_TRUE(std::equal(split.sizes.begin(), split.sizes.end(), whole.sizes.begin()));
            }
        }
    }
}

// A cued seek that walks split plays from its target as a whole decode
// does, and finds the same end, as the walk in one go; a walk that a read
// cut short plays nothing past it, and the next open plays on exactly.
TEST_F(SplitWalk, ACuedSeekPlaysAsTheWholeDecodeAndAsTheWalkInOneGo) {
    const size_t frame_samples = 2304;
    int n = 0;
    for (const SplitCase& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = write("cart" + std::to_string(n++) + ".mp3", c.data);
        const std::vector<int16_t> whole = reference_decode(path);
        const int32_t frames = std::min(c.ends, static_cast<int32_t>(whole.size() / frame_samples));
        std::vector<int32_t> targets = {frames / 3, frames / 2, 2 * frames / 3, frames - 200, frames - 2};
        if (c.ends < INT32_MAX) targets.push_back(c.ends + 100);
        for (const int32_t t : targets) {
            SCOPED_TRACE(t);
            size_t played[2] = {};
            int32_t length[2] = {};
            for (const bool split : {false, true}) {
                // A copy of its own, so that no walk is kept for the other.
                const std::string copy = write("copy" + std::to_string(n++) + ".mp3", c.data);
                tune(split ? 0 : -1, kPieces);
                const int32_t h = create();
                ASSERT_EQ(m_.SetFileName(h, copy.c_str()), MPEG_OK);
                if (c.fail_from >= 0) {
                    EXPECT_TRUE(with_reads_failing_from(c.fail_from, [&] {
                        EXPECT_EQ(m_.SetPosition(h, frames - 200), MPEG_OK);
                        m_.OpenFile(h);
                        EXPECT_EQ(read_frames(m_, h, frame_samples, 2).size(), 0u)
                            << "played past the failed read";
                        m_.CloseFile(h);
                    }));
                }
                ASSERT_EQ(m_.SetPosition(h, t), MPEG_OK);
                ASSERT_EQ(m_.OpenFile(h), MPEG_OK);
                const std::vector<int16_t> got = read_frames(m_, h, frame_samples, 2);
                played[split] = got.size();
                length[split] = info(h).Frames;
                if (t < frames) {
                    ASSERT_EQ(got.size(), 2 * frame_samples);
                    EXPECT_LE(max_difference(got, whole, static_cast<size_t>(t) * frame_samples), 1);
                } else {
                    EXPECT_EQ(got.size(), 0u) << "played past the end";
                    EXPECT_EQ(length[split], c.ends);
                }
            }
            EXPECT_EQ(played[0], played[1]);
            EXPECT_EQ(length[0], length[1]);
        }
    }
}

}  // namespace
