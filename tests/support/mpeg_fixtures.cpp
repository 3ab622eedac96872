#include "tests/support/mpeg_fixtures.h"

#include <twolame.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>

namespace fixtures {

// The frame count is rounded, so 0.5 s at 44100 gives 22050 frames. Channel c plays freq times (c
// + 1), so channels differ, and amplitude is a fraction of full scale (32767).
std::vector<int16_t> tone_pcm(int rate, int channels, double seconds, double freq, double amplitude) {
    const size_t frames = static_cast<size_t>(std::llround(seconds * rate));
    std::vector<int16_t> pcm(frames * static_cast<size_t>(channels));
    for (size_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            const double v =
                amplitude * std::sin(2.0 * std::numbers::pi * freq * (c + 1) * static_cast<double>(i) / rate);
            pcm[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] =
                static_cast<int16_t>(std::lround(v * 32767.0));
        }
    }
    return pcm;
}

namespace {

// Rates below 32000 take the MPEG-2 branch here and in encode_mp2 alike, with smaller defaults:
// mono 64 or 96 kbps, otherwise 96 or 192.
int default_kbps(const Mp2Options& o) {
    const bool lsf = o.rate < 32000;
    if (lsf) return o.channels == 1 ? 64 : 96;
    return o.channels == 1 ? 96 : 192;
}

}  // namespace

// Returns an empty vector when the encoder cannot be created, when its parameters are rejected, or
// when any encode or flush call fails. PCM goes in chunks of four 1152-frame blocks with a 64 KiB
// output buffer; a trailing partial frame of samples is dropped by the integer division.
std::vector<uint8_t> encode_mp2(const std::vector<int16_t>& pcm, const Mp2Options& options) {
    twolame_options* enc = twolame_init();
    if (!enc) return {};
    std::vector<uint8_t> out;
    twolame_set_verbosity(enc, 0);
    twolame_set_num_channels(enc, options.channels);
    twolame_set_in_samplerate(enc, options.rate);
    twolame_set_out_samplerate(enc, options.rate);
    twolame_set_version(enc, options.rate < 32000 ? TWOLAME_MPEG2 : TWOLAME_MPEG1);
    twolame_set_mode(enc, options.channels == 1  ? TWOLAME_MONO
                          : options.joint_stereo ? TWOLAME_JOINT_STEREO
                                                 : TWOLAME_STEREO);
    twolame_set_bitrate(enc, options.kbps > 0 ? options.kbps : default_kbps(options));
    if (options.vbr) {
        twolame_set_VBR(enc, 1);
        twolame_set_VBR_level(enc, 5.0f);
    }
    if (twolame_init_params(enc) == 0) {
        const int frames = static_cast<int>(pcm.size() / static_cast<size_t>(options.channels));
        constexpr int kChunk = 1152 * 4;
        std::vector<unsigned char> buf(1 << 16);
        bool ok = true;
        for (int done = 0; done < frames && ok; done += kChunk) {
            const int n = std::min(kChunk, frames - done);
            std::vector<short> chunk(pcm.begin() + static_cast<std::ptrdiff_t>(done) * options.channels,
                                     pcm.begin() + static_cast<std::ptrdiff_t>(done + n) * options.channels);
            int got;
            if (options.channels == 1) {
                // Mono passes the same buffer as both left and right input.
                got = twolame_encode_buffer(enc, chunk.data(), chunk.data(), n, buf.data(),
                                            static_cast<int>(buf.size()));
            } else {
                got = twolame_encode_buffer_interleaved(enc, chunk.data(), n, buf.data(),
                                                        static_cast<int>(buf.size()));
            }
            if (got < 0)
                ok = false;
            else
                out.insert(out.end(), buf.begin(), buf.begin() + got);
        }
        // Flush runs only after every chunk succeeded; a failed flush discards everything encoded
        // so far.
        const int got = ok ? twolame_encode_flush(enc, buf.data(), static_cast<int>(buf.size())) : -1;
        if (got < 0)
            out.clear();
        else
            out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    // The encoder is closed on every path past a successful init, including rejected parameters.
    twolame_close(&enc);
    return out;
}

// Each frame is the same fixed 4-byte header followed by 28 zero bytes, 32 bytes a frame; zero or
// negative counts give an empty vector.
std::vector<uint8_t> silent_layer_one_frames(int frames) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < frames; ++i) {
        const uint8_t header[4] = {0xFF, 0xFF, 0x14, 0xC0};
        bytes.insert(bytes.end(), header, header + 4);
        bytes.insert(bytes.end(), 28, 0);
    }
    return bytes;
}

