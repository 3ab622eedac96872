/*
 * Keeps an INI file's name and folder and turns each typed read or write into a text call to the
 * profile layer. Every access first builds the path through usable_path and AppendFilePath, then
 * cuts its texts to kMaxText. All writes end in WriteStr and all reads in read_value. Integers are
 * read through the real-number parser and truncation, and reals are written through format_real.
 * folder_ is set only by SetFileLocation, so until that call the name is used as given.
 */
#include "store/ini_editor.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/ascii.h"
#include "platform/file_names.h"
#include "platform/profile.h"

namespace quelmo {
namespace {

std::string_view cut(std::string_view text) {
    return text.substr(0, TIniEditor::kMaxText);
}

}  // namespace

std::string windows_folder() {
    return with_trailing_slash(executable_folder());
}

void TIniEditor::SetFileName(const std::string& name) {
    if (name != file_name_) file_name_ = name;
}

void TIniEditor::SetFileLocation(TFileLocation location) {
    location_ = location;
    switch (location) {
        case TFileLocation::ApplicationPath:
            folder_ = with_trailing_slash(executable_folder());
            break;
        case TFileLocation::WindowsPath:
            folder_ = windows_folder();
            break;
        case TFileLocation::PathInFileName:
            folder_.clear();
            break;
    }
}

// path is overwritten, not added to. With folder "/opt/app/", "\cfg\a" becomes
// "/opt/app/cfg/a.INI" and "sub\a.ini" becomes "/opt/app/sub/a.ini". "/etc/a" and "C:\a" are kept
// as given and become "/etc/a.INI" and "C:/a.INI". A leading "\" is tested before conversion, so
// it means inside the folder.
void TIniEditor::AppendFilePath(std::string& path) const {
    std::string name = file_name_;
    const bool rooted_in_folder = !name.empty() && name.front() == '\\';
    for (char& c : name)
        if (c == '\\') c = '/';
    const bool absolute = !rooted_in_folder && !name.empty() && name.front() == '/';
    const bool drive = name.size() >= 2 && name[1] == ':';
    if (folder_.empty() || absolute || drive)
        path = name;
    else if (rooted_in_folder)
        path = folder_ + name.substr(1);
    else
        path = folder_ + name;
    // The dot is searched for in the whole path, so a folder such as "/opt/app.d/" keeps ".INI"
    // from being added.
    if (path.find('.') == std::string::npos) path += ".INI";
}

std::string TIniEditor::usable_path() const {
    if (file_name_.empty()) return {};
    std::string path;
    AppendFilePath(path);
    // The length is checked before the Windows folder goes in front of a path with no "/", such as
    // a bare name with an empty folder, or "C:a".
    if (path.size() > kMaxText) return {};
    // A bare name goes where the platform keeps such files: the Windows folder.
    if (path.find('/') == std::string::npos) path = windows_folder() + path;
    return path;
}

void TIniEditor::WriteStr(std::string_view section, std::string_view key, std::string_view value) {
    if (section.empty() || file_name_.empty()) return;
    const std::string path = usable_path();
    if (path.empty()) return;
    section = cut(section);
    key = cut(key);
    value = cut(value);
    // A value writes the key, an empty value deletes the key, and an empty key and value delete
    // the section. A value with no key is dropped.
    if (!value.empty()) {
        if (key.empty()) return;  // a value needs a key to live under
        profile::write(path, section, key, value);
    } else if (!key.empty()) {
        profile::delete_key(path, section, key);
    } else {
        profile::delete_section(path, section);
    }
}

std::optional<std::string> TIniEditor::read_value(std::string_view section, std::string_view key) const {
    if (section.empty() || key.empty() || file_name_.empty()) return std::nullopt;
    const std::string path = usable_path();
    if (path.empty()) return std::nullopt;
    auto raw = profile::read_raw(path, cut(section), cut(key));
    if (raw && raw->size() > kMaxText) raw->resize(kMaxText);
    return raw;
}

std::string TIniEditor::ReadStr(std::string_view section, std::string_view key,
                                std::string_view default_value) const {
    auto value = read_value(section, key);
    return value ? std::move(*value) : std::string(cut(default_value));
}

void TIniEditor::WriteBool(std::string_view section, std::string_view key, bool value) {
    WriteStr(section, key, value ? "True" : "False");
}

bool TIniEditor::ReadBool(std::string_view section, std::string_view key, bool default_value) const {
    const std::string text = ReadStr(section, key, default_value ? "True" : "False");
    const std::string up = upper_ascii(text);
    // "true" and "Yes" match in any case, and "1" only exactly. Any other stored text, such as "0"
    // or "On", is false.
    return up == "TRUE" || up == "YES" || text == "1";
}

void TIniEditor::WriteChar(std::string_view section, std::string_view key, char value) {
    WriteStr(section, key, std::string_view(&value, 1));
}

char TIniEditor::ReadChar(std::string_view section, std::string_view key, char default_value) const {
    const std::string text = ReadStr(section, key, std::string_view(&default_value, 1));
    return text.empty() ? default_value : text.front();
}

void TIniEditor::WriteInt(std::string_view section, std::string_view key, std::int32_t value) {
    WriteStr(section, key, std::to_string(value));
}

std::int32_t TIniEditor::ReadInt(std::string_view section, std::string_view key,
                                 std::int32_t default_value) const {
    // The text is parsed as a real and truncated toward zero: "12.9" gives 12, "-3.7" gives -3,
    // "1E3" gives 1000. "3000000000" lies beyond int32 and gives the default.
    const long double v = std::trunc(ReadReal(section, key, default_value));
    // Out of range (or not finite): the default, never an undefined conversion.
    if (!std::isfinite(v) || v < static_cast<long double>(std::numeric_limits<std::int32_t>::min()) ||
        v > static_cast<long double>(std::numeric_limits<std::int32_t>::max()))
        return default_value;
    return static_cast<std::int32_t>(v);
}

void TIniEditor::WriteReal(std::string_view section, std::string_view key, long double value) {
    WriteStr(section, key, format_real(value));
}

long double TIniEditor::ReadReal(std::string_view section, std::string_view key,
                                 long double default_value) const {
    // A missing entry gives the default itself, not its 15-digit text read back.
    const auto text = read_value(section, key);
    long double v = 0;
    return text && parse_real(*text, v) ? v : default_value;
}

void TIniEditor::EraseSection(std::string_view section) {
    WriteStr(section, {}, {});
}

void TIniEditor::EraseEntry(std::string_view section, std::string_view key) {
    WriteStr(section, key, {});
}

std::string TIniEditor::format_real(long double value) {
    // parse_real accepts finite numbers only, so these texts read back as the default.
    if (std::isnan(value)) return "NAN";
    if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
    char buf[64];
    // General format with precision 15: 0.1 gives "0.1", and 1e20 gives "1e+20", which is
    // rewritten below.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15);
    std::string s(buf, res.ptr);
    // "1e+20" -> "1E20", "1.5e-07" -> "1.5E-7".
    const auto e = s.find('e');
    if (e != std::string::npos) {
        std::string mantissa = s.substr(0, e);
        std::string exp = s.substr(e + 1);
        std::string sign;
        if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
            if (exp[0] == '-') sign = "-";
            exp.erase(0, 1);
        }
        const auto nz = exp.find_first_not_of('0');
        exp = nz == std::string::npos ? "0" : exp.substr(nz);
        s = mantissa + "E" + sign + exp;
    }
    return s;
}

bool TIniEditor::parse_real(std::string_view text, long double& value) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    // from_chars takes no leading "+", so it is dropped here. A sign right after it ("+-5", "++5")
    // is refused, and so is a bare "+".
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return false;
    }
    if (text.empty()) return false;
    long double v = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // The whole trimmed text must be consumed and finite, so "12abc" and "1e5000" are refused.
    if (res.ec != std::errc() || res.ptr != text.data() + text.size() || !std::isfinite(v)) return false;
    value = v;
    return true;
}

}  // namespace quelmo
