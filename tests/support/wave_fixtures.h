// Builders of RIFF WAVE byte images for the tests: chunks with true or lying
// size fields, "fmt " records of any shape, LIST INFO lists and PCM sample
// data, plus a scratch folder that removes itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mm::fixtures {

using Bytes = std::vector<uint8_t>;

// One chunk. `size_field` replaces the true size in the header; `pad` adds the
// pad byte after odd data (as a well-formed file has).
struct Chunk {
    std::string id;  // four characters
    Bytes data;
    std::optional<uint32_t> size_field{};
    bool pad = true;
};

void put16(Bytes& b, uint16_t v);
void put32(Bytes& b, uint32_t v);
uint16_t get16(const Bytes& b, size_t at);
uint32_t get32(const Bytes& b, size_t at);
Bytes text_bytes(const std::string& s);

// The bytes of one chunk: id, size, data, pad byte.
Bytes chunk_bytes(const Chunk& c);
// A whole RIFF form: "RIFF", size (true or `riff_size`), form type, chunks.
Bytes riff_image(const std::string& form, const std::vector<Chunk>& chunks,
                 std::optional<uint32_t> riff_size = std::nullopt);

// A "fmt " chunk body field by field; `with_cb` adds the cbSize field and
// `extra` follows it.
Bytes fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t avg, uint16_t align, uint16_t bits,
               bool with_cb = false, uint16_t cb = 0, const Bytes& extra = {});
// A consistent 16-byte PCM "fmt " body.
Bytes pcm_fmt(uint16_t bits, uint16_t channels, uint32_t rate);

// A "LIST" chunk of type "INFO" with one sub-chunk per (id, text); texts get
// their zero byte and odd ones a pad byte.
Chunk info_list(const std::vector<std::pair<std::string, std::string>>& texts);
// A "DISP" chunk: the type, then the value bytes.
Chunk disp_chunk(uint32_t type, const Bytes& value);

// Interleaved 16-bit little-endian samples: frame f, channel c gets value(f, c).
Bytes pcm16(uint32_t frames, uint16_t channels, int16_t (*value)(uint32_t frame, uint16_t channel));
// A ramp that differs per frame and channel.
int16_t ramp16(uint32_t frame, uint16_t channel);
// 8-bit samples: (frame * 3 + channel * 50) mod 256.
Bytes pcm8(uint32_t frames, uint16_t channels);

// A well-formed PCM WAVE file image: "fmt " (16 bytes), "data".
Bytes pcm_wave(uint16_t bits, uint16_t channels, uint32_t rate, const Bytes& data);

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace mm::fixtures
