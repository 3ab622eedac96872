// The profile parser and editor over arbitrary text: reads never fail, an edit
// reads back as written and leaves every other entry as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/file_names.h"
#include "platform/profile.h"

namespace {

std::string trimmed(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quelmo::profile;
    if (size < 3) return 0;
    // The first bytes choose the edit; the rest is the file.
    const uint8_t op = data[0];
    const size_t cut = 1 + data[1] % (size - 1);
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string_view text = rest.substr(0, cut <= rest.size() ? rest.size() - cut / 2 : rest.size());
    const std::string_view extra = rest.substr(text.size());

    ProfileText p(text);
    if (p.text() != text) std::abort();  // parsing alone changes nothing
    const auto sections = p.sections();
    std::string section = sections.empty() ? std::string("Params") : sections[op % sections.size()];
    const auto entries = p.section(section);
    for (const auto& [k, v] : entries)
        if (p.get(section, k) != v) std::abort();

    // Key and value from the extra bytes, split at the first '|'.
    const auto bar = extra.find('|');
    std::string key(extra.substr(0, bar));
    std::string value(bar == std::string_view::npos ? std::string_view() : extra.substr(bar + 1));
    if ((op & 3) == 0 && !entries.empty()) key = entries[op % entries.size()].first;

    ProfileText edited = p;
    if ((op & 4) == 0) {
        const bool ok = edited.set(section, key, value);
        if (ok != (valid_section_name(section) && valid_key_name(key) && valid_value(value))) std::abort();
        if (ok) {
            if (edited.get(section, key) != trimmed(value)) std::abort();
        } else if (edited.text() != p.text()) {
            std::abort();
        }
    } else {
        edited.erase_key(section, key);
        if (edited.get(section, key)) std::abort();
    }
    // Other entries of the section and the other sections are untouched.
    for (const auto& [k, v] : entries) {
        if (quelmo::names_equal_nocase(k, trimmed(key))) continue;
        if (edited.get(section, k) != v) std::abort();
    }
    for (const auto& s : sections) {
        if (s == section) continue;
        for (const auto& [k, v] : p.section(s))
            if (edited.get(s, k) != v) std::abort();
    }
    if (op & 8) {
        edited.erase_section(section);
        if (edited.get(section, key)) std::abort();
    }
    return 0;
}
