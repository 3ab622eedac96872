// Profile (INI) files with the old platform's semantics, because other programs
// and people edit these files by hand:
// - "[section]" lines open a section; "key=value" lines are entries; other
//   lines (comments, blanks, anything unparsable) are kept but never read.
// - Section and key names are compared without regard to ASCII case; the first
//   section of a name and, in it, the first entry of a key win.
// - Names and values read back without leading or trailing blanks.
// - A missing file, section or key reads as the default.
// - Writing replaces an entry in place or appends it to its section (a new
//   section goes to the end); every other line is kept byte for byte, and so
//   is the file's line ending (CRLF or LF; LF for a new file).
// - A write goes to a temporary file beside the target, then replaces it by
//   rename: a write that cannot complete returns false and leaves the old file
//   as it was. A file whose mode has no write bit counts as read-only.
// - Texts are 8-bit bytes, stored unchanged. Names and values containing a
//   line break or NUL, keys containing "=" and section names containing "]"
//   are refused, since they would change the file's structure.
// - The last component of a path is matched without regard to case
//   (resolve_path), so "Quelmo.ini" and "quelmo.ini" name one file.
//
// Thread contract: the functions may be called from any thread; writes within
// this process are serialised by one lock. Nothing is locked against other
// programs (as on the old platform).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quelmo::profile {

using Entry = std::pair<std::string, std::string>;  // key, value

// Values read through the settings reader are cut to this length.
inline constexpr std::size_t kDefaultMaxValue = 1023;

// Files above this size are not read (reads give defaults, writes fail).
inline constexpr std::size_t kMaxFileSize = 64u << 20;

// True when the name may be written as a section / key / value.
bool valid_section_name(std::string_view section);
bool valid_key_name(std::string_view key);
bool valid_value(std::string_view value);

// The text of one profile file, parsed line by line. Edits touch only the lines
// they concern.
class ProfileText {
  public:
    ProfileText() = default;
    explicit ProfileText(std::string_view text);

    // The value of key in section; nothing when the section or key is missing.
    std::optional<std::string> get(std::string_view section, std::string_view key) const;
    // The entries of the first section of that name, first occurrence of each key.
    std::vector<Entry> section(std::string_view section) const;
    // The section names in file order, each name once (first spelling).
    std::vector<std::string> sections() const;

    // False (and no change) when a name or the value is refused.
    bool set(std::string_view section, std::string_view key, std::string_view value);
    // Removes every entry of key in the first section of that name; true when
    // something was removed.
    bool erase_key(std::string_view section, std::string_view key);
    // Removes every section of that name with its lines; true when something was removed.
    bool erase_section(std::string_view section);

    // The value cut to max_len bytes; the default when missing or empty.
    std::string read(std::string_view section, std::string_view key, std::string_view default_value,
                     std::size_t max_len = kDefaultMaxValue) const;

    std::string text() const;
    const std::string& line_ending() const { return eol_; }

  private:
    struct Line {
        std::string body;  // without its line ending
        std::string end;   // "\r\n", "\n" or "" (last line without one)
    };
    // Lines [begin, end) of the first section of that name (the header excluded);
    // nothing when there is no such section.
    std::optional<std::pair<std::size_t, std::size_t>> find_section(std::string_view section) const;
    std::size_t section_end(std::size_t header) const;

    std::vector<Line> lines_;
    std::string eol_ = "\n";
    // A UTF-8 byte order mark that an editor put before the first line: no
    // part of that line, and written back as it was.
    std::string bom_;
};

// The parsed file (the last path component matched without regard to case);
// an empty text when the file is missing, nothing when it cannot be read.
std::optional<ProfileText> load_profile(const std::string& path);

// The value as stored (empty when empty); nothing when the file, section or key
// is missing or the file cannot be read.
std::optional<std::string> read_raw(const std::string& path, std::string_view section, std::string_view key);

// The value, cut to max_len bytes; the default when it is missing or empty.
std::string read(const std::string& path, std::string_view section, std::string_view key,
                 std::string_view default_value, std::size_t max_len = kDefaultMaxValue);

std::vector<Entry> read_section(const std::string& path, std::string_view section);
std::vector<std::string> read_sections(const std::string& path);

// Writes one entry; creates the file and the section when missing.
bool write(const std::string& path, std::string_view section, std::string_view key, std::string_view value);
// Writes several entries of one section in a single rewrite: all or none.
bool write_values(const std::string& path, std::string_view section, const std::vector<Entry>& entries);

// True when the key (section) is gone afterwards, also when it never existed.
bool delete_key(const std::string& path, std::string_view section, std::string_view key);
bool delete_section(const std::string& path, std::string_view section);

}  // namespace quelmo::profile
