// Cart files of the host playout system (????.daf) and the routines that read
// their headers.
//
// A cart file is a header followed by audio to the end of the file. The header
// is 256 bytes, 2048 in version 1.4 files; the system reads only the first 256
// bytes of it (CartHeader), with the kind word of a 1.4 file taken from its
// bytes 2044-2047. Numbers are little-endian, texts are Windows-1252 bytes that
// end at their first NUL within their field; texts are handed out as bytes.
//
// Thread contract: free functions without state; any thread. Each call opens
// and closes the file itself, for shared reading.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/dates.h"

namespace quelmo {

inline constexpr std::size_t kCartHeaderSize = 256;
inline constexpr std::size_t kCartHeaderSize14 = 2048;  // version 1.4 files
inline constexpr std::size_t kCartAudioStart = 256;     // PCM and MPEG, every version
inline constexpr std::size_t kCartCutSlots = 98;

inline constexpr uint32_t kCartKindSingle = 0xFE7F808Fu;
inline constexpr uint32_t kCartKindMultiCut = 0xDADADADAu;

// Version codes of CartFileVersion.
inline constexpr int kCartVersion12 = 0;  // "Digital Audio Data File Version 1.2"
inline constexpr int kCartVersion13 = 1;  // "DAF File Version 1.3"
inline constexpr int kCartVersion14 = 2;  // "DAF File Version 1.4"
inline constexpr int kCartVersionNone = 3;

inline constexpr std::string_view kCartVersionText12 = "Digital Audio Data File Version 1.2";
inline constexpr std::string_view kCartVersionText13 = "DAF File Version 1.3";
inline constexpr std::string_view kCartVersionText14 = "DAF File Version 1.4";

// Audio type of a cart (CartAudioType), from the header's format byte.
enum class CartAudioCode : int { PCM = 0, MPEG = 1, AptX = 2 };

// Sample rates by rate code (bits 3-4 of byte 109).
inline constexpr std::array<int32_t, 4> kCartSampleRates = {48000, 44100, 32000, 16000};

// The host's MPEG bit rates in kbit/s by code (bits 4-7 of byte 245); codes 0-3
// carry no rate (0 here).
inline constexpr std::array<int32_t, 16> kCartMpegBitRates = {0,   0,   0,   0,   32,  64,  96,  112,
                                                              128, 160, 192, 224, 256, 320, 384, 512};

// Field offsets and widths of the header view.
namespace cart_field {
inline constexpr std::size_t kVersion = 0, kVersionLen = 37;
inline constexpr std::size_t kDescription = 37, kDescriptionLen = 26;
inline constexpr std::size_t kAgency = 63, kAgencyLen = 17;
inline constexpr std::size_t kLogLength = 80, kLogLengthLen = 25;
inline constexpr std::size_t kLengthBlocks = 105;
inline constexpr std::size_t kRate = 109;
inline constexpr std::size_t kFormat = 110;
inline constexpr std::size_t kStartDate = 111;
inline constexpr std::size_t kEndDate = 113;
inline constexpr std::size_t kOwner = 126;
inline constexpr std::size_t kAuxMark = 132;  // single cart
inline constexpr std::size_t kNextCut = 132;  // multi-cut cart
inline constexpr std::size_t kCutTable = 133;
inline constexpr std::size_t kMpegRate = 245;
inline constexpr std::size_t kKind = 252;
inline constexpr std::size_t kKind14 = 2044;  // where a 1.4 file keeps its kind word
}  // namespace cart_field

// The 256-byte view of a cart file header.
struct CartHeader {
    std::array<uint8_t, kCartHeaderSize> bytes{};

    // Raw little-endian access at a byte offset of the view.
    uint8_t u8(std::size_t at) const { return bytes[at]; }
    uint16_t u16(std::size_t at) const;
    uint32_t u32(std::size_t at) const;
    int32_t i32(std::size_t at) const { return static_cast<int32_t>(u32(at)); }
    void set_u8(std::size_t at, uint8_t v) { bytes[at] = v; }
    void set_u16(std::size_t at, uint16_t v);
    void set_u32(std::size_t at, uint32_t v);
    // The text of a field: up to its first NUL within the field, else the whole field.
    std::string text(std::size_t at, std::size_t width) const;
    // Puts a text into a field, cut to the field's width, NUL-filled after it.
    void set_text(std::size_t at, std::size_t width, std::string_view value);

