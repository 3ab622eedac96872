/*
 * Reads and decodes cart file headers: little-endian and text access to the 256-byte CartHeader
 * view, the version text, the audio type bits, play time and cut file names. A header read fills a
 * local view with read_fully. For a 1.4 file it then puts the four bytes found at 2044 into the
 * view's kind word at 252. The caller's header is assigned only when the first read succeeds.
 * ReadFileStart and CartFileVersion report no failure and fall back to zero bytes.
 */
#include "store/cart_header.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>

#include "platform/file_names.h"

namespace quelmo {

// The second byte is the high one, so bytes 0x34 0x12 give 0x1234. Offsets are not checked, so at
// + 1 here, and at + 3 in u32 and set_u32, must lie within the 256 bytes.
uint16_t CartHeader::u16(std::size_t at) const {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

uint32_t CartHeader::u32(std::size_t at) const {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) | (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

void CartHeader::set_u16(std::size_t at, uint16_t v) {
    bytes[at] = static_cast<uint8_t>(v);
    bytes[at + 1] = static_cast<uint8_t>(v >> 8);
}

void CartHeader::set_u32(std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

std::string CartHeader::text(std::size_t at, std::size_t width) const {
    const auto* begin = reinterpret_cast<const char*>(bytes.data() + at);
    const auto* end = std::find(begin, begin + width, '\0');
    return std::string(begin, end);
}

// The whole field is zeroed first, so a shorter value ends in NULs. A value of width bytes or more
// leaves no NUL, and text() then returns the whole field.
void CartHeader::set_text(std::size_t at, std::size_t width, std::string_view value) {
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(at),
              bytes.begin() + static_cast<std::ptrdiff_t>(at + width), uint8_t{0});
    std::memcpy(bytes.data() + at, value.data(), std::min(width, value.size()));
}

int cart_version_of(std::span<const uint8_t> header_start) {
    // The version text ends at its first NUL, within its field.
    const std::size_t field = std::min(header_start.size(), cart_field::kVersionLen);
    const auto* begin = reinterpret_cast<const char*>(header_start.data());
    std::string_view text(begin, static_cast<std::size_t>(std::find(begin, begin + field, '\0') - begin));
    // Bytes 1-32 (control characters and space) are trimmed from both ends, and the match is a
    // prefix match: " DAF File Version 1.4 beta\r" gives kCartVersion14.
    auto is_trimmed = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 1 && u <= 32;
    };
    while (!text.empty() && is_trimmed(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_trimmed(text.back())) text.remove_suffix(1);
    if (text.starts_with(kCartVersionText12)) return kCartVersion12;
    if (text.starts_with(kCartVersionText14)) return kCartVersion14;
    if (text.starts_with(kCartVersionText13)) return kCartVersion13;
    return kCartVersionNone;
}

// The block starts as count zero bytes and is zeroed again after a negative read_fully result, so
// a missing file looks like a file of zeros.
std::vector<uint8_t> ReadFileStart(const std::string& path, std::size_t count) {
    std::vector<uint8_t> block(count, 0);
    UniqueFd fd = open_header_file(path);
    if (!fd) return block;
    if (read_fully(fd.get(), block.data(), count) < 0) std::fill(block.begin(), block.end(), uint8_t{0});
    return block;
}

namespace {

// The view of the header of a file open for reading; false when it cannot be read.
bool read_header_view(int fd, CartHeader& header) {
    // Reading into a local view leaves header with its old bytes when the 256-byte read fails.
    CartHeader view;
    if (read_fully(fd, view.bytes.data(), view.bytes.size()) < 0) return false;
    if (cart_version_of(view) == kCartVersion14) {
        // The kind word of a 1.4 file ends its 2048-byte header; what a shorter
        // file lacks of it reads as zero, and so does all of it after a read error.
        uint8_t kind[4] = {0, 0, 0, 0};
        std::size_t got = 0;
        // pread reads at 2044 + got without moving the file offset. EINTR retries, 0 (end of file)
        // stops with the rest still zero, and any other error zeroes all four bytes.
        while (got < sizeof kind) {
            const ssize_t n =
                ::pread(fd, kind + got, sizeof kind - got, static_cast<off_t>(cart_field::kKind14 + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) std::fill(std::begin(kind), std::end(kind), uint8_t{0});
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        std::copy_n(kind, 4, view.bytes.begin() + cart_field::kKind);
    }
    header = view;
    return true;
}

}  // namespace

bool ReadCartFileHeader(CartHeader& header, const std::string& path) {
    UniqueFd fd = open_header_file(path);
    return fd && read_header_view(fd.get(), header);
}

bool ReadCartFileHeaderAt(CartHeader& header, int dir_fd, const char* name) {
    UniqueFd fd = open_header_file_at(dir_fd, name);
    return fd && read_header_view(fd.get(), header);
}

int CartFileVersion(const std::string& path) {
    return cart_version_of(ReadFileStart(path, kCartHeaderSize));
}

// Only bits 1-6 count (bit 7 is the stereo flag). 0x66 has bits 1-2 and 5-6 both 3, so it is AptX.
// 0x68 has 0, 1, 3 in those pairs, so it is MPEG. Every other pattern is PCM.
CartAudioCode cart_audio_type_of(uint8_t b) {
    const int bits12 = (b >> 1) & 3, bits34 = (b >> 3) & 3, bits56 = (b >> 5) & 3;
    if (bits12 == 3 && bits56 == 3) return CartAudioCode::AptX;
    if (bits34 == 1 && bits12 == 0 && bits56 == 3) return CartAudioCode::MPEG;
    return CartAudioCode::PCM;
}

CartAudioCode CartAudioType(const CartHeader& header) {
    return cart_audio_type_of(header.format_byte());
}

// 1000 blocks at 128 kbit/s give 1000 x 2048 / 128 = 16000 ms. Only the quotient is clamped, so
// 2147483647 blocks at 1 kbit/s give INT32_MAX.
int32_t BlocksToMs(int32_t blocks, int32_t kbps) {
    if (blocks == 0 || kbps == 0) return 0;
    const int64_t ms = static_cast<int64_t>(blocks) * 2048 / kbps;
    return static_cast<int32_t>(
        std::clamp<int64_t>(ms, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// A path under four characters leaves an empty stem, giving "-03.daf". Numbers of 10 or more, and
// negative ones, go unpadded through std::to_string: -3 gives "--3.daf".
std::string CutFileName(const std::string& cart_path, int n) {
    const std::string stem =
        cart_path.size() >= 4 ? cart_path.substr(0, cart_path.size() - 4) : std::string();
    // Only 0-9 have a single character; they get one "0" in front.
    const std::string number =
        (n >= 0 && n <= 9) ? std::string{'0', static_cast<char>('0' + n)} : std::to_string(n);
    return stem + "-" + number + ".daf";
}

}  // namespace quelmo
