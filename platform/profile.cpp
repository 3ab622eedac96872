/*
 * Reads and edits profile text kept as a list of lines, each holding its body and its own line
 * ending, so lines an edit does not touch are written back byte for byte. parse_line classifies a
 * line on demand as a section header, an entry or anything else; find_section and section_end turn
 * the first matching header into a line range that get, section, set and erase_key scan. The
 * path-level reads parse the file through load_profile on every call, with nothing cached. Writes
 * go through update, which holds one process-wide mutex while it loads, edits, compares and
 * replaces the file through replace_file.
 */
#include "platform/profile.h"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <mutex>

#include "platform/file_names.h"
#include "platform/replace_file.h"

namespace quelmo::profile {

namespace {

bool is_blank(char c) {
    // A newline is not blank because lines are already split on it; a carriage return is, so a
    // stray one inside a line is trimmed like a space.
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b])) ++b;
    while (e > b && is_blank(s[e - 1])) --e;
    // The result is a view into s, so it must not outlive the string it was cut from.
    return s.substr(b, e - b);
}

bool has_any(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

enum class Kind { Other, Section, Entry };

struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;   // section name or key
    std::string_view value;  // entry value
    std::size_t indent = 0;  // blanks before the key
};

// No inline comments: "  Rate = 44100 ; fast" gives key "Rate", value "44100 ; fast" and indent 2.
// A ';' counts as a comment only as the first non-blank character. A line with no '=', or with
// nothing before it, is Other.
Parsed parse_line(std::string_view body) {
    Parsed p;
    std::size_t start = 0;
    while (start < body.size() && is_blank(body[start])) ++start;
    const std::string_view rest = body.substr(start);
    if (rest.empty() || rest[0] == ';') return p;
    if (rest[0] == '[') {
        const auto close = rest.find(']');
        p.kind = Kind::Section;
        // When ']' is missing the name runs to the end of the line, so "[ Sound " names "Sound";
        // text after ']' is ignored.
        p.name = trim(rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
        return p;
    }
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return p;
    const std::string_view key = trim(rest.substr(0, eq));
    if (key.empty()) return p;
    p.kind = Kind::Entry;
    p.name = key;
    p.value = trim(rest.substr(eq + 1));
    // The count of leading blanks lets set rewrite the line with its indentation kept.
    p.indent = start;
    return p;
}

std::mutex& write_mutex() {
    // One lock for every file this process writes, created on first use.
    static std::mutex m;
    return m;
}

// The text of an existing file, "" for a missing one, nothing when the file
// exists but cannot be read (it must then not be replaced).
std::optional<std::string> load_for_update(const std::string& path) {
    struct stat st;
    // Any stat failure other than a missing file returns nothing, so update stops instead of
    // overwriting a file it could not read.
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::string();
        return std::nullopt;
    }
    // Folders, devices and files above kMaxFileSize are also refused for update.
    if (!S_ISREG(st.st_mode) || static_cast<unsigned long long>(st.st_size) > kMaxFileSize)
        return std::nullopt;
    return read_file(path, kMaxFileSize + 1);
}

// Loads the file, lets `edit` change it, and writes it back when it changed.
bool update(const std::string& path, const std::function<bool(ProfileText&)>& edit) {
    // The lock spans load, edit and replace, so two writes in this process cannot both read the
    // old text and lose one of their changes.
    std::lock_guard lock(write_mutex());
    const std::string resolved = resolve_path(path);
    auto text = load_for_update(resolved);
    if (!text) return false;
    ProfileText profile(*text);
    // An edit that returns false stops before anything is written; write_values relies on this for
    // all or none.
    if (!edit(profile)) return false;
    const std::string out = profile.text();
    if (out == *text) {
        // Nothing to change: succeed only where a change could have been written.
        if (text->empty()) return true;
        // Otherwise an unchanged text still fails on a file that could not be replaced, so writing
        // the same value into a read-only file reports false.
        return may_replace_file(resolved);
    }
    return replace_file(resolved, out);
}

}  // namespace

bool valid_section_name(std::string_view section) {
    // The explicit length keeps the NUL in the refused set. Leading or trailing blanks are refused
    // because reads trim them and the name would then not match what was written.
    return !section.empty() && trim(section) == section && !has_any(section, std::string_view("\r\n\0]", 4));
}

bool valid_key_name(std::string_view key) {
    // A key starting with '[' would be read back as a header and one starting with ';' as a
    // comment; '=' would split the key.
    return !key.empty() && trim(key) == key && key[0] != '[' && key[0] != ';' &&
           !has_any(key, std::string_view("\r\n\0=", 4));
}

