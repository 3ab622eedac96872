// Files that outside tools wrote, through the audio-file component, sample
// for sample against an outside decoder: ffmpeg writes WAVE files of the
// block-coded, G.711 and PCM kinds (with the byte rate, fact and LIST chunks
// it puts in) and MP3 files with libmp3lame (ID3v2 tag, Info or Xing frame);
// sox decodes the WAVE files and mpg123 the MP3 files, frame-exact as the
// engine's reader does. ffmpeg's own IMA ADPCM decoder rounds its steps
// unlike sox and us, so it is no reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/convert/mmacm.h"
#include "engine/convert/mmacmcvt.h"
#include "engine/files/mmaudio.h"
#include "engine/files/mmaudreg.h"
#include "tests/support/outside_tools.h"
#include "tests/support/sox_oracle.h"
#include "tests/support/wave_fixtures.h"

namespace mm {
namespace {

using fixtures::TempDir;

// A further file that ffmpeg writes and that is joined to the end of the
// first, as `cat a.mp3 b.mp3` joins them.
struct JoinedPart {
    std::string source;
    const char* args;
};

struct OutsideFile {
    const char* name;
    std::string source;  // an ffmpeg lavfi source
    const char* args;    // ffmpeg's output options
    const char* file;    // the name it writes, whose extension picks the container
    std::vector<JoinedPart> joined = {};
};

std::ostream& operator<<(std::ostream& os, const OutsideFile& c) {
    return os << c.name;
}

std::string mono(int rate) {
    return "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=2.31";
}
// Two channels that differ, so a swap or a mix-down shows.
std::string stereo(int rate) {
    return "aevalsrc=0.6*sin(2*PI*440*t)|0.4*sin(2*PI*1234*t):s=" + std::to_string(rate) + ":d=2.31";
}

class AudioFileOutsideFiles : public ::testing::TestWithParam<OutsideFile> {
  protected:
    AudioFileOutsideFiles() {
        RegisterStandardAudioFiles();
        acmBind();
        file = MakeComponent<TMMAudioFile>();
    }

    // Everything the component hands out from the start to its end; the end
    // is one short fill of 4 bytes of silence, which is checked and left out.
    // `after_read` runs after every fill.
    std::vector<uint8_t> play(int32_t buffer = 4096, const std::function<void()>& after_read = {}) {
        file->OpenFile(buffer);
        file->StartFile();
        std::vector<uint8_t> all, buf(size_t(buffer), 0x5A);
        int32_t last = 0;
        for (int i = 0; i < 100000; ++i) {
            bool more = false;
            const int32_t n = file->ReadFileData(reinterpret_cast<char*>(buf.data()), buffer, more);
            if (n <= 0) break;
            all.insert(all.end(), buf.begin(), buf.begin() + n);
            last = n;
            if (after_read) after_read();
        }
        EXPECT_EQ(last, 4);
        if (all.size() >= 4) all.resize(all.size() - 4);
        return all;
    }

    // The file ffmpeg writes, with the files joined to it appended.
    bool write(const OutsideFile& c, const std::string& path) {
        if (!fixtures::ffmpeg_write(c.source, c.args, path)) {
            ADD_FAILURE() << "ffmpeg " << c.args;
            return false;
        }
        for (size_t i = 0; i < c.joined.size(); ++i) {
            const std::string part = dir.file(std::to_string(i) + c.file);
            if (!fixtures::ffmpeg_write(c.joined[i].source, c.joined[i].args, part) ||
                !fixtures::run_command("cat '" + part + "' >> '" + path + "'")) {
                ADD_FAILURE() << "ffmpeg " << c.joined[i].args;
                return false;
            }
        }
        return true;
    }

