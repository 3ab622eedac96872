// What the MPEG library reads from the Info frame at the start of a stream
// (codecs/mpeg/region_reader.h, its sources compiled into this test): the
// stretch it states, and whether it marks a stream of one bit rate, against
// the Info frames lame and ffmpeg write and one an editor restated over
// parts of two rates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/lame_tone.h"
#include "codecs/mpeg/frame_header.h"
#include "codecs/mpeg/region_reader.h"
#include "tests/codecs/codec_library.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/outside_tools.h"

namespace {

using codec_test::TempDir;
using codecs::mpeg::Region;
using codecs::mpeg::Source;
using codecs::mpeg::Stated;

Stated stated_of(const std::string& path) {
    Region r;
    uint8_t tag[codecs::mpeg::kTagSize];
    bool has_tag = false;
    EXPECT_EQ(codecs::mpeg::open_region(Source{path}, r, tag, has_tag), MPEG_OK);
    const Stated stated = codecs::mpeg::stated_bytes(r);
    codecs::mpeg::close_region(r);
    return stated;
}

// The bytes before the first frame (an ID3v2 tag), and the place of the
// Info frame's flags.
size_t info_at(const std::vector<uint8_t>& mp3, size_t& audio) {
    audio =
        mp3.size() > 10 && std::memcmp(mp3.data(), "ID3", 3) == 0 ? codecs::mpeg::id3v2_bytes(mp3.data()) : 0;
    for (size_t i = audio; i + 16 < std::min(mp3.size(), audio + 64); ++i)
        if (std::memcmp(&mp3[i], "Info", 4) == 0 || std::memcmp(&mp3[i], "Xing", 4) == 0) return i + 4;
    return 0;
}

struct Written {
    const char* name;
    const char* lame;    // lame's options, or
    const char* ffmpeg;  // ffmpeg's for libmp3lame, or with `copy` for the stream lame wrote
    bool one_rate;
    bool copy = false;  // ffmpeg writes the stream lame wrote afresh, its own Info frame before it
};

// Streams as the encoders write them: "Info" over one rate, of every size
// of frame, with padding or none, after an ID3v2 tag or not; "Xing" over a
// variable rate; free format, whose frames' rate no header tells; each with
// a CRC word after its headers or none (lame writes the tag where it writes
// it without, ffmpeg writes its Info frame without one).
TEST(InfoFrame, TellsAStreamOfOneRateAsTheEncodersWriteIt) {
    ASSERT_TRUE(mm::fixtures::require_tool("lame", "lame"));
    ASSERT_TRUE(mm::fixtures::require_tool("ffmpeg", "ffmpeg"));
    const TempDir dir;
    const Written cases[] = {
        {"lame 128 kbit/s", "-b 128", nullptr, true},
        {"lame 320 kbit/s", "-b 320", nullptr, true},
        {"lame 64 kbit/s mono", "-m m -b 64", nullptr, true},
        {"lame 64 kbit/s at 22.05 kHz", "-b 64 --resample 22.05", nullptr, true},
        {"lame 128 kbit/s at 48 kHz", "-b 128 --resample 48", nullptr, true},
        {"lame 128 kbit/s with ID3v2", "-b 128 --add-id3v2 --tt Title", nullptr, true},
        {"ffmpeg 96 kbit/s", nullptr, "-b:a 96k", true},
        {"ffmpeg 320 kbit/s", nullptr, "-b:a 320k", true},
        {"lame VBR", "-V 4", nullptr, false},
        {"lame free format", "--freeformat -b 400", nullptr, false},
        // With a CRC word after each header, the Info frame's too.
        {"lame 128 kbit/s, CRC", "-b 128 -p", nullptr, true},
        {"lame 320 kbit/s at 48 kHz, CRC", "-b 320 --resample 48 -p", nullptr, true},
        {"lame 64 kbit/s mono, CRC", "-m m -b 64 -p", nullptr, true},
        {"lame 64 kbit/s mono at 22.05 kHz, CRC", "-m m -b 64 --resample 22.05 -p", nullptr, true},
        {"lame 32 kbit/s at 8 kHz, CRC", "-b 32 --resample 8 -p", nullptr, true},
        {"lame VBR, CRC", "-V 5 -p", nullptr, false},
        {"ffmpeg over lame's 128 kbit/s, CRC", "-b 128 -p", "-c:a copy", true, true},
        {"ffmpeg over lame's 128 kbit/s", "-b 128", "-c:a copy", true, true},
    };
    for (const Written& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> mp3;
        if (c.copy) {
            const std::string in = dir.file("lame.mp3"), out = dir.file("ffmpeg.mp3");
            ASSERT_TRUE(
                fixtures::write_file(in, bench::lame_tone(44100, 2, 3.0, 440.0, c.lame, dir.file("lame"))));
            ASSERT_TRUE(mm::fixtures::run_command("ffmpeg -loglevel error -y -i '" + in + "' " + c.ffmpeg +
                                                  " '" + out + "'"));
            mp3 = mm::fixtures::read_file(out);
        } else if (c.lame) {
            mp3 = bench::lame_tone(44100, 2, 3.0, 440.0, c.lame, dir.file("lame"));
        } else {
            const std::string raw = dir.file("tone.raw"), out = dir.file("ffmpeg.mp3");
            const std::vector<int16_t> pcm = fixtures::tone_pcm(44100, 2, 3.0, 440.0, 0.5);
            std::vector<uint8_t> bytes(pcm.size() * 2);
            std::memcpy(bytes.data(), pcm.data(), bytes.size());
            ASSERT_TRUE(fixtures::write_file(raw, bytes));
            ASSERT_TRUE(mm::fixtures::run_command("ffmpeg -loglevel error -y -f s16le -ar 44100 -ac 2 -i '" +
                                                  raw + "' -c:a libmp3lame " + c.ffmpeg + " '" + out + "'"));
            mp3 = mm::fixtures::read_file(out);
        }
        size_t audio = 0;
        ASSERT_GT(info_at(mp3, audio), 0u) << "no Info frame";
        const std::string path = dir.file("written.mp3");
        ASSERT_TRUE(fixtures::write_file(path, mp3));
        const Stated stated = stated_of(path);
        // lame puts an ID3v1 block after the audio with its ID3v2 tag.
        const bool id3v1 = mp3.size() > 128 && std::memcmp(&mp3[mp3.size() - 128], "TAG", 3) == 0;
        EXPECT_EQ(stated.bytes, static_cast<int64_t>(mp3.size()) - (id3v1 ? 128 : 0));
        EXPECT_EQ(stated.one_rate, c.one_rate);
    }
}

// An editor joined a long stream of 128 kbit/s and a second of 32 kbit/s,
// and restated the first one's "Info" over both: the bytes over the frames
// come within a byte of the first frame's size, yet the frames of the
// second part are a quarter of it.
TEST(InfoFrame, RestatedOverPartsOfTwoRatesIsNoStreamOfOneRate) {
    ASSERT_TRUE(mm::fixtures::require_tool("lame", "lame"));
    const TempDir dir;
    const std::vector<uint8_t> first = bench::lame_tone(44100, 2, 1.0, 440.0, "-b 128", dir.file("first"));
    const std::vector<uint8_t> second =
        bench::lame_tone(44100, 2, 1.0, 660.0, "-b 32 --resample 44.1", dir.file("second"));
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // The first part's frames after its Info frame, 200 times over: 7,800
    // frames of 128 kbit/s.
    const size_t info = static_cast<size_t>(codecs::mpeg::frame_bytes(first.data()));
    std::vector<uint8_t> mp3(first.begin(), first.begin() + static_cast<ptrdiff_t>(info));
    for (int i = 0; i < 200; ++i)
        mp3.insert(mp3.end(), first.begin() + static_cast<ptrdiff_t>(info), first.end());
    const std::vector<uint8_t> one_rate = mp3;
    mp3.insert(mp3.end(), second.begin(), second.end());
    size_t audio = 0;
    for (std::vector<uint8_t>* m : {&mp3}) {
        const size_t flags = info_at(*m, audio);
        ASSERT_GT(flags, 0u);
        ASSERT_EQ((*m)[flags + 3] & 3, 3) << "frames and bytes stated";
        const uint32_t frames = static_cast<uint32_t>(fixtures::count_mpeg_frames(*m) - 1);
        const uint32_t bytes = static_cast<uint32_t>(m->size());
        for (int k = 0; k < 4; ++k) {
            (*m)[flags + 4 + k] = static_cast<uint8_t>(frames >> (24 - 8 * k));
            (*m)[flags + 8 + k] = static_cast<uint8_t>(bytes >> (24 - 8 * k));
        }
        // The average is within a byte of the first frame's size.
        const double average = double(bytes) / frames;
        ASSERT_GE(average, double(info) - 1);
        ASSERT_LE(average, double(info) + 1);
    }
    const std::string path = dir.file("restated.mp3");
    ASSERT_TRUE(fixtures::write_file(path, mp3));
    const Stated stated = stated_of(path);
    EXPECT_EQ(stated.bytes, static_cast<int64_t>(mp3.size()));
    EXPECT_FALSE(stated.one_rate);
}

}  // namespace
