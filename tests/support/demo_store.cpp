/*
 * Writes a small demonstration store: single carts of PCM, MPEG Layer II and apt-X audio, a
 * multi-cut cart with two of its three cuts present, and an inventory file of the same carts. It
 * returns each file name with a description. Single carts are first gathered as Written entries,
 * so one list drives both the cart files and the inventory records. The multi-cut cart and its
 * cuts are written on their own and added to the inventory by hand. write_demo_settings writes a
 * settings file pointing at a store and leaves any existing one untouched.
 */
#include "tests/support/demo_store.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <stdexcept>

#include "platform/file_names.h"
#include "store/settings.h"
#include "tests/support/aptx_fixtures.h"
#include "tests/support/cart_fixtures.h"
#include "tests/support/mpeg_fixtures.h"

namespace quelmo::demo {
namespace {

using fixtures::CartSpec;
using fixtures::CartVersion;

// Indexed by rate code 0-3, in the order of CartSpec::rate_code.
constexpr int kRates[] = {48000, 44100, 32000, 16000};

// Header dates count days from 1899-12-30 less 366.
uint16_t header_day(int y, unsigned m, unsigned d) {
    using namespace std::chrono;
    // 2026-01-01 is 46023 days after 1899-12-30, so its header day is 45657; the result is
    // narrowed to 16 bits.
    const auto days = sys_days{year{y} / month{m} / day{d}} - sys_days{year{1899} / December / day{30}};
    return static_cast<uint16_t>(days.count() - 366);
}

// Adds the 366 back, giving the plain day count, such as 46023 for 2026-01-01.
int32_t serial_day(int y, unsigned m, unsigned d) { return header_day(y, m, d) + 366; }

// Big-endian 16-bit PCM of a sweep from f0 to f1 Hz.
std::vector<uint8_t> pcm_sweep_be(int frames, int channels, int rate, double f0, double f1) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(frames) * channels * 2);
    double phase = 0.0;
    for (int i = 0; i < frames; ++i) {
        // The frequency rises linearly from f0 and reaches f1 only at frame `frames`, one past the
        // last. The phase is summed frame by frame, so the wave has no jumps as the frequency
        // changes; zero frames give an empty vector.
        const double f = f0 + (f1 - f0) * i / frames;
        phase += 2.0 * M_PI * f / rate;
        // The amplitude is fixed at 0.4 of full scale; each frame repeats the sample in every
        // channel, high byte first.
        const auto s = static_cast<int16_t>(std::lround(std::sin(phase) * 0.4 * 32767.0));
        for (int c = 0; c < channels; ++c) {
            out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
            out.push_back(static_cast<uint8_t>(s & 0xFF));
        }
    }
    return out;
}

// Counts 256-byte blocks, rounded up: 768000 bytes give 3000.
int32_t blocks_of(size_t bytes) { return static_cast<int32_t>((bytes + 255) / 256); }

std::string mmss(double seconds) {
    // Rounds to hundredths first: 4.0 gives "00:04.00" and 65.5 gives "01:05.50"; the minutes
    // widen past two digits from 100 minutes on.
    const int total = static_cast<int>(std::lround(seconds * 100));
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d.%02d", total / 6000, (total / 100) % 60, total % 100);
    return buf;
}

// One single cart gathered before writing: its number, its spec, and its length in seconds for the
// inventory record.
struct Written {
    std::string cart;
    CartSpec cart_spec;
    double seconds;
};

}  // namespace

