// A small editor of typed values in an INI file, through the profile layer.
// Each call reads or rewrites the file anew; nothing is cached.
//
// The file is FileName, placed by FileLocation: the executable's folder, the
// "Windows folder" (on Linux the executable's folder as well), or as given.
// Texts (sections, keys, values, defaults) are cut to 255 characters, and a
// full path longer than 255 characters is refused: reads give the default and
// writes do nothing, since a cut path would name another file.
//
// Thread contract: no shared state; an object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelmo {

enum class TFileLocation : int { ApplicationPath = 0, WindowsPath = 1, PathInFileName = 2 };

// The folder that stands for the Windows folder on Linux, with a trailing "/".
std::string windows_folder();

class TIniEditor {
  public:
    static constexpr std::size_t kMaxText = 255;

    TIniEditor() = default;

    const std::string& FileName() const { return file_name_; }
    void SetFileName(const std::string& name);
    TFileLocation FileLocation() const { return location_; }
    // Stores the location and works out its folder.
    void SetFileLocation(TFileLocation location);
    // The folder the location stands for, with a trailing "/" (or empty).
    const std::string& LocationFolder() const { return folder_; }

    // The full path of the file ("\" in the file name read as "/").
    void AppendFilePath(std::string& path) const;

    void WriteBool(std::string_view section, std::string_view key, bool value);
    void WriteChar(std::string_view section, std::string_view key, char value);
    void WriteInt(std::string_view section, std::string_view key, std::int32_t value);
    void WriteReal(std::string_view section, std::string_view key, long double value);
    // An empty value deletes the entry; an empty key and value the section.
    void WriteStr(std::string_view section, std::string_view key, std::string_view value);

    bool ReadBool(std::string_view section, std::string_view key, bool default_value) const;
    char ReadChar(std::string_view section, std::string_view key, char default_value) const;
    std::int32_t ReadInt(std::string_view section, std::string_view key, std::int32_t default_value) const;
    long double ReadReal(std::string_view section, std::string_view key, long double default_value) const;
    std::string ReadStr(std::string_view section, std::string_view key, std::string_view default_value) const;

    void EraseSection(std::string_view section);
    void EraseEntry(std::string_view section, std::string_view key);

    // The general number format: at most 15 significant digits, "." as the
    // decimal separator, an exponent written as E20 or E-7.
    static std::string format_real(long double value);
    // A whole text as a finite decimal number (blanks around it allowed); false otherwise.
    static bool parse_real(std::string_view text, long double& value);

  private:
    // The full path to use, or empty when it cannot be used.
    std::string usable_path() const;
    // The stored value (cut to 255), nothing when the entry, the file or a name is missing.
    std::optional<std::string> read_value(std::string_view section, std::string_view key) const;

    std::string file_name_;
    std::string folder_;
    TFileLocation location_ = TFileLocation::ApplicationPath;
};

}  // namespace quelmo
