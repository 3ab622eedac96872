// The program's own readers on the PCM and MPEG roads: a cart played through
// the real wave file component and the real MPEG reader reaches the device.
#include "app/reader_roads.h"

#include "tests/app/playback_fixture.h"
#include "tests/support/mpeg_fixtures.h"

namespace quelmo::playtest {
namespace {

struct RealReaders : PlaybackFixture {
    RealReaders() {
        player->setPcmRoad(&wave_road);
        player->setMpegRoad(&mpeg_road);
    }
    // The player unlinks the readers when it goes: it must go first.
    ~RealReaders() override { player.reset(); }
    WaveFileRoad wave_road;
    MpegFileRoad mpeg_road;
};

TEST_F(RealReaders, PcmCartPlaysWholeAndByteSwappedThroughTheWaveFile) {
    fixtures::CartSpec cart_spec;
    cart_spec.rate_code = 1;
    cart_spec.format = fixtures::format_byte(CartAudioCode::PCM, true);
    // 1.5 s: the length shows whole seconds, so a wave that reports no length is seen.
    cart_spec.audio = fixtures::pcm_tone_be(44100 * 3 / 2, 2, 44100);
    const std::string path = cart("1001.daf", cart_spec);
    select(path);
    player->PlayCart(QString::fromStdString(path));
    ASSERT_TRUE(ends());
    std::vector<uint8_t> expect = cart_spec.audio;
    for (size_t i = 0; i + 1 < expect.size(); i += 2) std::swap(expect[i], expect[i + 1]);
    EXPECT_EQ(sink->written(), expect);
    EXPECT_EQ(sink->last_format().nSamplesPerSec, 44100u);
    EXPECT_EQ(sink->last_format().nChannels, 2);
    EXPECT_EQ(display.audio_type, "PCM");
    EXPECT_EQ(wave_road.GetLength(), 1500);
    EXPECT_EQ(display.length, "00:00:01");
}

TEST_F(RealReaders, MpegCartDecodesFromByte256ThroughTheMpegReader) {
    ::fixtures::Mp2Options o;
    o.rate = 48000;
    o.channels = 2;
    o.kbps = 192;
    fixtures::CartSpec cart_spec;
    cart_spec.format = fixtures::format_byte(CartAudioCode::MPEG, true);
    cart_spec.mpeg_rate_code = 10;
    cart_spec.audio = ::fixtures::make_mp2_tone(o, 2.0);
    ASSERT_FALSE(cart_spec.audio.empty());
    const std::string path = cart("2001.daf", cart_spec);
    select(path);
    player->PlayCart(QString::fromStdString(path));
    ASSERT_TRUE(ends());
    EXPECT_EQ(display.audio_type, "MP2");
    EXPECT_EQ(display.length, "00:00:02");
    EXPECT_EQ(sink->last_format().nSamplesPerSec, 48000u);
    // Two seconds of 16-bit stereo, give or take the encoder's padding frames.
    const double seconds = static_cast<double>(sink->written().size()) / (48000.0 * 4);
    EXPECT_NEAR(seconds, 2.0, 0.1);
}

}  // namespace
}  // namespace quelmo::playtest