// Blanks are allowed, but reads trim them from both ends of the value.
bool valid_value(std::string_view value) {
    return !has_any(value, std::string_view("\r\n\0", 3));
}

// Example: "a\r\nb" gives the lines ("a", "\r\n") and ("b", ""), and eol_ becomes "\r\n". The
// file's ending is the first line ending seen; a text with no newline, or an empty one, keeps the
// default "\n". An empty text gives no lines at all.
ProfileText::ProfileText(std::string_view text) {
    constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
    std::size_t pos = 0;
    if (text.starts_with(kUtf8Bom)) {
        bom_ = kUtf8Bom;
        pos = kUtf8Bom.size();
    }
    bool eol_seen = false;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        Line line;
        if (nl == std::string_view::npos) {
            line.body = std::string(text.substr(pos));
            pos = text.size();
        } else {
            line.body = std::string(text.substr(pos, nl - pos));
            line.end = "\n";
            if (!line.body.empty() && line.body.back() == '\r') {
                line.body.pop_back();
                line.end = "\r\n";
            }
            if (!eol_seen) {
                eol_ = line.end;
                eol_seen = true;
            }
            pos = nl + 1;
        }
        lines_.push_back(std::move(line));
    }
}

std::size_t ProfileText::section_end(std::size_t header) const {
    std::size_t i = header + 1;
    while (i < lines_.size() && parse_line(lines_[i].body).kind != Kind::Section) ++i;
    return i;
}

std::optional<std::pair<std::size_t, std::size_t>> ProfileText::find_section(std::string_view section) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Parsed p = parse_line(lines_[i].body);
        // Only the first header of a name is used; later sections of the same name are never
        // reached by get, section, set or erase_key.
        if (p.kind == Kind::Section && names_equal_nocase(p.name, section))
            return std::make_pair(i + 1, section_end(i));
    }
    return std::nullopt;
}

std::optional<std::string> ProfileText::get(std::string_view section, std::string_view key) const {
    const auto range = find_section(trim(section));
    if (!range) return std::nullopt;
    const std::string_view k = trim(key);
    for (std::size_t i = range->first; i < range->second; ++i) {
        const Parsed p = parse_line(lines_[i].body);
        // The first matching entry wins. An entry written as "key=" returns an empty string, not
        // nothing.
        if (p.kind == Kind::Entry && names_equal_nocase(p.name, k)) return std::string(p.value);
    }
    return std::nullopt;
}

std::vector<Entry> ProfileText::section(std::string_view section) const {
    std::vector<Entry> out;
    const auto range = find_section(trim(section));
    if (!range) return out;
    for (std::size_t i = range->first; i < range->second; ++i) {
        const Parsed p = parse_line(lines_[i].body);
        if (p.kind != Kind::Entry) continue;
        bool seen = false;
        // Later duplicates are skipped by a linear search of what is collected, keeping the first
        // value and the file's spelling of the key.
        for (const auto& e : out) seen = seen || names_equal_nocase(e.first, p.name);
        if (!seen) out.emplace_back(std::string(p.name), std::string(p.value));
    }
    return out;
}

std::vector<std::string> ProfileText::sections() const {
    std::vector<std::string> out;
    for (const auto& line : lines_) {
        const Parsed p = parse_line(line.body);
        if (p.kind != Kind::Section) continue;
        bool seen = false;
        for (const auto& s : out) seen = seen || names_equal_nocase(s, p.name);
        if (!seen) out.emplace_back(p.name);
    }
    return out;
}

bool ProfileText::set(std::string_view section, std::string_view key, std::string_view value) {
    // The arguments are not trimmed here; the validity checks already refuse surrounding blanks.
    if (!valid_section_name(section) || !valid_key_name(key) || !valid_value(value)) return false;
    const auto range = find_section(section);
    if (range) {
        // Starting at the header makes a new entry in an empty section go straight after its
        // header.
        std::size_t last = range->first - 1;  // the header
        for (std::size_t i = range->first; i < range->second; ++i) {
            const Parsed p = parse_line(lines_[i].body);
            if (p.kind == Kind::Entry && names_equal_nocase(p.name, key)) {
                // Keep the indentation and the spelling of the key as the file has them.
                std::string body = lines_[i].body.substr(0, p.indent);
                body.append(p.name).append("=").append(value);
                lines_[i].body = std::move(body);
                return true;
            }
            // Blank lines are skipped when tracking the last line, so the new entry lands before
            // any blank lines that end the section.
            if (!trim(lines_[i].body).empty()) last = i;
        }
        // Append after the section's last non-blank line, so blank lines that
        // separate it from the next section stay where they are.
        if (lines_[last].end.empty()) lines_[last].end = eol_;
        Line line{std::string(key) + "=" + std::string(value), eol_};
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(last + 1), std::move(line));
        return true;
    }
    if (!lines_.empty()) {
        if (lines_.back().end.empty()) lines_.back().end = eol_;
        // One blank line separates the new section from the text before it, unless the file
        // already ends with one. An empty file becomes "[S]\nk=v\n".
        if (!trim(lines_.back().body).empty()) lines_.push_back(Line{"", eol_});
    }
    lines_.push_back(Line{"[" + std::string(section) + "]", eol_});
    lines_.push_back(Line{std::string(key) + "=" + std::string(value), eol_});
    return true;
}

