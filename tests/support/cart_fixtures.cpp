/*
 * Builds cart files and inventory files for tests. make_header turns a CartSpec into a CartHeader
 * of the first 256 bytes. make_cart_bytes widens that header to the 1.4 layout when asked and
 * appends the audio. The write_ functions put the bytes into a file and throw std::runtime_error
 * when the stream fails. TempFolder gives each test a fresh folder under the system temporary
 * folder and removes it in its destructor; the remaining helpers make FIFOs, folders, inventory
 * records and big-endian tone PCM.
 */
#include "tests/support/cart_fixtures.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tools/demo_store.h"

namespace quelmo::fixtures {

TempFolder::TempFolder() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable buffer,
    // which string::data() gives.
    std::string templ = (std::filesystem::temp_directory_path() / "quelmo-test-XXXXXX").string();
    if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot make a temporary folder");
    // path_ always ends in "/", so file() can append a bare name.
    path_ = templ + "/";
}

TempFolder::~TempFolder() {
    // Every failure here lands in ec instead of throwing, since a destructor must not throw; a
    // folder that cannot be removed is left behind.
    std::error_code ec;
    // Folders made read-only by a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec) && !it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    // Permissions are given back only to real folders, not to links, so a link pointing outside
    // the temporary folder changes nothing out there.
    std::filesystem::remove_all(path_, ec);
}

uint8_t format_byte(CartAudioCode type, bool stereo) {
    // Any code other than MPEG and AptX gets the PCM base; stereo only ORs in kFormatStereo, so
    // MPEG stereo gives 0x68 | 0x80 = 0xE8.
    const uint8_t base = type == CartAudioCode::MPEG   ? kFormatMPEG
                         : type == CartAudioCode::AptX ? kFormatAptX
                                                       : kFormatPCM;
    return static_cast<uint8_t>(base | (stereo ? kFormatStereo : 0));
}

namespace {
// Values outside the three named versions fall to the 1.2 text.
std::string_view standard_text(CartVersion v) {
    switch (v) {
        case CartVersion::V13:
            return kCartVersionText13;
        case CartVersion::V14:
            return kCartVersionText14;
        case CartVersion::V12:
        default:
            return kCartVersionText12;
    }
}
}  // namespace

CartHeader make_header(const CartSpec& cart_spec) {
    using namespace cart_field;
    CartHeader h;
    // version_text, when set, replaces the text even when it disagrees with cart_spec.version,
    // which still decides the layout in make_cart_bytes.
    h.set_text(kVersion, kVersionLen,
               cart_spec.version_text ? *cart_spec.version_text : standard_text(cart_spec.version));
    h.set_text(kDescription, kDescriptionLen, cart_spec.description);
    h.set_text(kAgency, kAgencyLen, cart_spec.agency);
    h.set_text(kLogLength, kLogLengthLen, cart_spec.log_length);
    // Without an explicit count the length is the audio in 256-byte blocks, rounded up: 1000 bytes
    // give (1000 + 255) / 256 = 4, and no audio gives 0.
    const int32_t blocks = cart_spec.length_blocks
                               ? *cart_spec.length_blocks
                               : static_cast<int32_t>((cart_spec.audio.size() + 255) / 256);
    h.set_u32(kLengthBlocks, static_cast<uint32_t>(blocks));
    // Bits 3-4 carry rate_code and every other bit comes from rate_byte_other_bits: code 2 with
    // other bits 0xFF gives (0xFF & ~0x18) | (2 << 3) = 0xE7 | 0x10 = 0xF7.
    h.set_u8(kRate, static_cast<uint8_t>((cart_spec.rate_byte_other_bits & ~0x18) |
                                         ((cart_spec.rate_code & 3) << 3)));
    h.set_u8(kFormat, cart_spec.format);
    h.set_u16(kStartDate, cart_spec.start_date);
    h.set_u16(kEndDate, cart_spec.end_date);
    h.set_u8(kOwner, cart_spec.owner);
    // A multi-cut cart writes its next cut and cut table and no aux mark; a single cart writes
    // only the aux mark.
    if (cart_spec.multi_cut) {
        h.set_u8(kNextCut, static_cast<uint8_t>(cart_spec.next_cut));
        // Cuts past kCartCutSlots are dropped without notice.
        const std::size_t n = std::min(cart_spec.cuts.size(), kCartCutSlots);
        for (std::size_t i = 0; i < n; ++i) h.set_u8(kCutTable + i, static_cast<uint8_t>(cart_spec.cuts[i]));
    } else {
        h.set_u32(kAuxMark, cart_spec.aux_mark);
    }
    // The low four bits already in the header are kept and the high four take mpeg_rate_code, so
    // code 10 puts 0xA0 there.
    h.set_u8(kMpegRate,
             static_cast<uint8_t>((h.u8(kMpegRate) & 0x0F) | ((cart_spec.mpeg_rate_code & 15) << 4)));
    // The kind word is written last, and an explicit kind_word overrides the one that multi_cut
    // selects.
    h.set_u32(kKind, cart_spec.kind_word   ? *cart_spec.kind_word
                     : cart_spec.multi_cut ? kCartKindMultiCut
                                           : kCartKindSingle);
    return h;
}

