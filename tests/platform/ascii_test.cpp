#include "platform/ascii.h"

#include <gtest/gtest.h>

#include <clocale>

namespace quelmo {
namespace {

int sign(int v) {
    return (v > 0) - (v < 0);
}

TEST(Ascii, CompareTextTable) {
    const struct {
        std::string_view a, b;
        int text, bytes;  // signs of CompareText and compare_bytes
    } cases[] = {
        {"abc", "ABC", 0, 1},   {"", "", 0, 0},
        {"", "a", -1, -1},      {"AB", "ABC", -1, -1},
        {"AB_1", "ABZ1", 1, 1},  // folding to upper keeps "_" (0x5F) after "Z"
        {"ab_1", "ABZ1", 1, 1},  // folding to lower would put "z" after "_"
        {"\xE9", "Z", 1, 1},     // unsigned bytes
        {"\xE9", "\xC9", 1, 1},  // Windows-1252 letters keep their case
        {"\x80", "\x7F", 1, 1}, {std::string_view("a\0b", 3), std::string_view("a\0c", 3), -1, -1},
        {"[", "a", 1, -1},  // "[" lies between the capitals and the small letters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(CompareText(c.a, c.b)), c.text) << c.a << " " << c.b;
        EXPECT_EQ(sign(CompareText(c.b, c.a)), -c.text) << c.a << " " << c.b;
        EXPECT_EQ(sign(compare_bytes(c.a, c.b)), c.bytes) << c.a << " " << c.b;
    }
}

TEST(Ascii, FoldingIgnoresTheLocale) {
    // A Latin-1 or Turkish locale changes what toupper does; these never change.
    for (const char* locale : {"C", "tr_TR.ISO-8859-9", "de_DE.ISO-8859-1", "tr_TR.UTF-8"}) {
        std::setlocale(LC_ALL, locale);
        EXPECT_EQ(upper_ascii("iIz\xE9\xFF_"), "IIZ\xE9\xFF_") << locale;
        EXPECT_EQ(CompareText("i", "I"), 0) << locale;
        EXPECT_TRUE(contains_nocase("x.Wav", ".WAV")) << locale;
        EXPECT_FALSE(contains_nocase("\xE9", "\xC9")) << locale;
    }
    std::setlocale(LC_ALL, "C");
    static_assert(ascii_upper('q') == 'Q' && ascii_lower('Q') == 'q' && ascii_upper('\xE9') == '\xE9');
}

}  // namespace
}  // namespace quelmo
