/*
 * Encodes 16-bit PCM as aptX through the openaptx library. Samples are widened to 24-bit
 * little-endian stereo, with mono fed to both channels, and mono output keeps half of each coded
 * group; the tone helpers encode a half-amplitude tone built by tone_pcm.
 */
#include "tests/support/aptx_fixtures.h"

extern "C" {  // the library's header has no C++ guard
#include <openaptx.h>
}

#include <cstring>

#include "tests/support/mpeg_fixtures.h"

namespace fixtures {

std::vector<uint8_t> encode_aptx(const std::vector<int16_t>& pcm, int channels) {
    if (channels != 1 && channels != 2) return {};
    const size_t ch = static_cast<size_t>(channels);
    // Rounds down to whole groups of 4 frames: 22 stereo samples give 11 frames, then 8.
    const size_t frames = pcm.size() / ch / 4 * 4;
    std::vector<uint8_t> in24(frames * 6);
    for (size_t f = 0; f < frames; ++f) {
        // Multiplying by 256 moves the 16-bit sample into the top of 24 bits.
        const int32_t left = pcm[f * ch] * 256;
        const int32_t right = (ch == 2 ? pcm[f * ch + 1] : pcm[f * ch]) * 256;
        for (int b = 0; b < 3; ++b) {
            in24[f * 6 + static_cast<size_t>(b)] = static_cast<uint8_t>((left >> (8 * b)) & 0xFF);
            in24[f * 6 + 3 + static_cast<size_t>(b)] = static_cast<uint8_t>((right >> (8 * b)) & 0xFF);
        }
    }
    aptx_context* ctx = aptx_init(0);
    if (!ctx) return {};
    std::vector<uint8_t> coded(frames);  // 4 bytes per 4 stereo frames
    size_t written = 0;
    const size_t used = aptx_encode(ctx, in24.data(), in24.size(), coded.data(), coded.size(), &written);
    aptx_finish(ctx);
    // Any partial encode yields an empty result rather than short data.
    if (used != in24.size() || written != coded.size()) return {};
    if (ch == 2) return coded;
    std::vector<uint8_t> mono(frames / 2);
    // Keeps the first 2 of every 4 coded bytes: 8 frames give 8 coded bytes, then 4 mono bytes.
    for (size_t g = 0; g < frames / 4; ++g) std::memcpy(&mono[g * 2], &coded[g * 4], 2);
    return mono;
}

std::vector<int16_t> aptx_tone_pcm(int rate, int channels, double seconds, double freq) {
    return tone_pcm(rate, channels, seconds, freq, 0.5);
}

std::vector<uint8_t> make_aptx_tone(int rate, int channels, double seconds, double freq) {
    return encode_aptx(aptx_tone_pcm(rate, channels, seconds, freq), channels);
}

}  // namespace fixtures
