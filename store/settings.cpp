/*
 * Maps the player's settings record to and from one section of a profile file in a given folder,
 * by default the executable's. ReadSettings loads the file once, reads each key with its default,
 * and checks OutroTime with parse_int32, recording a bad value in the optional SettingsReport;
 * WriteSettings sends every key in one write_values call. The numbered helpers give station keys
 * and default names, so reading and writing use the same kStationCount keys.
 */
#include "store/settings.h"

#include <charconv>

#include "platform/file_names.h"
#include "platform/profile.h"

namespace quelmo {

std::string station_key(int number) {
    return "Vesk" + std::to_string(number) + "Name";
}

std::string default_station_name(int number) {
    return "Station " + std::to_string(number);
}

std::optional<int32_t> parse_int32(std::string_view text) {
    // One leading '+' is removed because from_chars accepts only '-'; a second '+' is refused.
    // Examples: "+42" gives 42, while "12x" and "2147483648" give nothing.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string invalid_integer_text(std::string_view value) {
    return "'" + std::string(value) + "' is not a valid integer value";
}

std::string settings_path(const std::string& folder, const std::string& file_name) {
    return resolve_name(folder, file_name);
}

IniValues ReadSettings(const std::string& file_name, SettingsReport* report) {
    return ReadSettings(executable_folder(), file_name, report);
}

IniValues ReadSettings(const std::string& folder, const std::string& file_name, SettingsReport* report) {
    const std::string base = with_trailing_slash(folder);
    const std::string path = settings_path(base, file_name);
    const std::string_view s = kSettingsSection;
    // A file that is missing or cannot be read gives every default.
    const profile::ProfileText file = profile::load_profile(path).value_or(profile::ProfileText());
    IniValues v;
    // The default cart folder is the folder itself, with its trailing slash.
    v.cart_folder = file.read(s, "VeskAudioDir", base);
    v.inv_file = file.read(s, "InvFile", "");
    // The default is the text "5", so a missing key parses without error; only a value that is
    // present and bad sets the report.
    const std::string outro = file.read(s, "OutroTime", std::to_string(kDefaultOutroTime));
    SettingsReport found;
    if (auto seconds = parse_int32(outro)) {
        v.outro_time = *seconds;
    } else {
        v.outro_time = kDefaultOutroTime;
        found.outro_time_valid = false;
        found.error_text = invalid_integer_text(outro);
    }
    // Numbers run from 1 to kStationCount; station n is stored at index n - 1.
    for (int n = 1; n <= static_cast<int>(kStationCount); ++n)
        v.station_names[static_cast<std::size_t>(n - 1)] =
            file.read(s, station_key(n), default_station_name(n));
    // The report is written once, at the end, and only when the caller passed one.
    if (report) *report = found;
    return v;
}

bool WriteSettings(const std::string& file_name, const IniValues& values) {
    return WriteSettings(executable_folder(), file_name, values);
}

bool WriteSettings(const std::string& folder, const std::string& file_name, const IniValues& values) {
    std::vector<profile::Entry> entries;
    entries.emplace_back("VeskAudioDir", values.cart_folder);
    entries.emplace_back("InvFile", values.inv_file);
    // Written as decimal text, which parse_int32 reads back.
    entries.emplace_back("OutroTime", std::to_string(values.outro_time));
    for (int n = 1; n <= static_cast<int>(kStationCount); ++n)
        entries.emplace_back(station_key(n), values.station_names[static_cast<std::size_t>(n - 1)]);
    return profile::write_values(settings_path(with_trailing_slash(folder), file_name), kSettingsSection,
                                 entries);
}

}  // namespace quelmo
