// Info frames and free-format frames, measured through a region (see
// frame_header.h).
#include "codecs/mpeg/frame_header.h"

#include <mpg123.h>

#include <cstring>

#include "codecs/mpeg/region_reader.h"

namespace codecs::mpeg {

// Whether `bytes` are what `frames` frames of the bit rate of `h` hold
// (stated with or without the Info frame itself, as writers differ):
// within 2 bytes of their exact average size (bits * per / rate) times the
// count, which the padding bits of a stream of one rate keep. lame's come
// within 1.8. A bound of a padding byte a frame would not tell such a
// stream from an Info frame restated over a long stream of its rate and a
// few frames of a lower one.
bool averages_to(int64_t bytes, int64_t frames, const uint8_t* h) {
    int64_t bits = 0;
    int rate = 0, per = 0;
    if (!frame_rates(h, bits, rate, per)) return false;
    for (const int64_t n : {frames, frames + 1}) {
        // |bytes - n * bits * per / rate| <= 2, in whole numbers.
        const int64_t off = bytes * rate - n * bits * per;
        if (n > 0 && off >= -2 * int64_t{rate} && off <= 2 * int64_t{rate}) return true;
    }
    return false;
}

// Reads through the region, which it leaves at its start.
Stated stated_bytes(Region& r) {
    const auto read_at = [&r](int64_t at, uint8_t* out, size_t n) {
        r.pos = at;
        return region_read(&r, out, n) == static_cast<mpg123_ssize_t>(n);
    };
    Stated stated;
    uint8_t b[64];
    int64_t at = 0;
    if (read_at(0, b, 10)) at = id3v2_bytes(b);
    // A free-format stream has its Info frame too, of its frames' size.
    if (read_at(at, b, sizeof b) && header_valid(b) && ((b[1] >> 1) & 3) == 1) {
        const bool mpeg1 = ((b[1] >> 3) & 3) == 3, mono = (b[3] >> 6) == 3, crc = (b[1] & 1) == 0;
        const size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        const uint8_t* xing = b + 4 + (crc ? 2 : 0) + side;
        const uint8_t* vbri = b + 4 + 32;
        if (std::memcmp(xing, "Xing", 4) == 0 || std::memcmp(xing, "Info", 4) == 0) {
            const uint32_t flags = big_endian32(xing + 4);
            const int64_t bytes = (flags & 2) ? big_endian32(xing + ((flags & 1) ? 12 : 8)) : 0;
            if (flags & 2) stated.bytes = at + bytes;
            stated.one_rate = std::memcmp(xing, "Info", 4) == 0 && (flags & 3) == 3 &&
                              averages_to(bytes, big_endian32(xing + 8), b);
        } else if (std::memcmp(vbri, "VBRI", 4) == 0) {
            stated.bytes = at + big_endian32(vbri + 10);
        }
    }
    r.pos = 0;
    return stated;
}

// A free-format frame's size: the distance to the next header of its
// stream, as a decoder finds it. That distance must hold the header, its
// CRC word and (Layer III) its side information, and the frames after it
// must keep it (within a padding byte) up to the region's end or for a few
// frames more. Headers closer than that are no frame whatever follows:
// libmpg123 measures a free-format frame the same way and plays none of
// them. 0 for no frame.
int64_t free_frame_bytes(Window& w, int64_t at, const uint8_t* h) {
    constexpr size_t kMost = 4096;  // beyond any free-format frame (2,880 bytes at 640 kbit/s and 32 kHz)
    constexpr int kKeptBy = 3;      // frames after the first that keep its size
    const bool mpeg1 = ((h[1] >> 3) & 3) == 3, mono = (h[3] >> 6) == 3, crc = (h[1] & 1) == 0;
    const bool layer3 = ((h[1] >> 1) & 3) == 1;
    const size_t side = layer3 ? (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17)) : 12;
    const size_t least = 4 + (crc ? 2 : 0) + side;
    size_t n = 0;
    const uint8_t* b = w.view(at, kMost + 4, n);
    for (size_t k = 4; k + 4 <= n; ++k) {
        if (!same_stream(h, b + k)) continue;
        if (k < least) return 0;
        const int64_t k64 = static_cast<int64_t>(k);
        // Each next header k bytes on, or one byte either side (padding).
        int64_t next = at + k64;
        int kept = 0;
        while (kept < kKeptBy && next + k64 + 1 + 4 <= w.size()) {
            bool found = false;
            for (const int64_t d : {k64, k64 - 1, k64 + 1}) {
                uint8_t third[4];
                if (w.copy(next + d, third, 4) == 4 && same_stream(h, third)) {
                    next += d;
                    found = true;
                    break;
                }
            }
            if (!found) break;
            ++kept;
        }
        if (kept == kKeptBy || next + k64 + 1 + 4 > w.size()) return k64;
    }
    return 0;
}

}  // namespace codecs::mpeg
