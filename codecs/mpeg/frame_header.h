// MPEG audio frame headers, ID3v2 tag headers and Info frames: their
// arithmetic alone. Reading them from a file is region_reader's.
//
// Thread contract: nothing here keeps state or reads a file; every function
// is pure (inline, since the looks for streams call them at every byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace codecs::mpeg {

// The bit rate (bits a second) and sample rate of the header h, and the
// bytes per bit a second its frames hold, times the sample rate (a frame
// holds bits * per / rate bytes, before padding); false for no valid header
// of a fixed bit rate.
inline bool frame_rates(const uint8_t* h, int64_t& bits, int& rate, int& per) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    const int version = (h[1] >> 3) & 3;      // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    const int layer = 4 - ((h[1] >> 1) & 3);  // 4 = reserved
    const int rate_index = (h[2] >> 2) & 3;
    const int bit_index = h[2] >> 4;
    if (version == 1 || layer == 4 || rate_index == 3 || bit_index == 0 || bit_index == 15) return false;
    static const int rates[3] = {44100, 48000, 32000};
    rate = rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    static const int kbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 Layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 Layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 Layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 Layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 Layers II, III
    };
    const int row = version == 3 ? layer - 1 : (layer == 1 ? 3 : 4);
    bits = int64_t(kbps[row][bit_index]) * 1000;
    per = layer == 1 ? 48 : (layer == 3 && version != 3) ? 72 : 144;
    return true;
}

// Bytes of the MPEG audio frame whose header is h; 0 for no valid header.
inline int64_t frame_bytes(const uint8_t* h) {
    int64_t bits = 0;
    int rate = 0, per = 0;
    if (!frame_rates(h, bits, rate, per)) return 0;
    const int pad = (h[2] >> 1) & 1;
    // Layer I counts in slots of 4 bytes.
    if (per == 48) return (12 * bits / rate + pad) * 4;
    return per * bits / rate + pad;
}

// Whether `h` is a frame header, of a fixed bit rate or of free format
// (bit rate index 0, whose frame size only the next frame's header tells).
inline bool header_valid(const uint8_t* h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    const int version = (h[1] >> 3) & 3, layer = 4 - ((h[1] >> 1) & 3);
    return version != 1 && layer != 4 && ((h[2] >> 2) & 3) != 3 && (h[2] >> 4) != 15;
}

inline bool free_format(const uint8_t* h) {
    return header_valid(h) && (h[2] >> 4) == 0;
}

// Bytes of a Layer III frame's side information, which follows its header
// (and its CRC word, where it has one).
inline size_t side_info_bytes(bool mpeg1, bool mono) {
    return mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
}

// The offsets from a Layer III frame's start at which an Info (Xing, LAME)
// tag may start, the first where the encoders write it: after the header
// and the side information. lame writes it there even in a frame whose
// header says a CRC word follows; a writer that leaves room for that word
// puts it 2 bytes further on.
inline void info_tag_offsets(const uint8_t* h, size_t at[2]) {
    const bool mpeg1 = ((h[1] >> 3) & 3) == 3, mono = (h[3] >> 6) == 3, crc = (h[1] & 1) == 0;
    at[0] = 4 + side_info_bytes(mpeg1, mono);
    at[1] = at[0] + (crc ? 2 : 0);
}

// The whole length of the ID3v2 tag whose 10-byte header is `h` (its
// footer included), or 0 when `h` starts none.
inline int64_t id3v2_bytes(const uint8_t* h) {
    if (std::memcmp(h, "ID3", 3) != 0) return 0;
    return 10 +
           ((int64_t(h[6] & 0x7F) << 21) | (int64_t(h[7] & 0x7F) << 14) | (int64_t(h[8] & 0x7F) << 7) |
            int64_t(h[9] & 0x7F)) +
           ((h[5] & 0x10) ? 10 : 0);
}

inline uint32_t big_endian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// What an Info (Xing, LAME) or VBRI frame at the start of a stream says.
struct Stated {
    // the region bytes up to the end of the stream it describes; INT64_MAX
    // when there is none or it states no size. Files joined end to end hold
    // more than their first one's Info frame states.
    int64_t bytes = INT64_MAX;
    // An Info frame by the name "Info" that states bytes and frames which
    // frames of its own bit rate hold marks a stream of one bit rate. A
    // "Xing" one or a VBRI frame marks a variable one, and an editor that
    // joins files may leave the first one's "Info" over parts of other rates.
    bool one_rate = false;
};

// Whether `bytes` are what `frames` frames of the bit rate of `h` hold
// (stated with or without the Info frame itself, as writers differ).
bool averages_to(int64_t bytes, int64_t frames, const uint8_t* h);

// Whether the header `next` continues the stream of `h`: the same version,
// layer, sample rate and channel count, and a bit rate index of free format
// exactly where `h` has one.
inline bool same_stream(const uint8_t* h, const uint8_t* next) {
    return header_valid(next) && (next[1] & 0xFE) == (h[1] & 0xFE) && (next[2] & 0x0C) == (h[2] & 0x0C) &&
           ((next[3] >> 6) == 3) == ((h[3] >> 6) == 3) && free_format(next) == free_format(h);
}

}  // namespace codecs::mpeg
