// The player's settings: section "Params" of the settings file beside the
// executable ("quelmo.ini", the name matched without regard to case, so
// "Quelmo.ini" is the same file).
//
// Every read goes to the file anew; a missing file or key, or an empty value,
// gives the key's default. The other sections of the file (window placement,
// column widths) are kept as they are by a write.
//
// Thread contract: called on the user-interface thread; no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelmo {

inline constexpr std::string_view kSettingsFileName = "quelmo.ini";
inline constexpr std::string_view kSettingsSection = "Params";
inline constexpr int32_t kDefaultOutroTime = 5;
inline constexpr std::size_t kStationCount = 16;

// The settings record.
struct IniValues {
    std::string cart_folder;  // VeskAudioDir, as typed (the default ends with "/")
    std::string inv_file;     // InvFile, the host inventory file or empty
    int32_t outro_time = 0;   // OutroTime, intro/outro seconds (not range-checked)
    std::array<std::string, kStationCount> station_names;  // Vesk1Name ... Vesk16Name

    const std::string& station_name(int number) const {
        return station_names.at(static_cast<std::size_t>(number - 1));
    }
    bool operator==(const IniValues&) const = default;
};

// What ReadSettings found wrong. An OutroTime that is no decimal 32-bit integer
// reads as kDefaultOutroTime; error_text is the text the player shows for it.
struct SettingsReport {
    bool outro_time_valid = true;
    std::string error_text;  // "'%s' is not a valid integer value", or empty
};

// "Vesk<n>Name".
std::string station_key(int number);
// "Station <n>".
std::string default_station_name(int number);

// The value as a decimal 32-bit integer (optional sign, no blanks); nothing when
// it is not one or does not fit.
std::optional<int32_t> parse_int32(std::string_view text);
// The platform's text for a value that is no integer.
std::string invalid_integer_text(std::string_view value);

// Reads the settings from the file `file_name` in the executable's folder.
IniValues ReadSettings(const std::string& file_name, SettingsReport* report = nullptr);
// The same with another folder in place of the executable's folder (the default
// cart folder is that folder).
IniValues ReadSettings(const std::string& folder, const std::string& file_name,
                       SettingsReport* report = nullptr);

// Writes every key of the record; true when all were written. All keys go in
// one rewrite of the file, so a failure leaves the file as it was.
bool WriteSettings(const std::string& file_name, const IniValues& values);
bool WriteSettings(const std::string& folder, const std::string& file_name, const IniValues& values);

// The full path of a settings file in a folder (name matched without regard to case).
std::string settings_path(const std::string& folder, const std::string& file_name);

}  // namespace quelmo
