// Fixture writers for cart files, cut files and inventory files, and a
// temporary folder, shared by the tests and the benchmarks.
// Everything is made in code; nothing is copied from elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/cart_header.h"
#include "store/inventory.h"

namespace quelmo::fixtures {

// A folder made for one test and removed with everything in it afterwards.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // With a trailing "/".
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + std::string(name); }

  private:
    std::string path_;
};

enum class CartVersion { V12, V13, V14 };

// Format bytes (byte 110) of the three audio types.
inline constexpr uint8_t kFormatPCM = 0x00;
inline constexpr uint8_t kFormatMPEG = 0x68;  // bits 3, 5, 6
inline constexpr uint8_t kFormatAptX = 0x66;  // bits 1, 2, 5, 6
inline constexpr uint8_t kFormatStereo = 0x80;
uint8_t format_byte(CartAudioCode type, bool stereo);

// Everything a cart file's header can say. Defaults make a mono PCM single cart
// of version 1.2 at 48000 Hz whose length is taken from its audio.
struct CartSpec {
    CartVersion version = CartVersion::V12;
    std::optional<std::string> version_text;  // in place of the version's own text
    std::string description;
    std::string agency;
    std::string log_length;
    std::optional<int32_t> length_blocks;  // default: audio bytes / 256, rounded up
    int rate_code = 0;                     // 0 48000, 1 44100, 2 32000, 3 16000
    uint8_t rate_byte_other_bits = 0;      // bits of byte 109 besides 3-4
    uint8_t format = kFormatPCM;           // byte 110 as it stands
    uint16_t start_date = 0;
    uint16_t end_date = 0;
    uint8_t owner = 0;
    uint32_t aux_mark = 0;  // single carts
    bool multi_cut = false;
    int8_t next_cut = 0;                // multi-cut carts: byte 132
    std::vector<int8_t> cuts;           // multi-cut carts: slots from byte 133 (at most 98)
    int mpeg_rate_code = 0;             // bits 4-7 of byte 245
    std::optional<uint32_t> kind_word;  // in place of the single / multi-cut word
    // Version 1.4: what bytes 252-255 of the file hold (the kind word is at 2044).
    uint32_t bytes_252_in_v14 = 0;
    std::vector<uint8_t> audio;  // written after the header
};

// The header view that cart_spec describes (the first 256 bytes as the reader sees them).
CartHeader make_header(const CartSpec& cart_spec);
// The whole file: header (256 or 2048 bytes) and audio.
std::vector<uint8_t> make_cart_bytes(const CartSpec& cart_spec);

// Writes a file of the given bytes; throws std::runtime_error when it cannot.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
void write_file(const std::string& path, std::string_view bytes);

void write_cart_file(const std::string& path, const CartSpec& cart_spec);
// Writes cut n of the cart at cart_path (CutFileName) and returns its path.
std::string write_cut_file(const std::string& cart_path, int n, const CartSpec& cart_spec);

// An inventory record; texts are cut to their fields (a text as long as its
// field has no NUL).
TVESKINV make_inv_record(std::string_view cart, std::string_view description = {},
                         std::string_view log_length = {}, int32_t actual_length = 0, int32_t aux_mark = 0,
                         int32_t begin_date = 0, int32_t end_date = 0);
std::vector<uint8_t> make_inventory_bytes(const std::vector<TVESKINV>& records);
void write_inventory_file(const std::string& path, const std::vector<TVESKINV>& records);

// Seconds stamp of a day number (the host's rule: (d - 25569) x 86400 + 28800).
int32_t inv_stamp_of_day(int32_t day_number);

// Hostile entries named like carts or inventories: a FIFO (opening it for
// reading would block) and a folder. Throw std::runtime_error when they cannot be made.
void make_fifo(const std::string& path);
void make_folder(const std::string& path);

// Big-endian 16-bit PCM of a sine tone, as carts store PCM.
std::vector<uint8_t> pcm_tone_be(int frames, int channels, int rate, double hz = 440.0,
                                 double amplitude = 0.5);

}  // namespace quelmo::fixtures
