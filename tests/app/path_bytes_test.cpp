// Host paths in a QString: every byte string comes back whole, UTF-8 decodes
// as Qt decodes it, and what is shown is the name with U+FFFD where its bytes
// are not UTF-8, never an escape that stands for a byte.
#include "app/path_bytes.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/app/qt_print.h"

namespace quelmo {
namespace {

QString utf8(const std::string& b) {
    return QString::fromUtf8(b.data(), qsizetype(b.size()));
}

TEST(PathBytes, NamesComeBackWhole) {
    const struct {
        const char* what;
        std::string bytes;
        bool utf8;
        const char16_t* shown;  // what the list and the display show
    } table[] = {
        {"ASCII", "/carts/1234.daf", true, u"/carts/1234.daf"},
        {"UTF-8 e acute", "/caf\xC3\xA9/1234.daf", true, u"/caf\u00E9/1234.daf"},
        {"outside the BMP", "/\xF0\x9F\x8E\xB5/1.daf", true, u"/\U0001F3B5/1.daf"},
        // U+10080 is the pair D800 DC80: its low half lies where the escapes are.
        {"pair with a low half of DC80", "\xF0\x90\x82\x80", true, u"\U00010080"},
        {"Windows-1252 e acute",
         "/caf\xE9/12\xE9"
         "4.daf",
         false, u"/caf\uFFFD/12\uFFFD4.daf"},
        {"lone continuation bytes", "\x80\xBF", false, u"\uFFFD\uFFFD"},
        {"bytes that never occur", "\xC0\xC1\xF5\xFF", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong slash", "\xC0\xAF", false, u"\uFFFD\uFFFD"},
        {"an encoded surrogate", "\xED\xB2\x80", false, u"\uFFFD\uFFFD\uFFFD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"cut short", "a\xE2\x82", false, u"a\uFFFD\uFFFD"},
        {"a lead byte before ASCII",
         "\xE9"
         "4",
         false, u"\uFFFD4"},
        {"an escape's own UTF-16 written as UTF-8 after a pair", "\xF0\x9F\x8E\xB5\xED\xB2\x80", false,
         u"\U0001F3B5\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.what);
        const QString p = pathFromBytes(row.bytes);
        EXPECT_EQ(pathBytes(p), row.bytes);
        EXPECT_EQ(pathDisplayText(p), QString::fromUtf16(row.shown));
        if (row.utf8)
            EXPECT_EQ(pathFromBytes(row.bytes), utf8(row.bytes));
        else
            EXPECT_NE(pathFromBytes(row.bytes), utf8(row.bytes));
    }
}

TEST(PathBytes, EveryShortByteStringAndRandomLongerOnes) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            const std::string s{char(a), char(b)};
            ASSERT_EQ(pathBytes(pathFromBytes(s)), s) << a << ' ' << b;
        }
    }
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> byte(0, 255), len(1, 12);
    for (int i = 0; i < 20000; ++i) {
        std::string s(std::size_t(len(gen)), '\0');
        // Mostly bytes of multi-byte sequences, so that valid and invalid ones mix.
        for (char& c : s) c = char(byte(gen) | (i % 2 ? 0x80 : 0));
        const QString p = pathFromBytes(s);
        ASSERT_EQ(pathBytes(p), s);
        // What is shown holds no escape: a name that needed none shows as it
        // is, one that did shows otherwise.
        const QString shown = pathDisplayText(p);
        ASSERT_TRUE(shown.isValidUtf16()) << i;
        ASSERT_EQ(shown == p, p.isValidUtf16()) << i;
    }
}

TEST(PathBytes, TextsNotMadeFromBytesAreWrittenAsUtf8) {
    EXPECT_EQ(pathBytes(QStringLiteral("/caf\u00e9/")), "/caf\xC3\xA9/");
    // A lone surrogate outside the escapes stands for no byte.
    EXPECT_EQ(pathBytes(QString(QChar(char16_t(0xD800)))), "\xEF\xBF\xBD");
    EXPECT_EQ(pathBytes(QString(QChar(char16_t(0xDC10)))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace quelmo
