/*
 * Builds a test cart holding noise generated from `seed`, stored by one of three roads, together
 * with the samples a reference decoder gives for it. PCM keeps the samples as they are; MPEG
 * encodes Layer II at 48 kHz and 192 kbit/s and decodes it with libmpg123; apt-X encodes and
 * decodes in memory and also keeps the coded bytes.
 */
#include "tests/support/road_carts.h"

#include "tests/support/aptx_fixtures.h"
#include "tests/support/heard_audio.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/reference_audio.h"

namespace quelmo::fixtures {

RoadCart noise_road_cart(CartRoad road, const std::string& description, double seconds, uint32_t seed,
                         const std::string& scratch) {
    const auto frames = static_cast<size_t>(seconds * road_rate(road));
    const std::vector<int16_t> pcm = noise_pcm(frames, 2, seed);
    RoadCart c;
    c.spec.description = description;
    switch (road) {
        case CartRoad::PCM:
            c.spec.format = format_byte(CartAudioCode::PCM, true);
            c.spec.rate_code = 0;
            c.spec.audio = big_endian_bytes(pcm);
            c.audio = pcm;
            break;
        case CartRoad::MPEG: {
            ::fixtures::Mp2Options o;
            o.rate = 48000;
            o.channels = 2;
            o.kbps = 192;
            c.spec.format = format_byte(CartAudioCode::MPEG, true);
            c.spec.rate_code = 0;
            c.spec.mpeg_rate_code = 10;
            c.spec.audio = ::fixtures::encode_mp2(pcm, o);
            ::fixtures::write_file(scratch, c.spec.audio);
            c.audio = mpg123_reference(scratch);
            break;
        }
        case CartRoad::AptX:
            c.spec.format = format_byte(CartAudioCode::AptX, true);
            c.spec.rate_code = 2;
            c.spec.audio = ::fixtures::encode_aptx(pcm, 2);
            c.coded = c.spec.audio;
            c.audio = aptx_reference_stereo(c.spec.audio);
            break;
    }
    return c;
}

}  // namespace quelmo::fixtures
