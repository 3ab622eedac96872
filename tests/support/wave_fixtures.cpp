/*
 * Builds RIFF WAVE byte images in memory for tests, all little-endian, from Chunk descriptions
 * whose size fields and pad bytes can be made to lie. chunk_bytes turns one Chunk into bytes, and
 * riff_image wraps a list of them under a "RIFF" header. The fmt, INFO and sample generators
 * produce the chunk bodies that pcm_wave combines into a plain PCM file. write_file, read_file and
 * TempDir move those images to and from a scratch folder that is deleted when the TempDir is
 * destroyed.
 */
#include "tests/support/wave_fixtures.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace mm::fixtures {

// Low byte first, as RIFF stores every integer.
void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Bytes::at throws std::out_of_range when the field runs past the end, so a truncated image fails
// the test instead of reading garbage.
uint16_t get16(const Bytes& b, size_t at) {
    return uint16_t(b.at(at) | (b.at(at + 1) << 8));
}

uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t(b.at(at)) | (uint32_t(b.at(at + 1)) << 8) | (uint32_t(b.at(at + 2)) << 16) |
           (uint32_t(b.at(at + 3)) << 24);
}

Bytes text_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

static void put_id(Bytes& b, const std::string& id) {
    if (id.size() != 4) throw std::invalid_argument("chunk id must have four characters: " + id);
    b.insert(b.end(), id.begin(), id.end());
}

Bytes chunk_bytes(const Chunk& c) {
    Bytes b;
    put_id(b, c.id);
    // A set size_field is written as is, while the data is still emitted in full, which gives a
    // header that disagrees with its body.
    put32(b, c.size_field.value_or(uint32_t(c.data.size())));
    b.insert(b.end(), c.data.begin(), c.data.end());
    // The pad byte follows odd data but is not counted in the size field: 3 data bytes give size 3
    // and 12 bytes in all.
    if (c.pad && (c.data.size() & 1)) b.push_back(0);
    return b;
}

Bytes riff_image(const std::string& form, const std::vector<Chunk>& chunks,
                 std::optional<uint32_t> riff_size) {
    Bytes body;
    put_id(body, form);
    for (const auto& c : chunks) {
        const Bytes cb = chunk_bytes(c);
        body.insert(body.end(), cb.begin(), cb.end());
    }
    Bytes b;
    put_id(b, "RIFF");
    // The default RIFF size counts the form id and every chunk including its pads, but not the
    // 8-byte "RIFF" header itself.
    put32(b, riff_size.value_or(uint32_t(body.size())));
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg, uint16_t align, uint16_t bits,
               bool with_cb, uint16_t cb, const Bytes& extra) {
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, avg);
    put16(b, align);
    put16(b, bits);
    if (with_cb) {
        put16(b, cb);
        b.insert(b.end(), extra.begin(), extra.end());
    }
    return b;
}

Bytes pcm_fmt(uint16_t bits, uint16_t channels, uint32_t rate) {
    // For example, 16-bit stereo at 44100 gives align 4 and avg 176400, while 8-bit mono gives
    // align 1 and avg equal to the rate.
    const uint16_t align = uint16_t(bits * channels / 8);
    return fmt_body(1, channels, rate, align * rate, align, bits);
}

Chunk info_list(const std::vector<std::pair<std::string, std::string>>& texts) {
    Chunk list{"LIST", text_bytes("INFO")};
    for (const auto& [id, text] : texts) {
        Bytes value = text_bytes(text);
        // With the terminating zero, "ab" becomes 3 data bytes plus a pad, and "abc" becomes 4
        // bytes with no pad.
        value.push_back(0);
        const Bytes sub = chunk_bytes(Chunk{id, value});
        list.data.insert(list.data.end(), sub.begin(), sub.end());
    }
    return list;
}

Chunk disp_chunk(uint32_t type, const Bytes& value) {
    Chunk c{"DISP", {}};
    put32(c.data, type);
    c.data.insert(c.data.end(), value.begin(), value.end());
    return c;
}

Bytes pcm16(uint32_t frames, uint16_t channels, int16_t (*value)(uint32_t, uint16_t)) {
    Bytes b;
    b.reserve(size_t(frames) * channels * 2);
    for (uint32_t f = 0; f < frames; ++f)
        for (uint16_t c = 0; c < channels; ++c) put16(b, uint16_t(value(f, c)));
    return b;
}

int16_t ramp16(uint32_t frame, uint16_t channel) {
    // The value wraps every 65536 steps and is shifted into the signed range: frame 1, channel 0
    // gives 37 - 32768 = -32731.
    return int16_t(int32_t((frame * 37u + channel * 1000u) % 65536u) - 32768);
}

Bytes pcm8(uint32_t frames, uint16_t channels) {
    Bytes b;
    for (uint32_t f = 0; f < frames; ++f)
        for (uint16_t c = 0; c < channels; ++c) b.push_back(uint8_t((f * 3 + c * 50) % 256));
    return b;
}

Bytes pcm_wave(uint16_t bits, uint16_t channels, uint32_t rate, const Bytes& data) {
    return riff_image("WAVE", {Chunk{"fmt ", pcm_fmt(bits, channels, rate)}, Chunk{"data", data}});
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // The stream state is checked after the write, so a file that cannot be opened also throws.
    if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the mutable buffer of tmpl is
    // passed and then kept.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelmo-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace mm::fixtures
