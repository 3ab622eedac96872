/*
 * Writes a demo cart store: cart files, each a header plus audio, built from CartSpec values, with
 * PCM, MPEG Layer II and apt-X tone audio generated on the spot. write_demo_store drives the whole
 * run. Its lambdas fill CartSpecs into one list, each entry goes through cart_bytes and
 * write_file, a multi-cut cart and two cut files follow, and the same list then feeds the binary
 * inventory. It returns a listing of each written file with a short description.
 * write_demo_settings is separate and writes a settings file only when has_settings_file finds
 * none.
 */
#include "tools/demo_store.h"

#include <sys/stat.h>
#include <twolame.h>
extern "C" {  // the library's header has no C++ guard
#include <openaptx.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "platform/file_names.h"
#include "store/cart_header.h"
#include "store/inventory.h"
#include "store/settings.h"

namespace quelmo::demo {
namespace {

// Selects the version text in the header; V14 also makes cart_bytes lengthen the header and move
// its kind word.
enum class CartVersion { V12, V13, V14 };

// What one demo cart's header says, and the audio behind it.
struct CartSpec {
    CartVersion version = CartVersion::V12;
    std::string description;
    std::string agency;
    std::string log_length;
    std::optional<int32_t> length_blocks;  // default: audio bytes / 256, rounded up
    int rate_code = 0;                     // 0 48000, 1 44100, 2 32000, 3 16000
    uint8_t format = 0;                    // byte 110
    uint16_t start_date = 0;
    uint16_t end_date = 0;
    uint8_t owner = 0;
    uint32_t aux_mark = 0;  // single carts
    bool multi_cut = false;
    int8_t next_cut = 0;
    std::vector<int8_t> cuts;
    int mpeg_rate_code = 0;  // bits 4-7 of byte 245
    std::vector<uint8_t> audio;
};

// Indexed by rate_code, in the order given in CartSpec; only aptx_cart reads it to get the sample
// rate in Hz.
constexpr int kRates[] = {48000, 44100, 32000, 16000};

// The stereo bit 0x80 is ORed onto a base that depends on the coding; PCM's base is zero, so mono
// PCM is 0x00 and stereo PCM 0x80.
uint8_t format_byte(CartAudioCode type, bool stereo) {
    const uint8_t base = type == CartAudioCode::MPEG ? 0x68 : type == CartAudioCode::AptX ? 0x66 : 0x00;
    return static_cast<uint8_t>(base | (stereo ? 0x80 : 0));
}

// Any version other than V13 or V14 gets the 1.2 text.
std::string_view version_text(CartVersion v) {
    return v == CartVersion::V13   ? kCartVersionText13
           : v == CartVersion::V14 ? kCartVersionText14
                                   : kCartVersionText12;
}

// Each header field is filled from the spec through the cart_field offsets, and then the audio is
// appended. Unless length_blocks is set, the length rounds the audio up to 256-byte blocks: 352800
// bytes of 1002 give 1379 blocks.
std::vector<uint8_t> cart_bytes(const CartSpec& c) {
    using namespace cart_field;
    CartHeader h;
    h.set_text(kVersion, kVersionLen, version_text(c.version));
    h.set_text(kDescription, kDescriptionLen, c.description);
    h.set_text(kAgency, kAgencyLen, c.agency);
    h.set_text(kLogLength, kLogLengthLen, c.log_length);
    h.set_u32(kLengthBlocks,
              static_cast<uint32_t>(c.length_blocks ? *c.length_blocks : (c.audio.size() + 255) / 256));
    // The rate code sits in bits 3 and 4: code 2 becomes 0x10. The mask makes codes above 3 wrap.
    h.set_u8(kRate, static_cast<uint8_t>((c.rate_code & 3) << 3));
    h.set_u8(kFormat, c.format);
    h.set_u16(kStartDate, c.start_date);
    h.set_u16(kEndDate, c.end_date);
    h.set_u8(kOwner, c.owner);
    if (c.multi_cut) {
        h.set_u8(kNextCut, static_cast<uint8_t>(c.next_cut));
        // Cut entries beyond kCartCutSlots are dropped silently.
        const std::size_t n = std::min(c.cuts.size(), kCartCutSlots);
        for (std::size_t i = 0; i < n; ++i) h.set_u8(kCutTable + i, static_cast<uint8_t>(c.cuts[i]));
    } else {
        h.set_u32(kAuxMark, c.aux_mark);
    }
    // The code sits in the high nibble: 10 becomes 0xA0.
    h.set_u8(kMpegRate, static_cast<uint8_t>((c.mpeg_rate_code & 15) << 4));
    h.set_u32(kKind, c.multi_cut ? kCartKindMultiCut : kCartKindSingle);
    std::vector<uint8_t> bytes(h.bytes.begin(), h.bytes.end());
    if (c.version == CartVersion::V14) {
        // A 1.4 header is 2048 bytes long and keeps its kind word at its end.
        bytes.resize(kCartHeaderSize14, 0);
        // The kind word is copied from h.bytes, not bytes, so zeroing its old place afterwards
        // cannot affect the copy.
        std::copy_n(h.bytes.begin() + kKind, 4, bytes.begin() + kKind14);
        std::fill_n(bytes.begin() + kKind, 4, 0);
    }
    bytes.insert(bytes.end(), c.audio.begin(), c.audio.end());
    return bytes;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream is closed before the check so that a failure to flush buffered data is also
    // reported.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

void write_cart_file(const std::string& path, const CartSpec& c) {
    write_file(path, cart_bytes(c));
}

void write_inventory_file(const std::string& path, const std::vector<TVESKINV>& records) {
    // The records are laid out as on disk.
    std::vector<uint8_t> bytes(records.size() * sizeof(TVESKINV));
    // memcpy is skipped when the list is empty, because data() of an empty vector may be null. The
    // bytes include any padding inside the struct.
    if (!records.empty()) std::memcpy(bytes.data(), records.data(), bytes.size());
    write_file(path, bytes);
}

// Seconds stamp of a day number (the host's rule: (d - 25569) x 86400 + 28800).
int32_t inv_stamp_of_day(int32_t day_number) {
    return static_cast<int32_t>((static_cast<int64_t>(day_number) - 25569) * 86400 + 28800);
}

// Header dates count days from 1899-12-30 less 366.
uint16_t header_day(int y, unsigned m, unsigned d) {
    using namespace std::chrono;
    const auto days = sys_days{year{y} / month{m} / day{d}} - sys_days{year{1899} / December / day{30}};
    return static_cast<uint16_t>(days.count() - 366);
}

int32_t serial_day(int y, unsigned m, unsigned d) {
    return header_day(y, m, d) + 366;
}

// Interleaved 16-bit PCM of a tone; channel c plays hz x (c + 1), so the
// channels can be told apart.
std::vector<int16_t> tone_pcm(int rate, int channels, double seconds, double hz) {
    // The frame count is rounded to the nearest whole number: 6 s at 48000 gives 288000 frames.
    const auto frames = static_cast<std::size_t>(std::llround(seconds * rate));
    std::vector<int16_t> pcm(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            pcm[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = static_cast<int16_t>(
                std::lround(0.5 * 32767.0 *
                            std::sin(2.0 * std::numbers::pi * hz * (c + 1) * static_cast<double>(i) / rate)));
    return pcm;
}

// Big-endian 16-bit PCM, as carts store PCM, of a tone (the same on every
// channel) or of a sweep from f0 to f1 Hz.
std::vector<uint8_t> pcm_be(int frames, int channels, int rate, double f0, double f1, double amplitude) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels) * 2);
    double phase = 0.0;
    for (int i = 0; i < frames; ++i) {
        // For a sweep, the phase accumulates a frequency that rises linearly from f0 toward f1
        // across the frames. When f0 equals f1, the direct formula below is used and the phase is
        // ignored.
        phase += 2.0 * M_PI * (f0 + (f1 - f0) * i / frames) / rate;
        const double v = f0 == f1 ? std::sin(2.0 * M_PI * f0 * i / rate) : std::sin(phase);
        const auto s = static_cast<int16_t>(std::lround(v * amplitude * 32767.0));
        for (int c = 0; c < channels; ++c) {
            // High byte first; the cast to uint16_t keeps negative samples' bits intact.
            out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
            out.push_back(static_cast<uint8_t>(s & 0xFF));
        }
    }
    return out;
}

std::vector<uint8_t> pcm_tone_be(int frames, int channels, int rate, double hz) {
    return pcm_be(frames, channels, rate, hz, hz, 0.5);
}

std::vector<uint8_t> pcm_sweep_be(int frames, int channels, int rate, double f0, double f1) {
    return pcm_be(frames, channels, rate, f0, f1, 0.4);
}

// MPEG-1 Layer II of a stereo tone with libtwolame; throws when the encoder fails.
std::vector<uint8_t> mp2_tone(int rate, int kbps, double seconds, double hz) {
    const std::vector<int16_t> pcm = tone_pcm(rate, 2, seconds, hz);
    twolame_options* enc = twolame_init();
    if (!enc) throw std::runtime_error("the MPEG encoder failed");
    twolame_set_verbosity(enc, 0);
    twolame_set_num_channels(enc, 2);
    twolame_set_in_samplerate(enc, rate);
    twolame_set_out_samplerate(enc, rate);
    twolame_set_version(enc, TWOLAME_MPEG1);
    twolame_set_mode(enc, TWOLAME_STEREO);
    twolame_set_bitrate(enc, kbps);
    std::vector<uint8_t> out;
    // When the parameters are rejected, ok stays false, the loop is skipped, and the code ends at
    // the throw below.
    bool ok = twolame_init_params(enc) == 0;
    std::vector<unsigned char> buf(1 << 16);
    const int frames = static_cast<int>(pcm.size() / 2);
    // Input is fed in slices of 4608 stereo frames, four times 1152.
    constexpr int kChunk = 1152 * 4;
    for (int done = 0; ok && done < frames; done += kChunk) {
        const int n = std::min(kChunk, frames - done);
        // The slice holds 2n interleaved samples for n frames.
        std::vector<short> chunk(pcm.begin() + static_cast<std::ptrdiff_t>(done) * 2,
                                 pcm.begin() + static_cast<std::ptrdiff_t>(done + n) * 2);
        const int got =
            twolame_encode_buffer_interleaved(enc, chunk.data(), n, buf.data(), static_cast<int>(buf.size()));
        ok = got >= 0;
        if (ok) out.insert(out.end(), buf.begin(), buf.begin() + got);
    }
    // The encoder is flushed only when every slice succeeded; otherwise got = -1 forces the throw
    // after the encoder is closed.
    const int got = ok ? twolame_encode_flush(enc, buf.data(), static_cast<int>(buf.size())) : -1;
    twolame_close(&enc);
    if (got < 0 || out.empty()) throw std::runtime_error("the MPEG encoder failed");
    out.insert(out.end(), buf.begin(), buf.begin() + got);
    return out;
}

// apt-X of a tone with libopenaptx, in the codec library's layout: stereo as
// LLRR groups, mono as one channel's codewords (coded as two equal channels,
// of which the left is kept). Throws when the encoder fails.
std::vector<uint8_t> aptx_tone(int rate, int channels, double seconds, double hz) {
    const std::vector<int16_t> pcm = tone_pcm(rate, channels, seconds, hz);
    const auto ch = static_cast<std::size_t>(channels);
    // The frame count is rounded down to a multiple of four, because the encoder works on groups
    // of four frames. For example, 160002 frames become 160000.
    const std::size_t frames = pcm.size() / ch / 4 * 4;
    std::vector<uint8_t> in24(frames * 6);
    for (std::size_t f = 0; f < frames; ++f) {
        // Multiplying by 256 widens the 16-bit sample to 24 bits; a mono source feeds both
        // channels.
        const int32_t left = pcm[f * ch] * 256;
        const int32_t right = (ch == 2 ? pcm[f * ch + 1] : pcm[f * ch]) * 256;
        for (std::size_t b = 0; b < 3; ++b) {
            // Each frame is six bytes: left, then right, each as three little-endian bytes.
            in24[f * 6 + b] = static_cast<uint8_t>((left >> (8 * b)) & 0xFF);
            in24[f * 6 + 3 + b] = static_cast<uint8_t>((right >> (8 * b)) & 0xFF);
        }
    }
    aptx_context* ctx = aptx_init(0);
    if (!ctx) throw std::runtime_error("the apt-X encoder failed");
    // One output byte per input frame, so 160000 frames of 3001 give 160000 bytes.
    std::vector<uint8_t> coded(frames);  // 4 bytes per 4 stereo frames
    std::size_t written = 0;
    const std::size_t used = aptx_encode(ctx, in24.data(), in24.size(), coded.data(), coded.size(), &written);
    aptx_finish(ctx);
    // Every input byte must be consumed and the output buffer filled exactly; anything short of
    // that is treated as failure.
    if (used != in24.size() || written != coded.size() || coded.empty())
        throw std::runtime_error("the apt-X encoder failed");
    if (ch == 2) return coded;
    std::vector<uint8_t> mono(frames / 2);
    // From each four-byte LLRR group, the two left bytes are kept: 80000 mono frames of 3002 give
    // 40000 bytes.
    for (std::size_t g = 0; g < frames / 4; ++g) std::memcpy(&mono[g * 2], &coded[g * 4], 2);
    return mono;
}

// Rounds up to whole 256-byte blocks: 0 gives 0, 256 gives 1, 257 gives 2.
int32_t blocks_of(size_t bytes) {
    return static_cast<int32_t>((bytes + 255) / 256);
}

std::string mmss(double seconds) {
    // Works in hundredths of a second: 4.0 gives 400, shown as "00:04.00"; 125.5 gives 12550,
    // shown as "02:05.50".
    const int total = static_cast<int>(std::lround(seconds * 100));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d.%02d", total / 6000, (total / 100) % 60, total % 100);
    return buf;
}

// One entry per single-cut cart; the seconds are kept for the inventory's centisecond lengths.
struct Written {
    std::string cart;
    CartSpec cart_spec;
    double seconds;
};

}  // namespace

TVESKINV inventory_record(std::string_view cart, std::string_view description, std::string_view log_length,
                          int32_t actual_length, int32_t aux_mark, int32_t begin_date, int32_t end_date) {
    TVESKINV r;
    // Zeroing first makes shorter texts zero-padded. A text as long as its field or longer fills
    // it with no terminator, and any excess is cut off.
    std::memset(&r, 0, sizeof r);
    // A defaulted text has no data pointer, which memcpy must not be given.
    const auto put = [](char* field, std::size_t width, std::string_view text) {
        if (!text.empty()) std::memcpy(field, text.data(), std::min(text.size(), width));
    };
    put(r.cart, sizeof r.cart, cart);
    put(r.description, sizeof r.description, description);
    put(r.log_length, sizeof r.log_length, log_length);
    r.actual_length = actual_length;
    r.aux_mark = aux_mark;
    r.begin_date = begin_date;
    r.end_date = end_date;
    return r;
}

std::vector<DemoCart> write_demo_store(const std::string& folder_in) {
    // The slash lets file names be appended directly. mkdir's result is not checked, so an
    // existing folder is simply written into.
    const std::string folder = with_trailing_slash(folder_in);
    ::mkdir(folder.c_str(), 0755);

    std::vector<Written> carts;
    std::vector<DemoCart> listing;
    // All carts share this validity window, in header day numbers.
    const uint16_t start = header_day(2026, 1, 1);
    const uint16_t end = header_day(2027, 12, 31);

    // The lambda only records the spec; files are written later, in the loop over carts.
    auto pcm_cart = [&](const std::string& cart, CartVersion v, int rate_code, int channels, double seconds,
                        std::vector<uint8_t> audio, std::string description, std::string agency,
                        uint8_t owner) {
        CartSpec s;
        s.version = v;
        s.rate_code = rate_code;
        s.format = format_byte(CartAudioCode::PCM, channels == 2);
        s.description = std::move(description);
        s.agency = std::move(agency);
        s.log_length = mmss(seconds);
        s.start_date = start;
        s.end_date = end;
        s.owner = owner;
        s.audio = std::move(audio);
        // The aux mark is three quarters of the block count: 1001's 3000 blocks give 2250.
        s.aux_mark = static_cast<uint32_t>(blocks_of(s.audio.size()) * 3 / 4);
        carts.push_back({cart, s, seconds});
    };

    // PCM at the four rates, mono and stereo, header versions 1.2 and 1.3.
    pcm_cart("1001", CartVersion::V12, 0, 2, 4.0, pcm_tone_be(4 * 48000, 2, 48000, 440.0),
             "Station ident 48k stereo", "Quelmo Demo", 0);
    pcm_cart("1002", CartVersion::V13, 1, 1, 4.0, pcm_tone_be(4 * 44100, 1, 44100, 660.0), "Tone 44.1k mono",
             "Quelmo Demo", 1);
    pcm_cart("1003", CartVersion::V13, 2, 2, 5.0, pcm_sweep_be(5 * 32000, 2, 32000, 200.0, 4000.0),
             "Sweep 32k stereo", "Sweep Works", 2);
    pcm_cart("1004", CartVersion::V12, 3, 1, 3.0, pcm_tone_be(3 * 16000, 1, 16000, 880.0),
             "Long description fills all", "Quelmo Demo", 0);

    // MPEG Layer II, 48 kHz stereo at 192 kbit/s (the host's code 10).
    {
        CartSpec s;
        s.version = CartVersion::V13;
        s.rate_code = 0;
        s.format = format_byte(CartAudioCode::MPEG, true);
        s.mpeg_rate_code = 10;
        s.description = "MPEG promo 192k";
        s.agency = "Layer Two Ltd";
        s.log_length = mmss(6.0);
        s.start_date = start;
        s.end_date = end;
        s.owner = 1;
        s.audio = mp2_tone(48000, 192, 6.0, 523.25);
        // For MPEG and apt-X carts the aux mark is half the block count.
        s.aux_mark = static_cast<uint32_t>(blocks_of(s.audio.size()) / 2);
        carts.push_back({"2001", s, 6.0});
    }

    // apt-X: stereo 32 kHz (version 1.3) and mono 16 kHz (version 1.4, 2048-byte header).
    auto aptx_cart = [&](const std::string& cart, CartVersion v, int rate_code, int channels, double seconds,
                         std::string description, uint8_t owner) {
        // rate_code must lie between 0 and 3, or this indexing leaves kRates.
        const int rate = kRates[rate_code];
        CartSpec s;
        s.version = v;
        s.rate_code = rate_code;
        s.format = format_byte(CartAudioCode::AptX, channels == 2);
        s.description = std::move(description);
        s.agency = "Four To One";
        s.log_length = mmss(seconds);
        s.start_date = start;
        s.end_date = end;
        s.owner = owner;
        s.audio = aptx_tone(rate, channels, seconds, 1000.0);
        s.aux_mark = static_cast<uint32_t>(blocks_of(s.audio.size()) / 2);
        carts.push_back({cart, s, seconds});
    };
    aptx_cart("3001", CartVersion::V13, 2, 2, 5.0, "apt-X news bed stereo", 2);
    aptx_cart("3002", CartVersion::V14, 3, 1, 5.0, "apt-X mono 1.4 header", 0);

    // Write the single carts.
    for (const auto& w : carts) {
        write_cart_file(folder + w.cart + ".daf", w.cart_spec);
        listing.push_back({w.cart + ".daf", w.cart_spec.description});
    }

    // A multi-cut cart with three cut slots, of which cuts 1 and 3 exist.
    {
        CartSpec m;
        m.version = CartVersion::V13;
        m.multi_cut = true;
        m.cuts = {1, 2, 3};
        m.next_cut = 0;
        m.description = "Multicut spots";
        m.agency = "Quelmo Demo";
        m.log_length = mmss(3.0);
        m.start_date = start;
        m.end_date = end;
        m.owner = 1;
        m.format = format_byte(CartAudioCode::PCM, false);
        m.rate_code = 1;
        // The length equals 3 s of 16-bit mono at 44100 Hz, 264600 bytes, giving 1034 blocks. The
        // multi-cut file itself gets no audio.
        m.length_blocks = blocks_of(3 * 44100 * 2);
        const std::string path = folder + "4001.daf";
        write_cart_file(path, m);
        listing.push_back({"4001.daf", "multi-cut cart: slots 1, 2, 3; cuts 1 and 3 exist"});
        // Only cuts 1 and 3 get files; slot 2 stays in the table without one.
        for (int n : {1, 3}) {
            CartSpec c;
            c.version = CartVersion::V13;
            c.rate_code = 1;
            c.format = format_byte(CartAudioCode::PCM, false);
            c.description = "Multicut spot, cut " + std::to_string(n);
            c.agency = "Quelmo Demo";
            c.log_length = mmss(3.0);
            c.start_date = start;
            c.end_date = end;
            // The two cuts get owners 0 and 2.
            c.owner = static_cast<uint8_t>(n - 1);
            c.audio = pcm_tone_be(3 * 44100, 1, 44100, n == 1 ? 392.0 : 587.33);
            const std::string cut = CutFileName(path, n);
            write_cart_file(cut, c);
            // The listing keeps the cut's name relative to the store folder by cutting off the
            // folder prefix.
            listing.push_back({cut.substr(folder.size()), c.description});
        }
    }

    // The host's inventory of the same carts.
    std::vector<TVESKINV> records;
    for (const auto& w : carts) {
        // Lengths are in hundredths of a second: 4.0 s gives 400, with an aux value of 300.
        const auto centis = static_cast<int32_t>(std::lround(w.seconds * 100));
        records.push_back(inventory_record(w.cart, w.cart_spec.description, w.cart_spec.log_length, centis,
                                           centis * 3 / 4, inv_stamp_of_day(serial_day(2026, 1, 1)),
                                           inv_stamp_of_day(serial_day(2027, 12, 31))));
    }
    // The multi-cut cart is added last, with 300 hundredths and an aux value of zero.
    records.push_back(inventory_record("4001", "Multicut spots", mmss(3.0), 300, 0,
                                       inv_stamp_of_day(serial_day(2026, 1, 1)),
                                       inv_stamp_of_day(serial_day(2027, 12, 31))));
    write_inventory_file(folder + "cminv01.dat", records);
    listing.push_back({"cminv01.dat", "inventory of the carts above"});
    return listing;
}

bool has_settings_file(const std::string& exe_folder) {
    return find_name(with_trailing_slash(exe_folder), kSettingsFileName).has_value();
}

SettingsOutcome write_demo_settings(const std::string& exe_folder, const std::string& store_folder) {
    // An existing settings file is never rewritten.
    if (has_settings_file(exe_folder)) return SettingsOutcome::LeftAlone;
    IniValues v;
    v.cart_folder = with_trailing_slash(store_folder);
    v.inv_file = "";
    v.outro_time = kDefaultOutroTime;
    const char* names[] = {"Demo FM", "Demo AM", "Demo Web"};
    for (int i = 1; i <= static_cast<int>(kStationCount); ++i)
        v.station_names[static_cast<size_t>(i - 1)] = i <= 3 ? names[i - 1] : default_station_name(i);
    // Failed reports a false return from WriteSettings.
    return WriteSettings(with_trailing_slash(exe_folder), std::string(kSettingsFileName), v)
               ? SettingsOutcome::Written
               : SettingsOutcome::Failed;
}

}  // namespace quelmo::demo