// Each frame is packed bit by bit, most significant bit first, with random but well-formed
// content; the same seed and count always give the same bytes.
std::vector<uint8_t> random_layer_one_frames(int frames, uint32_t seed) {
    constexpr size_t kFrameBytes = 384;  // 12 * 384000 / 48000 slots of 4 bytes
    constexpr int kBits = static_cast<int>(kFrameBytes) * 8;
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes;
    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> frame(kFrameBytes, 0);
        int bit = 0;
        // put writes the low `width` bits of value at the running bit position; the frame starts
        // zeroed, so only one bits need ORing in.
        const auto put = [&](uint32_t value, int width) {
            for (int k = width - 1; k >= 0; --k, ++bit)
                if ((value >> k) & 1)
                    frame[static_cast<size_t>(bit / 8)] |= static_cast<uint8_t>(0x80 >> (bit % 8));
        };
        put(0xFFFFC400u, 32);  // MPEG-1 Layer I, no CRC, 384 kbit/s, 48 kHz, stereo
        // Allocations (0 none, else alloc + 1 bits a sample) as long as the
        // frame holds their scale factors and 12 samples each.
        int alloc[32][2] = {};
        // Bits left after the header and the 4-bit allocation fields of 32 subbands by 2 channels:
        // 3072 - 32 - 256 = 2784. An allocation a costs 6 scale-factor bits plus 12 samples of a +
        // 1 bits, e.g. a = 3 costs 54; a draw that does not fit stays 0, so later subbands get
        // what is left.
        int left = kBits - 32 - 32 * 2 * 4;
        for (int sb = 0; sb < 32; ++sb)
            for (int ch = 0; ch < 2; ++ch) {
                // The lowest 8 subbands draw allocations 0 to 8, the rest 0 to 4.
                const int a = static_cast<int>(rng() % (sb < 8 ? 9 : 5));
                const int cost = a ? 6 + 12 * (a + 1) : 0;
                if (cost <= left) {
                    alloc[sb][ch] = a;
                    left -= cost;
                }
            }
        for (int sb = 0; sb < 32; ++sb)
            for (int ch = 0; ch < 2; ++ch) put(static_cast<uint32_t>(alloc[sb][ch]), 4);
        for (int sb = 0; sb < 32; ++sb)
            for (int ch = 0; ch < 2; ++ch)
                if (alloc[sb][ch]) put(4 + rng() % 40, 6);  // 63 is no scale factor
        // Samples go out sample index first, then subband, then channel, matching how each of the
        // 12 sample slots is laid out in turn.
        for (int s = 0; s < 12; ++s)
            for (int sb = 0; sb < 32; ++sb)
                for (int ch = 0; ch < 2; ++ch)
                    if (const int a = alloc[sb][ch]) {
                        const uint32_t all_ones = (1u << (a + 1)) - 1;  // no sample code
                        // Taking rng() modulo the all-ones value keeps every code below it, so the
                        // all-ones code never appears.
                        put(rng() % all_ones, a + 1);
                    }
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

std::vector<uint8_t> make_mp2_tone(const Mp2Options& options, double seconds, double freq) {
    return encode_mp2(tone_pcm(options.rate, options.channels, seconds, freq), options);
}

// Fields longer than their slot are cut and shorter ones stay zero-padded, since the block starts
// zeroed. With track > 0 the comment is cut to 28 bytes so byte 125 is zero and byte 126 holds the
// track, truncated to one byte.
std::vector<uint8_t> id3v1_block(const std::string& title, const std::string& artist,
                                 const std::string& album, const std::string& year,
                                 const std::string& comment, int track, int genre) {
    std::vector<uint8_t> b(128, 0);
    std::memcpy(b.data(), "TAG", 3);
    auto put = [&](size_t at, const std::string& s, size_t len) {
        std::memcpy(b.data() + at, s.data(), std::min(len, s.size()));
    };
    put(3, title, 30);
    put(33, artist, 30);
    put(63, album, 30);
    put(93, year, 4);
    if (track > 0) {
        put(97, comment, 28);
        b[125] = 0;
        b[126] = static_cast<uint8_t>(track);
    } else {
        put(97, comment, 30);
    }
    b[127] = static_cast<uint8_t>(genre);
    return b;
}

std::vector<uint8_t> filler_header(size_t size) {
    std::vector<uint8_t> h(size, 0);
    const char text[] = "Quelmo test header - not audio";
    // The text is cut to `size`; the byte at its terminator's index stays zero, and every later
    // byte gets a repeating printable pattern from 0x20 to 0x6F.
    std::memcpy(h.data(), text, std::min(size, sizeof text - 1));
    for (size_t i = sizeof text; i < size; ++i) h[i] = static_cast<uint8_t>(0x20 + i % 0x50);
    return h;
}

// Counts consecutive well-formed frames from byte 0 and stops at the first bad sync, reserved
// field or frame running past the end, so a leading tag or trailing bytes end the count instead of
// being skipped.
int count_mpeg_frames(const std::vector<uint8_t>& data) {
    static const int kBitrates[2][3][16] = {
        // MPEG-1: layer I, II, III
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
        // MPEG-2 and 2.5
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
    static const int kRates[3] = {44100, 48000, 32000};
    size_t pos = 0;
    int frames = 0;
    while (pos + 4 <= data.size()) {
        const uint8_t* h = data.data() + pos;
        if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) break;
        const int version = (h[1] >> 3) & 3;  // 0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1
        const int layer = 4 - ((h[1] >> 1) & 3);
        const int br_index = h[2] >> 4;
        const int sr_index = (h[2] >> 2) & 3;
        const int padding = (h[2] >> 1) & 1;
        // Reserved version, reserved layer code, free or invalid bitrate index and reserved rate
        // index all end the scan.
        if (version == 1 || layer == 4 || br_index == 0 || br_index == 15 || sr_index == 3) break;
        const bool mpeg1 = version == 3;
        int rate = kRates[sr_index];
        // The table holds MPEG-1 rates: MPEG-2 halves them and MPEG-2.5 quarters them.
        if (version == 2) rate /= 2;
        if (version == 0) rate /= 4;
        const int kbps = kBitrates[mpeg1 ? 0 : 1][layer - 1][br_index];
        size_t length;
        if (layer == 1)
            length = static_cast<size_t>((12 * kbps * 1000 / rate + padding) * 4);
        else if (layer == 3 && !mpeg1)
            length = static_cast<size_t>(72 * kbps * 1000 / rate + padding);
        else
            length = static_cast<size_t>(144 * kbps * 1000 / rate + padding);
        if (pos + length > data.size()) break;
        pos += length;
        ++frames;
    }
    return frames;
}

std::vector<uint8_t> concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> r(a);
    r.insert(r.end(), b.begin(), b.end());
    return r;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // An empty vector skips fwrite; the result is true only when the write was complete and fclose
    // succeeded.
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace fixtures
