/*
 * Decodes cart audio with libmpg123 and libopenaptx into interleaved 16-bit samples, for
 * comparison with what a device rendered. mpg123_reference reads a whole file in 16 KiB chunks;
 * aptx_reference_stereo decodes a buffer in one call and narrows its 24-bit output;
 * aptx_road_stereo joins chosen spans of the coded bytes and decodes them as one stream.
 */
#include "tests/support/reference_audio.h"

#include <mpg123.h>
extern "C" {  // the library's header has no C++ guard
#include <openaptx.h>
}

#include <algorithm>
#include <cstring>

namespace quelmo::fixtures {

std::vector<int16_t> mpg123_reference(const std::string& path, long extra_flags) {
    std::vector<int16_t> out;
    mpg123_init();
    int err = 0;
    mpg123_handle* mh = mpg123_new(nullptr, &err);
    if (!mh) return out;
    mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET | extra_flags, 0.0);
    // Gapless trimming and automatic resampling are turned off, so the output keeps every decoded
    // sample at the file's own rate.
    mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_AUTO_RESAMPLE, 0.0);
    // Only signed 16-bit output is allowed, at every rate the library lists, mono or stereo, so
    // the bytes can be copied straight into int16 samples.
    mpg123_format_none(mh);
    const long* rates = nullptr;
    size_t count = 0;
    mpg123_rates(&rates, &count);
    for (size_t i = 0; i < count; ++i)
        mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open(mh, path.c_str()) == MPG123_OK) {
        unsigned char buf[16384];
        for (;;) {
            size_t done = 0;
            const int r = mpg123_read(mh, buf, sizeof buf, &done);
            if (done >= 2) {
                const size_t at = out.size();
                out.resize(at + done / 2);
                std::memcpy(out.data() + at, buf, done / 2 * 2);
            }
            // MPG123_NEW_FORMAT only reports the stream's format and reading goes on; MPG123_DONE
            // or any error ends the loop.
            if (r != MPG123_OK && r != MPG123_NEW_FORMAT) break;
        }
        mpg123_close(mh);
    }
    mpg123_delete(mh);
    return out;
}

std::vector<int16_t> aptx_reference_stereo(const std::vector<uint8_t>& coded) {
    aptx_context* ctx = aptx_init(0);
    if (!ctx) return {};
    std::vector<uint8_t> out24(coded.size() / 4 * 24 + 24);
    size_t written = 0;
    aptx_decode(ctx, coded.data(), coded.size(), out24.data(), out24.size(), &written);
    aptx_finish(ctx);
    std::vector<int16_t> out(written / 3);
    for (size_t i = 0; i < out.size(); ++i) {
        // Sign-extends the little-endian 24-bit sample, then rounds to 16 bits by adding half a
        // step; e.g. 384 gives (384 + 128) >> 8 = 2.
        int32_t v = out24[3 * i] | (out24[3 * i + 1] << 8) | (out24[3 * i + 2] << 16);
        if (v & 0x800000) v -= 0x1000000;
        out[i] = static_cast<int16_t>(std::clamp((v + 128) >> 8, -32768, 32767));
    }
    return out;
}

std::vector<int16_t> aptx_road_stereo(const std::vector<uint8_t>& coded, const std::vector<RoadSpan>& road) {
    std::vector<uint8_t> bytes;
    for (const auto& s : road) {
        // Spans starting or running past the end are clipped to the coded bytes, so a span wholly
        // out of range adds nothing.
        const size_t from = std::min(s.from, coded.size());
        const size_t n = std::min(s.frames, coded.size() - from);
        bytes.insert(bytes.end(), coded.begin() + static_cast<long>(from),
                     coded.begin() + static_cast<long>(from + n));
    }
    return aptx_reference_stereo(bytes);
}

}  // namespace quelmo::fixtures
