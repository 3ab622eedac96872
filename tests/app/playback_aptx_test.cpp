// The apt-X road: what reaches the device, the length and intro limits, the
// outro start, short files, version 1.4 carts, the seek and the running time.
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "app/display_text.h"
#include "engine/chain/mmrefill.h"
#include "tests/app/playback_fixture.h"
#include "tests/support/aptx_fixtures.h"
#include "tests/support/outside_tools.h"
#include "tests/support/reference_audio.h"
#include "tests/support/sparse_files.h"
#include "tests/support/wave_fixtures.h"

namespace quelmo::playtest {
namespace {

using fixtures::CartSpec;

CartSpec aptx_cart(std::vector<uint8_t> data, bool stereo, int rate_code, int32_t length_blocks,
                   fixtures::CartVersion version = fixtures::CartVersion::V12) {
    CartSpec s;
    s.version = version;
    s.format = fixtures::format_byte(CartAudioCode::AptX, stereo);
    s.rate_code = rate_code;
    s.length_blocks = length_blocks;
    s.audio = std::move(data);
    return s;
}

std::vector<uint8_t> counting_data(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

struct AptxRoadTest : PlaybackFixture {
    void SetUp() override { ASSERT_TRUE(state.AptxLoaded); }

    // What a fresh decoder makes of the data, handed over in chunks of
    // `chunk` bytes, each output buffer padded with silence to 2048 bytes.
    std::vector<uint8_t> decode(const std::vector<uint8_t>& data, int channels, size_t chunk = 512) {
        const int32_t h = codec.aptxCreate(4, -1, 0, channels);
        std::vector<uint8_t> out;
        for (size_t at = 0; at < data.size(); at += chunk) {
            const size_t n = std::min(chunk, data.size() - at);
            std::vector<uint8_t> buf(2048, 0);
            codec.aptxDec(h, static_cast<int32_t>(n * 2 / static_cast<size_t>(channels)), buf.data(),
                          data.data() + at, 0);
            out.insert(out.end(), buf.begin(), buf.end());
        }
        codec.aptxDelete(h);
        return out;
    }
};

TEST_F(AptxRoadTest, CartsReachTheDeviceAsTheCodecDecodesThem) {
    struct Case {
        bool stereo;
        int rate_code;
        fixtures::CartVersion version;
        uint32_t rate;
    } cases[] = {{true, 2, fixtures::CartVersion::V12, 32000},
                 {true, 2, fixtures::CartVersion::V14, 32000},
                 {false, 3, fixtures::CartVersion::V13, 16000},
                 {false, 0, fixtures::CartVersion::V14, 16000}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const int channels = c.stereo ? 2 : 1;
        const auto data = ::fixtures::make_aptx_tone(static_cast<int>(c.rate), channels, 0.5);
        const size_t bytes = data.size() / 512 * 512;
        const std::vector<uint8_t> whole(data.begin(), data.begin() + static_cast<long>(bytes));
        // Two blocks past the data: the length test ends the stream on its last buffer.
        const std::string path =
            cart("a" + std::to_string(n) + ".daf",
                 aptx_cart(whole, c.stereo, c.rate_code, static_cast<int32_t>(bytes / 256 + 2), c.version));
        sink->clear_record();
        player->PlayCart(QString::fromStdString(path));
        ASSERT_TRUE(ends(n));
        ++n;
        EXPECT_EQ(sink->written(), decode(whole, channels));
        EXPECT_EQ(sink->last_format().nSamplesPerSec, c.rate);
        EXPECT_EQ(sink->last_format().nChannels, channels);
        EXPECT_EQ(display.audio_type, "apt-X");
        EXPECT_EQ(display.stereo, c.stereo);
        EXPECT_FALSE(player->aptxRoadActive());
        EXPECT_EQ(state.AptxFile, -1);
        EXPECT_EQ(state.BytesConsumed.load(), 0u);
    }
}

// Stereo apt-X that ffmpeg's own encoder wrote, its stream as it stands as
// a cart's audio: the device gets what libopenaptx decodes of it, whole.
TEST_F(AptxRoadTest, FfmpegEncodedAudioReachesTheDeviceAsTheReferenceDecodesIt) {
    ASSERT_TRUE(mm::fixtures::require_tool("ffmpeg", "ffmpeg"));
    const std::string coded = folder.file("ff.aptx");
    ASSERT_TRUE(mm::fixtures::ffmpeg_write("aevalsrc=0.5*sin(2*PI*440*t)|0.4*sin(2*PI*1234*t):s=32000:d=1.5",
                                           "-acodec aptx -f aptx", coded));
    std::vector<uint8_t> data = mm::fixtures::read_file(coded);
    data.resize(data.size() / 512 * 512);
    ASSERT_FALSE(data.empty());
    const std::vector<int16_t> want = fixtures::aptx_reference_stereo(data);
    player->PlayCart(QString::fromStdString(
        cart("ff.daf", aptx_cart(data, true, 2, static_cast<int32_t>(data.size() / 256 + 2)))));
    ASSERT_TRUE(ends());
    // The codec's delay of 90 frames comes first, as silence; the reference
    // leaves it out.
    const std::vector<uint8_t> got = sink->written();
    std::vector<int16_t> heard(got.size() / 2);
    std::memcpy(heard.data(), got.data(), heard.size() * 2);
    constexpr size_t kDelay = 90 * 2;
    ASSERT_EQ(heard.size(), kDelay + want.size());
    EXPECT_TRUE(std::all_of(heard.begin(), heard.begin() + kDelay, [](int16_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), heard.begin() + kDelay));
}

TEST_F(AptxRoadTest, TenBlocksEndOnTheFourthBuffer) {
    const auto data = counting_data(20 * 256);
    player->PlayCart(QString::fromStdString(cart("ten.daf", aptx_cart(data, true, 2, 10))));
    ASSERT_TRUE(ends());
    EXPECT_EQ(sink->written().size(), 4u * 2048);
    EXPECT_EQ(sink->written(), decode(std::vector<uint8_t>(data.begin(), data.begin() + 2048), 2));
}

TEST_F(AptxRoadTest, ShortFileDecodesWhatWasReadThenSilence) {
    const auto data = counting_data(3 * 512 + 256);
    player->PlayCart(QString::fromStdString(cart("short.daf", aptx_cart(data, true, 2, 100))));
    ASSERT_TRUE(ends());
    auto expected = decode(data, 2);
    expected.resize(expected.size() + 2048, 0);
    EXPECT_EQ(sink->written(), expected);
}

TEST_F(AptxRoadTest, IntroFillsSixtyFourBuffersPerSecondPlusOne) {
    const auto data = counting_data(400 * 512);
    select(cart("intro.daf", aptx_cart(data, true, 2, 1000)));
    player->IntroClick();
    ASSERT_TRUE(ends());
    EXPECT_EQ(sink->written().size(), 321u * 2048);
    EXPECT_EQ(display.audio_type, "aptX");
    EXPECT_EQ(state.IntroBufferLimit.load(), 320);
}

// A refill that the output has cancelled (a stop or reset while it ran)
// reads nothing from the cart and counts nothing: the stream stays where it
// is for the refills that follow.
TEST_F(AptxRoadTest, ACancelledRefillReadsNothing) {
    const auto data = counting_data(400 * 512);
    player->PlayCart(QString::fromStdString(cart("cancel.daf", aptx_cart(data, true, 2, 1000))));
    ASSERT_TRUE(playing());
    ASSERT_GE(state.AptxFile, 0);
    const off_t at = ::lseek(state.AptxFile, 0, SEEK_CUR);
    const uint32_t consumed = state.BytesConsumed.load();
    const int32_t buffers = state.BuffersDone.load();
    std::vector<char> block(mm::WaveHdrDataOffset + 2048);
    auto* hdr = reinterpret_cast<mm::TMMWaveHdr*>(block.data());
    *hdr = mm::TMMWaveHdr{};
    hdr->WaveHdr.lpData = mm::WaveHdrData(hdr);
    hdr->WaveHdr.dwBufferLength = 2048;
    bool more = false;
    {
        const mm::TMMRefillScope scope([] { return true; });
        player->WaveOutBufferLoad(hdr, more);
    }
    EXPECT_EQ(hdr->WaveHdr.dwBytesRecorded, 0u);
    EXPECT_EQ(::lseek(state.AptxFile, 0, SEEK_CUR), at);
    EXPECT_EQ(state.BytesConsumed.load(), consumed);
    EXPECT_EQ(state.BuffersDone.load(), buffers);
    EXPECT_TRUE(state.AptxStreaming.load());
    player->StopButtonClick();
}

// Intro and Outro last their seconds on every rate and channel count: the
// data they take is counted by the stream's own data rate. Stereo 32 kHz
// keeps its counts (an intro of s x 1.024 s and one buffer, an outro of the
// last s seconds less a block), and the others match it in time.
TEST_F(AptxRoadTest, IntroAndOutroLastTheirSecondsOnEveryRateAndChannelCount) {
    struct Case {
        bool stereo;
        int rate_code;
        int32_t rate;
        int32_t intro_buffers;  // filled before the last one, at 5 s
    } cases[] = {{true, 2, 32000, 320}, {true, 3, 16000, 160}, {false, 2, 32000, 160}, {false, 3, 16000, 80}};
    constexpr int32_t kSeconds = 5;
    const auto data = counting_data(400 * 512);
    const auto blocks = static_cast<int32_t>(data.size() / 256);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const int channels = c.stereo ? 2 : 1;
        const double frames_per_buffer = 2048.0 / 2 / channels;
        const double buffer_s = frames_per_buffer / c.rate;
        select(cart("io" + std::to_string(n) + ".daf", aptx_cart(data, c.stereo, c.rate_code, blocks)));

        sink->clear_record();
        player->IntroClick();
        ASSERT_TRUE(ends(player->stopsHandled()));
        EXPECT_EQ(state.IntroBufferLimit.load(), c.intro_buffers);
        const double intro_s = static_cast<double>(sink->written().size()) / 2048 * buffer_s;
        EXPECT_NEAR(intro_s, kSeconds * 1.024, buffer_s + 1e-9);

        sink->clear_record();
        player->OutroClick();
        ASSERT_TRUE(ends(player->stopsHandled()));
        const size_t written = sink->written().size();
        const double outro_s = static_cast<double>(written) / 2048 * buffer_s;
        EXPECT_NEAR(outro_s, kSeconds, 2 * buffer_s);
        // ... and they are the cart's last seconds.
        const size_t start =
            CartPlayback::aptx_outro_start(static_cast<uint32_t>(blocks), kSeconds, c.rate * channels / 2);
        ASSERT_LE(start + written / 4, data.size());
        EXPECT_EQ(sink->written(),
                  decode(std::vector<uint8_t>(data.begin() + static_cast<long>(start),
                                              data.begin() + static_cast<long>(start + written / 4)),
                         channels));
        EXPECT_GE(start + written / 4, data.size() - 3 * 256);
        ++n;
    }
}

TEST(AptxOutroStart, Offsets) {
    EXPECT_EQ(CartPlayback::aptx_outro_start(1000, 5, 32000), (1000u - 626u) * 256u);
    // Mono 16 kHz holds 8000 bytes a second: 156 blocks for 5 s.
    EXPECT_EQ(CartPlayback::aptx_outro_start(1000, 5, CartPlayback::aptx_bytes_per_second(16000, 1)),
              (1000u - 157u) * 256u);
    EXPECT_EQ(CartPlayback::aptx_outro_start(100, 10, 16000), 0u);
    // Computed in 64 bits: the start of a long cart lies past 2^32 bytes.
    EXPECT_EQ(CartPlayback::aptx_outro_start(0xFFFFFFFFu, 60, 32000), (0xFFFFFFFFull - 7501) * 256);
    EXPECT_EQ(CartPlayback::aptx_outro_start(5, 60, 32000), 0u);
}

TEST_F(AptxRoadTest, OutroPlaysFromItsStartToTheLengthEnd) {
    const auto data = counting_data(700 * 256);
    select(cart("outro.daf", aptx_cart(data, true, 2, 700)));
    player->OutroClick();
    ASSERT_TRUE(ends());
    const size_t start = (700 - 626) * 256;
    // From 74 blocks on until 698 blocks are consumed: 312 buffers.
    EXPECT_EQ(sink->written(),
              decode(std::vector<uint8_t>(data.begin() + start, data.begin() + start + 312 * 512), 2));
}

// The same outro where the cart's audio passes 2^32 bytes (a sparse file):
// its start and the consumed-byte count lie past 32 bits.
TEST_F(AptxRoadTest, OutroOfACartPastFourGibibytesPlaysItsEnd) {
    constexpr uint64_t k4G = uint64_t{1} << 32;
    const auto data = counting_data(700 * 256);
    CartSpec big_cart = aptx_cart({}, true, 2, static_cast<int32_t>(k4G / 256 + 700));
    const std::string path = folder.file("long.daf");
    fixtures::write_sparse_file(path, fixtures::make_cart_bytes(big_cart), 256 + k4G + data.size(),
                                {{256 + k4G, data}});
    select(path);
    player->OutroClick();
    ASSERT_TRUE(ends());
    const size_t start = (700 - 626) * 256;
    EXPECT_EQ(sink->written(),
              decode(std::vector<uint8_t>(data.begin() + start, data.begin() + start + 312 * 512), 2));
}

TEST_F(AptxRoadTest, LengthAndRunningTimeTexts) {
    select(cart("mono.daf", aptx_cart(counting_data(512), false, 0, 1000)));
    player->PlayCart(QString::fromStdString(state.CurrentCartPath.toStdString()));
    EXPECT_EQ(display.length, "00:00:32");
    EXPECT_EQ(state.AptxKbps, 64);
    ASSERT_TRUE(ends());
    state.AptxKbps = 256;
    state.BytesConsumed = 32000;
    player->Timer1Timer();
    EXPECT_EQ(display.time, "00:00:01");
    EXPECT_EQ(display.khz, 16);
}

TEST_F(AptxRoadTest, CartThatCannotBeOpenedPlaysNothingAndDropsTheDecoder) {
    const std::string path = cart("a.daf", aptx_cart(counting_data(4096), true, 2, 16));
    player->PlayCart(QString::fromStdString(path));
    ASSERT_TRUE(ends());
    // A folder: the header read fails (message) and the old apt-X header stays.
    player->PlayCart(QString::fromStdString(folder.path()));
    EXPECT_FALSE(messages.service.shown.empty());
    EXPECT_FALSE(player->aptxRoadActive());
    EXPECT_EQ(state.AptxHandle, 0);
    EXPECT_FALSE(player->Timer1().isActive());
    EXPECT_FALSE(playing());
}

// Without the codec library each press on an apt-X cart is told once, naming
// the cart, and plays nothing; with it the same presses play without a word,
// and a PCM cart plays either way.
TEST_F(PlaybackFixture, APressOnAnAptxCartWithoutTheCodecLibraryIsTold) {
    ASSERT_TRUE(state.AptxLoaded);
    const std::string aptx = cart("3001.daf", aptx_cart(counting_data(64 * 1024), true, 2, 256));
    CartSpec pcm_spec;
    pcm_spec.audio = counting_data(48000);
    const std::string pcm_cart = cart("1001.daf", pcm_spec);
    const QString told =
        "Error Loading Soft aptX, Quelmo should continu but playback of aptX encoded files is "
        "not possible.\n" +
        QString::fromStdString(aptx);
    const struct {
        const char* press;
        std::function<void()> run;
    } presses[] = {
        {"Play", [&] { player->PlayCart(QString::fromStdString(aptx)); }},
        {"Intro", [&] { player->IntroClick(); }},
        {"Outro", [&] { player->OutroClick(); }},
    };
    const auto stop = [&] {
        if (!playing()) return;
        const int stops = player->stopsHandled();
        player->StopButtonClick();
        ASSERT_TRUE(ends(stops));
    };
    for (const bool loaded : {false, true}) {
        state.AptxLoaded = loaded;
        for (const auto& p : presses) {
            SCOPED_TRACE(std::string(p.press) + (loaded ? ", library loaded" : ", no library"));
            messages.service.shown.clear();
            select(aptx);
            p.run();
            EXPECT_EQ(player->aptxRoadActive(), loaded);
            EXPECT_EQ(playing(), loaded);
            if (loaded) {
                EXPECT_TRUE(messages.service.shown.empty());
            } else {
                ASSERT_EQ(messages.service.shown.size(), 1u);
                EXPECT_EQ(messages.service.shown[0].caption, "Quelmo");
                EXPECT_EQ(messages.service.shown[0].text, told);
            }
            stop();
        }
        messages.service.shown.clear();
        player->PlayCart(QString::fromStdString(pcm_cart));
        EXPECT_TRUE(playing());
        EXPECT_TRUE(messages.service.shown.empty());
        stop();
    }
}

// Seek while held: the read position is where the test left it.
struct AptxSeekTest : AptxRoadTest {};

TEST_F(AptxSeekTest, RewindStopsAtTheAudioStartAndForwardMovesOn) {
    for (auto version : {fixtures::CartVersion::V12, fixtures::CartVersion::V14}) {
        SCOPED_TRACE(static_cast<int>(version));
        const auto data = counting_data(2000 * 256);
        select(cart(version == fixtures::CartVersion::V14 ? "v14.daf" : "v12.daf",
                    aptx_cart(data, true, 2, 2000, version)));
        const int stops = player->stopsHandled();
        player->PlayButtonClick();
        ASSERT_TRUE(playing());
        const off_t audio = version == fixtures::CartVersion::V14 ? 2048 : 256;
        const off_t started = audio + 30 * 512;
        EXPECT_EQ(::lseek(state.AptxFile, 0, SEEK_CUR), started);
        // Far enough in that one step back stays inside the audio: it goes back by
        // exactly 3 x 32768 bytes, and the output plays on.
        player->FForwardClick();
        ASSERT_EQ(::lseek(state.AptxFile, 0, SEEK_CUR), started + 3 * 32768);
        player->FForwardClick();
        ASSERT_EQ(::lseek(state.AptxFile, 0, SEEK_CUR), started + 6 * 32768);
        const uint32_t far = state.BytesConsumed.load();
        player->RewindClick();
        EXPECT_TRUE(playing());
        EXPECT_FALSE(paused());
        EXPECT_EQ(::lseek(state.AptxFile, 0, SEEK_CUR), started + 3 * 32768);
        EXPECT_EQ(state.BytesConsumed.load(), far - 3 * 32768);
        // Near the start it stops at the audio start, not in the header.
        player->RewindClick();
        player->RewindClick();
        EXPECT_EQ(::lseek(state.AptxFile, 0, SEEK_CUR), audio);
        EXPECT_EQ(state.BytesConsumed.load(), 0u);
        EXPECT_EQ(state.BuffersDone.load(), 0);
        player->PauseButtonClick();
        const off_t after_rewind = ::lseek(state.AptxFile, 0, SEEK_CUR);
        const off_t before = after_rewind;
        const uint32_t consumed = state.BytesConsumed.load();
        EXPECT_TRUE(player->SeekAptx(true, 3));
        EXPECT_EQ(::lseek(state.AptxFile, 0, SEEK_CUR), before + 3 * 32768);
        EXPECT_EQ(state.BytesConsumed.load(), consumed + 3 * 32768);
        EXPECT_TRUE(player->SeekAptx(false, 1));
        EXPECT_EQ(::lseek(state.AptxFile, 0, SEEK_CUR), before + 2 * 32768);
        EXPECT_EQ(state.BytesConsumed.load(), consumed + 2 * 32768);
        player->StopButtonClick();
        ASSERT_TRUE(pump_until([&] { return player->stopsHandled() > stops && !player->aptxRoadActive(); }));
    }
}

// The highlight moves to a cart with the other header while one plays, and Rew
// near the start goes back to where the playing cart's audio begins: the
// decoder gets the playing cart's audio from its first byte again, no header
// bytes and nothing skipped.
TEST_F(AptxSeekTest, RewindAfterTheHighlightMovedKeepsThePlayingCartsAudioStart) {
    using fixtures::CartVersion;
    const struct {
        CartVersion played, highlighted;
    } cases[] = {{CartVersion::V14, CartVersion::V12}, {CartVersion::V12, CartVersion::V14}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        const auto data = counting_data(200 * 256);
        // Two blocks past the data: after the rewind the length test ends the stream on its last buffer.
        const std::string played =
            cart("p" + std::to_string(n) + ".daf", aptx_cart(data, true, 2, 202, c.played));
        const std::string other = cart("h" + std::to_string(n) + ".daf",
                                       aptx_cart(counting_data(4096), true, 2, 16, c.highlighted));
        ++n;
        sink->clear_record();
        const int stops = player->stopsHandled();
        select(played);
        player->PlayButtonClick();
        ASSERT_TRUE(playing());
        select(other);
        // The start has loaded 30 buffers (15,360 bytes): one step back passes the audio start.
        player->RewindClick();
        ASSERT_TRUE(ends(stops));
        std::vector<uint8_t> fed(data.begin(), data.begin() + 30 * 512);
        fed.insert(fed.end(), data.begin(), data.end());
        EXPECT_EQ(sink->written(), decode(fed, 2));
    }
}

// While the last buffers play out, after the length test has ended the
// stream (some half a second at 30 buffers), the running time stays at the
// end of what was read instead of dropping to 00:00:00. Rew or Fwd then:
// nothing more is read, so the read position and the count stay where the
// stream ended, and what plays out is the cart up to its length.
TEST_F(AptxSeekTest, DuringThePlayOutTheRunningTimeIsWhatIsHeardAndASeekMovesNothing) {
    const struct {
        const char* name;
        void (CartPlayback::*click)();
    } cases[] = {{"Rew", &CartPlayback::RewindClick}, {"Fwd", &CartPlayback::FForwardClick}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Mono 32000 Hz (128 kbit/s); past 3 x 32768 bytes, so that one step
        // back from where the reading stopped stays inside the audio.
        const auto data = counting_data(300 * 512);
        constexpr int32_t kLoads = 200;  // the length test ends the stream on this load
        select(cart("end" + std::to_string(n) + ".daf", aptx_cart(data, false, 2, 2 * kLoads + 2)));
        sink->clear_record();
        const int stops = player->stopsHandled();
        player->PlayButtonClick();
        ASSERT_TRUE(playing());
        ++n;
        // One buffer back at a time, only while the ring is full, up to the last load.
        int played = 0;
        ASSERT_TRUE(pump_until([&] {
            if (state.BuffersDone.load() >= kLoads) return true;
            if (sink->queued() >= 30) played += static_cast<int>(sink->complete(1));
            return false;
        }));
        ASSERT_TRUE(playing());
        ASSERT_GT(sink->queued(), 0u);  // the play-out is still to come
        // What has been heard, 32 ms a buffer: 400 blocks (6.4 s) are read,
        // and the queued buffers are still to be heard.
        const QString heard = hmsText(played * 32);
        EXPECT_EQ(heard, "00:00:05");
        player->Timer1Timer();
        EXPECT_EQ(display.time, heard);
        EXPECT_EQ(state.BytesConsumed.load(), uint64_t{kLoads} * 512);
        const off_t at = ::lseek(state.AptxFile, 0, SEEK_CUR);
        ASSERT_EQ(at, 256 + kLoads * 512);
        (player.get()->*c.click)();
        EXPECT_TRUE(playing());
        EXPECT_EQ(::lseek(state.AptxFile, 0, SEEK_CUR), at);
        EXPECT_EQ(state.BytesConsumed.load(), uint64_t{kLoads} * 512);
        player->Timer1Timer();
        EXPECT_EQ(display.time, heard);
        ASSERT_TRUE(ends(stops));
        // The close clears the count; the display keeps the last time heard.
        EXPECT_EQ(state.BytesConsumed.load(), 0u);
        EXPECT_GE(display.time, heard);
        EXPECT_LE(display.time, QStringLiteral("00:00:06"));
        EXPECT_EQ(sink->written(),
                  decode(std::vector<uint8_t>(data.begin(), data.begin() + kLoads * 512), 1));
    }
}

TEST_F(AptxSeekTest, ForwardPastTheEndEndsTheStream) {
    const auto data = counting_data(80 * 512);
    select(cart("f.daf", aptx_cart(data, true, 2, 100000)));
    player->PlayButtonClick();
    ASSERT_TRUE(playing());
    player->FForwardClick();
    ASSERT_TRUE(ends());
    EXPECT_FALSE(player->aptxRoadActive());
}

}  // namespace
}  // namespace quelmo::playtest
