// ASCII letter case for the host's names and texts: only a-z and A-Z change,
// every other byte (Windows-1252 letters included) stays as it is and compares
// by its unsigned value. The C library's toupper and strcasecmp follow the
// process locale, which Qt sets from the environment, so a Turkish or Latin-1
// locale would change how names match; these never do.
//
// Thread contract: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quelmo {

constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string upper_ascii(std::string_view s);

// Compares as the class library's CompareText: a-z folded to upper case, then
// bytes by unsigned value; a text that begins another sorts before it.
// Negative, zero or positive as a sorts before, with or after b.
int CompareText(std::string_view a, std::string_view b);

// Bytes by unsigned value, no folding; the same prefix rule.
int compare_bytes(std::string_view a, std::string_view b);

// True when `text` contains `part` without regard to ASCII case.
bool contains_nocase(std::string_view text, std::string_view part);

}  // namespace quelmo