    std::string version_text() const { return text(cart_field::kVersion, cart_field::kVersionLen); }
    std::string description() const { return text(cart_field::kDescription, cart_field::kDescriptionLen); }
    std::string agency() const { return text(cart_field::kAgency, cart_field::kAgencyLen); }
    std::string log_length() const { return text(cart_field::kLogLength, cart_field::kLogLengthLen); }
    int32_t length_blocks() const { return i32(cart_field::kLengthBlocks); }
    uint8_t rate_byte() const { return u8(cart_field::kRate); }
    uint8_t format_byte() const { return u8(cart_field::kFormat); }
    int rate_code() const { return (rate_byte() >> 3) & 3; }
    int32_t sample_rate() const { return kCartSampleRates[static_cast<std::size_t>(rate_code())]; }
    bool stereo() const { return (format_byte() & 0x80) != 0; }
    int channels() const { return stereo() ? 2 : 1; }
    uint16_t start_date() const { return u16(cart_field::kStartDate); }  // days, see cart_day_to_date
    uint16_t end_date() const { return u16(cart_field::kEndDate); }
    uint8_t owner() const { return u8(cart_field::kOwner); }         // station owner() + 1
    uint32_t aux_mark() const { return u32(cart_field::kAuxMark); }  // single carts, in blocks
    int8_t next_cut() const { return static_cast<int8_t>(u8(cart_field::kNextCut)); }  // multi-cut carts
    // Cut number of slot 0..97 (multi-cut carts).
    int8_t cut_number(std::size_t slot) const {
        return static_cast<int8_t>(u8(cart_field::kCutTable + slot));
    }
    int mpeg_rate_code() const { return (u8(cart_field::kMpegRate) >> 4) & 15; }
    int32_t mpeg_bit_rate() const { return kCartMpegBitRates[static_cast<std::size_t>(mpeg_rate_code())]; }
    uint32_t kind_word() const { return u32(cart_field::kKind); }
    bool is_single() const { return kind_word() == kCartKindSingle; }
    bool is_multi_cut() const { return kind_word() == kCartKindMultiCut; }
};

// A header day value d is the day number d + 366 (days after 1899-12-30), so
// d = 1 is 1 January 1901.
inline int32_t cart_day_number(uint16_t day) {
    return static_cast<int32_t>(day) + 366;
}
inline CivilDate cart_day_to_date(uint16_t day) {
    return date_from_day_number(cart_day_number(day));
}

// Version code 0-3 of the bytes at the start of a header.
int cart_version_of(std::span<const uint8_t> header_start);
inline int cart_version_of(const CartHeader& h) {
    return cart_version_of(std::span<const uint8_t>(h.bytes));
}

// True with header = the view of the file's header; false when the file cannot
// be opened (missing, no access, not a regular file) or read, header untouched.
bool ReadCartFileHeader(CartHeader& header, const std::string& path);
// The same for the file `name` in the folder open as `dir_fd` (a folder scan
// opens each cart relative to the folder instead of resolving its path again).
bool ReadCartFileHeaderAt(CartHeader& header, int dir_fd, const char* name);

// The first count bytes of the file, zero where the file is shorter or cannot
// be read. Reports no failure.
std::vector<uint8_t> ReadFileStart(const std::string& path, std::size_t count);

// Version code 0-3 from the first 256 bytes of the file.
int CartFileVersion(const std::string& path);

CartAudioCode CartAudioType(const CartHeader& header);
CartAudioCode cart_audio_type_of(uint8_t format_byte);

// Play time of blocks 256-byte blocks at kbps kbit/s: blocks x 2048 / kbps,
// truncated toward zero, 0 when either is 0; computed in 64 bits and held to the
// 32-bit range.
int32_t BlocksToMs(int32_t blocks, int32_t kbps);

// Cut n of a cart: the path without its last four characters, "-", n with at
// least two characters, ".daf" ("/x/1234.daf", 3 -> "/x/1234-03.daf").
std::string CutFileName(const std::string& cart_path, int n);

// Where the audio of an apt-X cart starts: 2048 in version 1.4 files, else 256.
inline std::size_t aptx_audio_start(int version) {
    return version == kCartVersion14 ? kCartHeaderSize14 : 256;
}

}  // namespace quelmo