bool ProfileText::erase_key(std::string_view section, std::string_view key) {
    const auto range = find_section(trim(section));
    if (!range) return false;
    const std::string_view k = trim(key);
    bool removed = false;
    std::size_t end = range->second;
    // Every matching entry of the first section is removed; end shrinks with each erase because
    // the lines after it move up.
    for (std::size_t i = range->first; i < end;) {
        const Parsed p = parse_line(lines_[i].body);
        if (p.kind == Kind::Entry && names_equal_nocase(p.name, k)) {
            lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
            --end;
            removed = true;
        } else {
            ++i;
        }
    }
    return removed;
}

bool ProfileText::erase_section(std::string_view section) {
    const std::string_view s = trim(section);
    bool removed = false;
    // The search is repeated after each erase because indices shift. The header and every line up
    // to the next header go, comments and blank lines included.
    while (const auto range = find_section(s)) {
        lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(range->first - 1),
                     lines_.begin() + static_cast<std::ptrdiff_t>(range->second));
        removed = true;
    }
    return removed;
}

std::string ProfileText::text() const {
    // The byte order mark, if the file had one, is written back first.
    std::string out = bom_;
    for (const auto& line : lines_) out.append(line.body).append(line.end);
    return out;
}

std::optional<ProfileText> load_profile(const std::string& path) {
    auto text = read_file(resolve_path(path), kMaxFileSize + 1);
    // A file longer than kMaxFileSize is refused rather than parsed.
    if (!text || text->size() > kMaxFileSize) return std::nullopt;
    return ProfileText(*text);
}

std::string ProfileText::read(std::string_view section, std::string_view key, std::string_view default_value,
                              std::size_t max_len) const {
    auto value = get(section, key);
    // An empty value reads as the default, the same as a missing one.
    if (!value || value->empty()) return std::string(default_value);
    // The cut counts bytes, so it can split a multi-byte character: "abcdef" with max_len 4 gives
    // "abcd".
    if (value->size() > max_len) value->resize(max_len);
    return *value;
}

std::optional<std::string> read_raw(const std::string& path, std::string_view section, std::string_view key) {
    auto profile = load_profile(path);
    if (!profile) return std::nullopt;
    // Unlike read, this keeps a stored empty value apart from a missing key.
    return profile->get(section, key);
}

std::string read(const std::string& path, std::string_view section, std::string_view key,
                 std::string_view default_value, std::size_t max_len) {
    auto profile = load_profile(path);
    // A file that cannot be loaded reads as the default.
    if (!profile) return std::string(default_value);
    return profile->read(section, key, default_value, max_len);
}

std::vector<Entry> read_section(const std::string& path, std::string_view section) {
    auto profile = load_profile(path);
    if (!profile) return {};
    return profile->section(section);
}

std::vector<std::string> read_sections(const std::string& path) {
    auto profile = load_profile(path);
    if (!profile) return {};
    return profile->sections();
}

bool write(const std::string& path, std::string_view section, std::string_view key, std::string_view value) {
    return update(path, [&](ProfileText& p) { return p.set(section, key, value); });
}

bool write_values(const std::string& path, std::string_view section, const std::vector<Entry>& entries) {
    return update(path, [&](ProfileText& p) {
        // The first refused entry makes the edit fail, so none are written. A key given twice ends
        // with the later value, because set replaces the entry in place.
        for (const auto& [key, value] : entries)
            if (!p.set(section, key, value)) return false;
        return true;
    });
}

bool delete_key(const std::string& path, std::string_view section, std::string_view key) {
    return update(path, [&](ProfileText& p) {
        // The edit always succeeds; when no key is removed the text is unchanged, and the result
        // follows update's rule for unchanged text.
        p.erase_key(section, key);
        return true;
    });
}

bool delete_section(const std::string& path, std::string_view section) {
    return update(path, [&](ProfileText& p) {
        p.erase_section(section);
        return true;
    });
}

}  // namespace quelmo::profile
