/*
 * Every comparison runs through compare_folded, which folds each byte with the function it is
 * given and then compares the bytes as unsigned values. CompareText folds a-z to upper case and
 * compare_bytes leaves bytes as they are. contains_nocase upper-cases copies of both texts and
 * searches one in the other.
 */
#include "platform/ascii.h"

#include <algorithm>

namespace quelmo {

namespace {

template <char (*Fold)(char)>
int compare_folded(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(Fold(a[i]));
        const auto y = static_cast<unsigned char>(Fold(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    // After a common prefix the shorter text sorts first: "AB" against "abc" gives -1.
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

constexpr char same(char c) {
    return c;
}

char fold_upper(char c) {
    return ascii_upper(c);
}

}  // namespace

std::string upper_ascii(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = ascii_upper(c);
    return u;
}

int CompareText(std::string_view a, std::string_view b) {
    return compare_folded<fold_upper>(a, b);
}

int compare_bytes(std::string_view a, std::string_view b) {
    return compare_folded<same>(a, b);
}

bool contains_nocase(std::string_view text, std::string_view part) {
    return upper_ascii(text).find(upper_ascii(part)) != std::string::npos;
}

}  // namespace quelmo