std::vector<DemoCart> write_demo_store(const std::string& folder_in) {
    // The mkdir result is not checked, so an existing folder is reused; a folder that could not be
    // made surfaces when write_file throws.
    const std::string folder = with_trailing_slash(folder_in);
    ::mkdir(folder.c_str(), 0755);

    std::vector<Written> carts;
    std::vector<DemoCart> listing;
    // Every cart is valid from 2026-01-01 to 2027-12-31, stored as header days.
    const uint16_t start = header_day(2026, 1, 1);
    const uint16_t end = header_day(2027, 12, 31);

    auto pcm_cart = [&](const std::string& cart, CartVersion v, int rate_code, int channels, double seconds,
                        std::vector<uint8_t> audio, std::string description, std::string agency,
                        uint8_t owner) {
        CartSpec s;
        s.version = v;
        s.rate_code = rate_code;
        s.format = fixtures::format_byte(CartAudioCode::PCM, channels == 2);
        s.description = std::move(description);
        s.agency = std::move(agency);
        s.log_length = mmss(seconds);
        s.start_date = start;
        s.end_date = end;
        s.owner = owner;
        s.audio = std::move(audio);
        // The aux mark sits at three quarters of the blocks: for 1001, 4 s of 48 kHz stereo is
        // 768000 bytes, 3000 blocks, and an aux mark of 2250.
        s.aux_mark = static_cast<uint32_t>(blocks_of(s.audio.size()) * 3 / 4);
        carts.push_back({cart, s, seconds});
    };

    // PCM at the four rates, mono and stereo, header versions 1.2 and 1.3.
    pcm_cart("1001", CartVersion::V12, 0, 2, 4.0, fixtures::pcm_tone_be(4 * 48000, 2, 48000, 440.0),
             "Station ident 48k stereo", "Quelmo Demo", 0);
    // Rate codes 0-3 pair with 48000, 44100, 32000 and 16000 Hz across these four carts, so every
    // rate appears once.
    pcm_cart("1002", CartVersion::V13, 1, 1, 4.0, fixtures::pcm_tone_be(4 * 44100, 1, 44100, 660.0),
             "Tone 44.1k mono", "Quelmo Demo", 1);
    pcm_cart("1003", CartVersion::V13, 2, 2, 5.0, pcm_sweep_be(5 * 32000, 2, 32000, 200.0, 4000.0),
             "Sweep 32k stereo", "Sweep Works", 2);
    pcm_cart("1004", CartVersion::V12, 3, 1, 3.0, fixtures::pcm_tone_be(3 * 16000, 1, 16000, 880.0),
             "Long description fills all", "Quelmo Demo", 0);

    // MPEG Layer II, 48 kHz stereo at 192 kbit/s (the host's code 10).
    {
        ::fixtures::Mp2Options o;
        o.rate = 48000;
        o.channels = 2;
        o.kbps = 192;
        CartSpec s;
        s.version = CartVersion::V13;
        s.rate_code = 0;
        s.format = fixtures::format_byte(CartAudioCode::MPEG, true);
        // make_header puts code 10 into the high four bits of the MPEG rate byte.
        s.mpeg_rate_code = 10;
        s.description = "MPEG promo 192k";
        s.agency = "Layer Two Ltd";
        s.log_length = mmss(6.0);
        s.start_date = start;
        s.end_date = end;
        s.owner = 1;
        s.audio = ::fixtures::make_mp2_tone(o, 6.0, 523.25);
        // An empty result means the encoder failed, and the whole store is abandoned instead of
        // writing a cart without audio.
        if (s.audio.empty()) throw std::runtime_error("the MPEG encoder failed");
        s.aux_mark = static_cast<uint32_t>(blocks_of(s.audio.size()) / 2);
        carts.push_back({"2001", s, 6.0});
    }

    // apt-X: stereo 32 kHz (version 1.3) and mono 16 kHz (version 1.4, 2048-byte header).
    auto aptx_cart = [&](const std::string& cart, CartVersion v, int rate_code, int channels, double seconds,
                         std::string description, uint8_t owner) {
        // rate_code must be 0-3 to index kRates.
        const int rate = kRates[rate_code];
        CartSpec s;
        s.version = v;
        s.rate_code = rate_code;
        s.format = fixtures::format_byte(CartAudioCode::AptX, channels == 2);
        s.description = std::move(description);
        s.agency = "Four To One";
        s.log_length = mmss(seconds);
        s.start_date = start;
        s.end_date = end;
        s.owner = owner;
        s.audio = ::fixtures::make_aptx_tone(rate, channels, seconds, 1000.0);
        if (s.audio.empty()) throw std::runtime_error("the apt-X encoder failed");
        s.aux_mark = static_cast<uint32_t>(blocks_of(s.audio.size()) / 2);
        carts.push_back({cart, s, seconds});
    };
    aptx_cart("3001", CartVersion::V13, 2, 2, 5.0, "apt-X news bed stereo", 2);
    // Version 1.4 gives this cart the larger header that make_cart_bytes builds.
    aptx_cart("3002", CartVersion::V14, 3, 1, 5.0, "apt-X mono 1.4 header", 0);

    // Write the single carts.
    for (const auto& w : carts) {
        // Each gathered cart becomes <number>.daf, listed in the order gathered.
        fixtures::write_cart_file(folder + w.cart + ".daf", w.cart_spec);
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
        m.format = fixtures::format_byte(CartAudioCode::PCM, false);
        m.rate_code = 1;
        // The multi-cut file carries no audio, so its length is given outright: 3 s of 44.1 kHz
        // mono is 264600 bytes, or 1034 blocks.
        m.length_blocks = blocks_of(3 * 44100 * 2);
        const std::string path = folder + "4001.daf";
        fixtures::write_cart_file(path, m);
        listing.push_back({"4001.daf", "multi-cut cart: slots 1, 2, 3; cuts 1 and 3 exist"});
        // Slot 2 is in the cut table but gets no file, so the store holds a cut that is listed and
        // missing.
        for (int n : {1, 3}) {
            CartSpec c;
            c.version = CartVersion::V13;
            c.rate_code = 1;
            c.format = fixtures::format_byte(CartAudioCode::PCM, false);
            c.description = "Multicut spot, cut " + std::to_string(n);
            c.agency = "Quelmo Demo";
            c.log_length = mmss(3.0);
            c.start_date = start;
            c.end_date = end;
            c.owner = static_cast<uint8_t>(n - 1);
            c.audio = fixtures::pcm_tone_be(3 * 44100, 1, 44100, n == 1 ? 392.0 : 587.33);
            // The listing takes the cut's path with the folder prefix removed.
            const std::string cut = fixtures::write_cut_file(path, n, c);
            listing.push_back({cut.substr(folder.size()), c.description});
        }
    }

    // The host's inventory of the same carts.
    std::vector<TVESKINV> records;
    for (const auto& w : carts) {
        // Lengths are in hundredths: 4.0 s gives 400, with an aux mark of 300.
        const auto centis = static_cast<int32_t>(std::lround(w.seconds * 100));
        // Both dates become stamps: 2026-01-01 is day 46023, which gives stamp 1767254400.
        records.push_back(fixtures::make_inv_record(w.cart, w.cart_spec.description, w.cart_spec.log_length, centis,
                                                    centis * 3 / 4,
                                                    fixtures::inv_stamp_of_day(serial_day(2026, 1, 1)),
                                                    fixtures::inv_stamp_of_day(serial_day(2027, 12, 31))));
    }
    // The multi-cut cart is added last, 3 s long with no aux mark.
    records.push_back(fixtures::make_inv_record("4001", "Multicut spots", mmss(3.0), 300, 0,
                                                fixtures::inv_stamp_of_day(serial_day(2026, 1, 1)),
                                                fixtures::inv_stamp_of_day(serial_day(2027, 12, 31))));
    fixtures::write_inventory_file(folder + "cminv01.dat", records);
    listing.push_back({"cminv01.dat", "inventory of the carts above"});
    return listing;
}

bool has_settings_file(const std::string& exe_folder) {
    // True when find_name finds kSettingsFileName in the folder.
    return find_name(with_trailing_slash(exe_folder), kSettingsFileName).has_value();
}

SettingsOutcome write_demo_settings(const std::string& exe_folder, const std::string& store_folder) {
    // An existing settings file is never overwritten.
    if (has_settings_file(exe_folder)) return SettingsOutcome::LeftAlone;
    IniValues v;
    v.cart_folder = with_trailing_slash(store_folder);
    v.inv_file = "";
    v.outro_time = kDefaultOutroTime;
    const char* names[] = {"Demo FM", "Demo AM", "Demo Web"};
    // Stations 1-3 get the demo names and any station past them its default name; i is 1-based,
    // while the array index is i - 1.
    for (int i = 1; i <= static_cast<int>(kStationCount); ++i)
        v.station_names[static_cast<size_t>(i - 1)] = i <= 3 ? names[i - 1] : default_station_name(i);
    return WriteSettings(with_trailing_slash(exe_folder), std::string(kSettingsFileName), v)
               ? SettingsOutcome::Written
               : SettingsOutcome::Failed;
}

}  // namespace quelmo::demo
