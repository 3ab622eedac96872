/*
 * Checks the Windows-1252 conversions both ways: each single byte decodes to exactly one UTF-16
 * unit and encodes back to the same byte, while a character with no mapping encodes as a question
 * mark.
 */
#include "app/cp1252.h"

#include <gtest/gtest.h>

namespace quelmo {
namespace {

TEST(Cp1252, MapsTheHighRangeAndLatin1) {
    struct Case {
        std::string bytes;
        char16_t expected;
    } cases[] = {
        {"\x80", 0x20AC}, {"\x8A", 0x0160}, {"\x96", 0x2013}, {"\x9F", 0x0178},
        {"\x81", 0x0081}, {"\xA0", 0x00A0}, {"\xE9", 0x00E9}, {"A", u'A'},
    };
    for (const auto& c : cases) {
        const QString s = fromCp1252(c.bytes);
        ASSERT_EQ(s.size(), 1) << c.bytes;
        EXPECT_EQ(s.at(0).unicode(), c.expected);
        EXPECT_EQ(toCp1252(s), c.bytes);
    }
}

TEST(Cp1252, UnmappableCharactersBecomeQuestionMarks) {
    EXPECT_EQ(toCp1252(QString::fromUtf16(u"a\u4e2db")), "a?b");
}

}  // namespace
}  // namespace quelmo