    ScopedAudioFileRegistry registry;
    TempDir dir;
    ComponentPtr<TMMAudioFile> file;
};

TEST_P(AudioFileOutsideFiles, PlaysAsTheReferenceDecoderSampleForSample) {
    const OutsideFile& c = GetParam();
    ASSERT_TRUE(fixtures::require_tool("ffmpeg", "ffmpeg"));
    const std::string path = dir.file(c.file);
    ASSERT_TRUE(write(c, path));
    const bool mpeg = std::string(c.file).ends_with(".mp3") || std::string(c.file).ends_with(".mp2");
    std::vector<uint8_t> want;
    if (mpeg) {
        ASSERT_TRUE(fixtures::require_tool("mpg123", "mpg123"));
        want = fixtures::mpg123_decode_s16(path);
    }

    file->LoadFromFile(path);
    ASSERT_FALSE(file->GetEmpty());
    const WAVEFORMATEX* f = file->GetPWaveFormat();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->wFormatTag, WAVE_FORMAT_PCM);
    if (!mpeg) {
        // sox decodes to the component's PCM: 8-bit stays 8-bit.
        ASSERT_TRUE(fixtures::require_sox());
        const std::string as = f->wBitsPerSample == 8 ? "-e unsigned -b 8" : "-e signed -b 16";
        ASSERT_TRUE(fixtures::run_sox("'" + path + "' -t raw " + as + " -", &want));
    }
    ASSERT_FALSE(want.empty());
    const size_t frame = f->nBlockAlign;
    const size_t frames = want.size() / frame;
    // The length the file announces is the reference's, to the millisecond.
    EXPECT_NEAR(file->GetPlayTime(), double(frames) * 1000 / f->nSamplesPerSec, 1.0);