std::vector<uint8_t> make_cart_bytes(const CartSpec& cart_spec) {
    const CartHeader h = make_header(cart_spec);
    std::vector<uint8_t> bytes(h.bytes.begin(), h.bytes.end());
    // A 1.4 header is kCartHeaderSize14 bytes long, zero past the first 256. Its kind word moves
    // to kKind14, and the old kind position holds bytes_252_in_v14, lowest byte first.
    if (cart_spec.version == CartVersion::V14) {
        bytes.resize(kCartHeaderSize14, 0);
        std::copy_n(h.bytes.begin() + cart_field::kKind, 4, bytes.begin() + cart_field::kKind14);
        for (int i = 0; i < 4; ++i)
            bytes[cart_field::kKind + static_cast<std::size_t>(i)] =
                static_cast<uint8_t>(cart_spec.bytes_252_in_v14 >> (8 * i));
    }
    // The audio always starts right after the header, at 256 or at kCartHeaderSize14.
    bytes.insert(bytes.end(), cart_spec.audio.begin(), cart_spec.audio.end());
    return bytes;
}

void write_file(const std::string& path, std::string_view bytes) {
    // trunc replaces any existing file of that name.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The stream is tested after close, so a failed flush of the last bytes also throws.
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    write_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void write_cart_file(const std::string& path, const CartSpec& cart_spec) {
    write_file(path, make_cart_bytes(cart_spec));
}

std::string write_cut_file(const std::string& cart_path, int n, const CartSpec& cart_spec) {
    const std::string path = CutFileName(cart_path, n);
    write_cart_file(path, cart_spec);
    return path;
}

TVESKINV make_inv_record(std::string_view cart, std::string_view description, std::string_view log_length,
                         int32_t actual_length, int32_t aux_mark, int32_t begin_date, int32_t end_date) {
    return demo::inventory_record(cart, description, log_length, actual_length, aux_mark, begin_date,
                                  end_date);
}

std::vector<uint8_t> make_inventory_bytes(const std::vector<TVESKINV>& records) {
    // The records are laid out as on disk.
    std::vector<uint8_t> bytes(records.size() * sizeof(TVESKINV));
    // The records are copied byte for byte, padding included; the check keeps memcpy away from the
    // data pointer of an empty vector.
    if (!records.empty()) std::memcpy(bytes.data(), records.data(), bytes.size());
    return bytes;
}

void write_inventory_file(const std::string& path, const std::vector<TVESKINV>& records) {
    write_file(path, make_inventory_bytes(records));
}

int32_t inv_stamp_of_day(int32_t day_number) {
    // The product is taken in 64 bits before narrowing: day 25569 gives 28800, and each further
    // day adds 86400, so day 25570 gives 115200.
    return static_cast<int32_t>((static_cast<int64_t>(day_number) - 25569) * 86400 + 28800);
}

void make_fifo(const std::string& path) {
    // mkfifo also fails when the path already exists, which throws too.
    if (::mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("cannot make the FIFO " + path);
}

void make_folder(const std::string& path) {
    std::error_code ec;
    // create_directory returns false for an existing folder, so that counts as a failure as well.
    if (!std::filesystem::create_directory(path, ec))
        throw std::runtime_error("cannot make the folder " + path);
}

std::vector<uint8_t> pcm_tone_be(int frames, int channels, int rate, double hz, double amplitude) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels) * 2);
    for (int i = 0; i < frames; ++i) {
        // Each frame holds one sample repeated in every channel; amplitude 0.5 at a peak gives
        // lround(16383.5) = 16384, written as 0x40 0x00.
        const double v = amplitude * std::sin(2.0 * M_PI * hz * i / rate);
        const auto s = static_cast<int16_t>(std::lround(v * 32767.0));
        for (int c = 0; c < channels; ++c) {
            // High byte first; the cast to uint16_t gives negatives their two's-complement bits,
            // so -1 becomes FF FF.
            out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
            out.push_back(static_cast<uint8_t>(s & 0xFF));
        }
    }
    return out;
}

}  // namespace quelmo::fixtures