    const std::vector<uint8_t> got = play();
    // All of it, and not a block more of silence or of other chunks' bytes.
    EXPECT_EQ(got.size() / frame, frames);
    // The envelope is at unity from the first millisecond to the last.
    const size_t from = size_t(file->TimeToBytes(1));
    const size_t to = std::min({got.size(), want.size(), size_t(file->TimeToBytes(file->GetPlayTime() - 1))});
    ASSERT_LT(from, to);
    size_t first_bad = to;
    for (size_t i = from; i < to; ++i)
        if (got[i] != want[i]) {
            first_bad = i;
            break;
        }
    EXPECT_EQ(first_bad, to) << "differs from frame " << first_bad / frame << " of " << frames;
}

// A position inside a block-coded file: the play starts at the first block
// boundary at or after it, with that block's samples, and runs to the end.
class AudioFileOutsideAdpcm : public AudioFileOutsideFiles {};

TEST_P(AudioFileOutsideAdpcm, APositionStartsAtItsBlockWithItsSamples) {
    const OutsideFile& c = GetParam();
    ASSERT_TRUE(fixtures::require_tool("ffmpeg", "ffmpeg"));
    ASSERT_TRUE(fixtures::require_sox());
    const std::string path = dir.file(c.file);
    ASSERT_TRUE(fixtures::ffmpeg_write(c.source, c.args, path));
    const fixtures::SoxBytes want = fixtures::sox_decode_s16(path);
    file->LoadFromFile(path);
    ASSERT_FALSE(file->GetEmpty());
    const WAVEFORMATEX* coded = file->Reader()->GetPWaveFormat();
    ASSERT_NE(coded, nullptr);
    ASSERT_GE(coded->cbSize, 2);
    uint16_t spb = 0;
    std::memcpy(&spb, reinterpret_cast<const uint8_t*>(coded) + sizeof(WAVEFORMATEX), 2);
    const WAVEFORMATEX* f = file->GetPWaveFormat();
    const size_t frame = f->nBlockAlign, rate = f->nSamplesPerSec;

    const int32_t ms = 1000;
    file->SetPosition(ms);
    const size_t asked = size_t(ms) * rate / 1000;
    const size_t first = (asked + spb - 1) / spb * spb;
    const std::vector<uint8_t> got = play();
    ASSERT_EQ(got.size() / frame, want.size() / frame - first);
    // Where the envelope is at unity: past its first millisecond, and before
    // the end, which it takes from the position asked for, up to a block early.
    const size_t from = size_t(file->TimeToBytes(1));
    const size_t to = got.size() - size_t(file->TimeToBytes(int32_t(spb * 1000 / rate) + 2));
    ASSERT_LT(from, to);
    EXPECT_TRUE(std::equal(got.begin() + long(from), got.begin() + long(to),
                           want.begin() + long(first * frame + from)));
}

// ffmpeg's fact chunk counts whole blocks. One that ends inside the last
// block (an encoder that pads the last block) is the length: the samples
// handed out stop at it, from the start and from a position, they are the
// reference's first ones, and no position passes it.
TEST_P(AudioFileOutsideAdpcm, AFactCountInsideTheLastBlockEndsThePlay) {
    const OutsideFile& c = GetParam();
    ASSERT_TRUE(fixtures::require_tool("ffmpeg", "ffmpeg"));
    ASSERT_TRUE(fixtures::require_sox());
    const std::string path = dir.file(c.file);
    ASSERT_TRUE(fixtures::ffmpeg_write(c.source, c.args, path));
    fixtures::Bytes image = fixtures::read_file(path);
    size_t fact_at = 0, fmt_at = 0, data_size = 0;
    for (size_t at = 12; at + 8 <= image.size();) {
        const std::string id(image.begin() + long(at), image.begin() + long(at) + 4);
        const uint32_t size = fixtures::get32(image, at + 4);
        if (id == "fact") fact_at = at + 8;
        if (id == "fmt ") fmt_at = at + 8;
        if (id == "data") data_size = size;
        at += 8 + size + (size & 1);
    }
    ASSERT_NE(fact_at, 0u);
    ASSERT_NE(fmt_at, 0u);
    const uint16_t align = fixtures::get16(image, fmt_at + 12), spb = fixtures::get16(image, fmt_at + 18);
    ASSERT_GT(spb, 3);
    const uint32_t whole = uint32_t(data_size / align) * spb;
    ASSERT_EQ(fixtures::get32(image, fact_at), whole);
    const uint32_t fact = whole - spb / 3;
    std::memcpy(image.data() + fact_at, &fact, 4);
    fixtures::write_file(path, image);
    const fixtures::SoxBytes want = fixtures::sox_decode_s16(path);

    file->LoadFromFile(path);
    ASSERT_FALSE(file->GetEmpty());
    const WAVEFORMATEX* f = file->GetPWaveFormat();
    ASSERT_NE(f, nullptr);
    const size_t frame = f->nBlockAlign, rate = f->nSamplesPerSec;
    ASSERT_GE(want.size() / frame, fact);
    EXPECT_NEAR(file->GetPlayTime(), double(fact) * 1000 / double(rate), 1.0);
    auto within = [&] {
        EXPECT_LE(file->GetPosition(), file->GetPlayTime());
        EXPECT_LE(file->Reader()->GetPositionMs(), file->Reader()->GetPlayTime());
    };

    const std::vector<uint8_t> got = play(4096, within);
    ASSERT_EQ(got.size() / frame, fact);
    // Where the envelope is at unity: past its first millisecond and before its last.
    const size_t from = size_t(file->TimeToBytes(1));
    const size_t to = size_t(file->TimeToBytes(file->GetPlayTime() - 1));
    ASSERT_LT(from, to);
    EXPECT_TRUE(std::equal(got.begin() + long(from), got.begin() + long(to), want.begin() + long(from)));
    file->StopFile();
    file->CloseFile();

    // From a position: its block on, to the same end.
    const int32_t ms = 1000;
    file->SetPosition(ms);
    const size_t first = (size_t(ms) * rate / 1000 + spb - 1) / spb * spb;
    EXPECT_EQ(play(4096, within).size() / frame, fact - first);
}

// Each rate and block size as ffmpeg writes them; its byte rate is 16000
// whatever the rate, too low for some, too high for others.
const OutsideFile kAdpcm[] = {
    {"MsAdpcm8kMonoBlock256", mono(8000), "-acodec adpcm_ms -block_size 256 -ar 8000 -ac 1", "ms8k.wav"},
    {"ImaAdpcm8kMonoBlock256", mono(8000), "-acodec adpcm_ima_wav -block_size 256 -ar 8000 -ac 1",
     "ima8k.wav"},
    {"MsAdpcm22kMonoBlock512", mono(22050), "-acodec adpcm_ms -block_size 512 -ar 22050 -ac 1", "ms22k.wav"},
    {"ImaAdpcm22kMonoBlock512", mono(22050), "-acodec adpcm_ima_wav -block_size 512 -ar 22050 -ac 1",
     "ima22k.wav"},
    {"MsAdpcm11kStereoBlock512", stereo(11025), "-acodec adpcm_ms -block_size 512 -ar 11025 -ac 2",
     "ms11k2.wav"},
    {"ImaAdpcm11kStereoBlock512", stereo(11025), "-acodec adpcm_ima_wav -block_size 512 -ar 11025 -ac 2",
     "ima11k2.wav"},
    {"MsAdpcm44kStereoBlock1024", stereo(44100), "-acodec adpcm_ms -block_size 1024 -ar 44100 -ac 2",
     "ms44k2.wav"},
    {"ImaAdpcm44kStereoBlock1024", stereo(44100), "-acodec adpcm_ima_wav -block_size 1024 -ar 44100 -ac 2",
     "ima44k2.wav"},
    {"MsAdpcm48kStereoBlock2048", stereo(48000), "-acodec adpcm_ms -block_size 2048 -ar 48000 -ac 2",
     "ms48k2.wav"},
    {"ImaAdpcm48kMonoBlock1024", mono(48000), "-acodec adpcm_ima_wav -block_size 1024 -ar 48000 -ac 1",
     "ima48k.wav"},
};
INSTANTIATE_TEST_SUITE_P(Adpcm, AudioFileOutsideFiles, ::testing::ValuesIn(kAdpcm),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Adpcm, AudioFileOutsideAdpcm, ::testing::ValuesIn(kAdpcm),
                         [](const auto& info) { return std::string(info.param.name); });

// G.711 and PCM as ffmpeg writes them: a LIST chunk before the data, and
// WAVE_FORMAT_EXTENSIBLE above 48 kHz.
const OutsideFile kSampleCoded[] = {
    {"ALaw8kMono", mono(8000), "-acodec pcm_alaw -ar 8000 -ac 1", "alaw.wav"},
    {"MuLaw8kMono", mono(8000), "-acodec pcm_mulaw -ar 8000 -ac 1", "mulaw.wav"},
    {"ALaw16kStereo", stereo(16000), "-acodec pcm_alaw -ar 16000 -ac 2", "alaw2.wav"},
    {"MuLaw22kStereo", stereo(22050), "-acodec pcm_mulaw -ar 22050 -ac 2", "mulaw2.wav"},
    {"Pcm8Bit22kMono", mono(22050), "-acodec pcm_u8 -ar 22050 -ac 1", "u8.wav"},
    {"Pcm8Bit44kStereo", stereo(44100), "-acodec pcm_u8 -ar 44100 -ac 2", "u82.wav"},
    {"Pcm16Bit44kStereo", stereo(44100), "-acodec pcm_s16le -ar 44100 -ac 2", "s16.wav"},
    {"Pcm16Bit48kMono", mono(48000), "-acodec pcm_s16le -ar 48000 -ac 1", "s16m.wav"},
    {"Pcm16Bit88kStereoExtensible", stereo(88200), "-acodec pcm_s16le -ar 88200 -ac 2", "s16x.wav"},
};
INSTANTIATE_TEST_SUITE_P(SampleCoded, AudioFileOutsideFiles, ::testing::ValuesIn(kSampleCoded),
                         [](const auto& info) { return std::string(info.param.name); });

// MP3 from libmp3lame, behind an ID3v2 tag and with its Info (constant rate)
// or Xing (variable rate) frame first, or with neither, or an ID3v1 tag at
// the end; at the MPEG-2 and MPEG-2.5 rates too. Layer II from ffmpeg's own
// encoder and from libtwolame.
const OutsideFile kMpeg[] = {
    {"Mp3Cbr44kStereo", stereo(44100), "-acodec libmp3lame -b:a 128k -metadata title=Tone", "cbr.mp3"},
    {"Mp3Vbr44kStereo", stereo(44100), "-acodec libmp3lame -q:a 4 -metadata artist=Someone", "vbr.mp3"},
    {"Mp3Cbr22kMono", mono(22050), "-acodec libmp3lame -b:a 64k", "mono.mp3"},
    {"Mp3NoInfoFrame", stereo(44100), "-acodec libmp3lame -b:a 128k -write_xing 0", "noinfo.mp3"},
    {"Mp3Id3v1", stereo(44100), "-acodec libmp3lame -b:a 128k -write_id3v1 1 -metadata title=Tone", "v1.mp3"},
    {"Mp3Mpeg2At16kMono", mono(16000), "-acodec libmp3lame -b:a 32k", "lsf.mp3"},
    {"Mp3Mpeg25At8kMono", mono(8000), "-acodec libmp3lame -b:a 16k", "m25.mp3"},
    {"Mp2At48kStereo", stereo(48000), "-acodec mp2 -b:a 192k", "ff.mp2"},
    {"Mp2At44kMono", mono(44100), "-acodec mp2 -b:a 96k -ac 1", "ffmono.mp2"},
    {"Mp2TwolameAt48kStereo", stereo(48000), "-acodec libtwolame -b:a 256k", "twolame.mp2"},
};

// Files of one format joined end to end: the first one's Info frame states
// only its own length, and they play whole for as long as all of them last.
const OutsideFile kJoinedMpeg[] = {
    {"Mp3CbrTwice",
     stereo(44100),
     "-acodec libmp3lame -b:a 128k -metadata title=One",
     "cbr2.mp3",
     {{mono(44100), "-acodec libmp3lame -b:a 128k -ac 2 -metadata title=Two"}}},
    {"Mp3VbrThree",
     stereo(44100),
     "-acodec libmp3lame -q:a 4",
     "vbr3.mp3",
     {{mono(44100), "-acodec libmp3lame -q:a 4 -ac 2"}, {stereo(44100), "-acodec libmp3lame -q:a 2"}}},
    {"Mp3CbrThenVbr",
     mono(22050),
     "-acodec libmp3lame -b:a 64k",
     "mixed.mp3",
     {{mono(22050), "-acodec libmp3lame -q:a 5"}}},
    {"Mp3Id3v1InTheMiddle",
     stereo(44100),
     "-acodec libmp3lame -b:a 128k -write_id3v1 1 -metadata title=One",
     "v1mid.mp3",
     {{stereo(44100), "-acodec libmp3lame -b:a 128k -write_id3v1 1 -metadata title=Two"}}},
    {"Mp2Twice",
     stereo(48000),
     "-acodec mp2 -b:a 192k",
     "ff2.mp2",
     {{mono(48000), "-acodec mp2 -b:a 192k -ac 2"}}},
    {"Mp2TwolameTwice",
     mono(48000),
     "-acodec libtwolame -b:a 96k -ac 1",
     "twolame2.mp2",
     {{mono(48000), "-acodec libtwolame -b:a 96k -ac 1"}}},
};
INSTANTIATE_TEST_SUITE_P(JoinedMpeg, AudioFileOutsideFiles, ::testing::ValuesIn(kJoinedMpeg),
                         [](const auto& info) { return std::string(info.param.name); });

// A position in the last of the joined files, past the length the first
// one's Info frame states: the component takes it and plays on from there
// to the end of the last file.
class AudioFileOutsideJoinedMpeg : public AudioFileOutsideFiles {};

TEST_P(AudioFileOutsideJoinedMpeg, APositionInTheLastPartPlaysFromThere) {
    const OutsideFile& c = GetParam();
    ASSERT_TRUE(fixtures::require_tool("ffmpeg", "ffmpeg"));
    ASSERT_TRUE(fixtures::require_tool("mpg123", "mpg123"));
    const std::string path = dir.file(c.file);
    ASSERT_TRUE(write(c, path));
    const std::vector<uint8_t> want = fixtures::mpg123_decode_s16(path);
    file->LoadFromFile(path);
    ASSERT_FALSE(file->GetEmpty());
    const WAVEFORMATEX* f = file->GetPWaveFormat();
    ASSERT_NE(f, nullptr);
    const size_t frame = f->nBlockAlign;
    // Every part lasts 2.31 s: the middle of the last one.
    const int32_t ms = file->GetPlayTime() - 1155;
    ASSERT_GT(ms, 2310 * int32_t(c.joined.size()));
    file->SetPosition(ms);
    // One MPEG frame is at most 1152 samples, 27 ms at 44.1 kHz.
    EXPECT_NEAR(file->GetPosition(), ms, 27);
    const std::vector<uint8_t> got = play();
    const double left = double(want.size() / frame) - double(ms) * f->nSamplesPerSec / 1000;
    EXPECT_NEAR(double(got.size() / frame), left, 1152);
    // From the point on, past the envelope's first millisecond and up to its
    // fall at the end (placed from the length in whole milliseconds), it is
    // the reference decode's audio there, within 1: the decoder warms up on
    // the frames before the point.
    const long from = long(file->TimeToBytes(1)), to = long(got.size() - size_t(file->TimeToBytes(3)));
    ASSERT_GT(to, from);
    const long shift = long(want.size()) - long(got.size());
    ASSERT_GE(shift, 0);
    int worst = 0;
    long worst_at = 0;
    for (long i = from; i + 1 < to; i += 2) {
        int16_t a = 0, b = 0;
        std::memcpy(&a, got.data() + i, 2);
        std::memcpy(&b, want.data() + i + shift, 2);
        if (std::abs(a - b) > worst) {
            worst = std::abs(a - b);
            worst_at = i;
        }
    }
    EXPECT_LE(worst, 1) << "at byte " << worst_at << " of " << got.size();
}
INSTANTIATE_TEST_SUITE_P(JoinedMpeg, AudioFileOutsideJoinedMpeg, ::testing::ValuesIn(kJoinedMpeg),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Mpeg, AudioFileOutsideFiles, ::testing::ValuesIn(kMpeg),
                         [](const auto& info) { return std::string(info.param.name); });

// Samples wider than 16 bits, and float, are no PCM the engine plays: ffmpeg
// writes them as WAVE_FORMAT_EXTENSIBLE, they load, and opening them fails
// with the converter's error rather than playing their bytes as noise. So does
// MPEG audio inside a WAVE file, which only a system codec would decode.
TEST(AudioFileOutsideUnplayableWaves, FailWithAnErrorRatherThanNoise) {
    ScopedAudioFileRegistry registry;
    RegisterStandardAudioFiles();
    acmBind();
    ASSERT_TRUE(fixtures::require_tool("ffmpeg", "ffmpeg"));
    TempDir dir;
    for (const std::string codec : {"pcm_s24le", "pcm_s32le", "pcm_f32le", "mp2", "libmp3lame -b:a 128k"}) {
        SCOPED_TRACE(codec);
        auto file = MakeComponent<TMMAudioFile>();
        const std::string path = dir.file(codec.substr(0, codec.find(' ')) + ".wav");
        ASSERT_TRUE(fixtures::ffmpeg_write(mono(44100), "-acodec " + codec, path));
        file->LoadFromFile(path);
        ASSERT_FALSE(file->GetEmpty());
        // MPEG's length comes from its byte rate, over whole frames.
        EXPECT_NEAR(file->GetPlayTime(), 2310, codec.starts_with("pcm") ? 1 : 30);
        EXPECT_THROW(file->OpenFile(4096), EMMConverterError);
        EXPECT_FALSE(file->IsOpened());
    }
    // MP3 with no bit rate asked for: ffmpeg writes a byte rate of 0, and such a file
    // has no length to play by, so it does not load.
    auto file = MakeComponent<TMMAudioFile>();
    const std::string path = dir.file("nobyterate.wav");
    ASSERT_TRUE(fixtures::ffmpeg_write(mono(44100), "-acodec libmp3lame", path));
    EXPECT_THROW(file->LoadFromFile(path), EMMAudioError);
    EXPECT_TRUE(file->GetEmpty());
}

}  // namespace
}  // namespace mm
