#include "store/dates.h"

#include <gtest/gtest.h>

namespace quelmo {
namespace {

TEST(Dates, DayNumbersTable) {
    const struct {
        int64_t day;
        CivilDate date;
    } cases[] = {
        {0, {1899, 12, 30}},         {1, {1899, 12, 31}},   {2, {1900, 1, 1}},    {60, {1900, 2, 28}},
        {61, {1900, 3, 1}},          {366, {1900, 12, 31}}, {367, {1901, 1, 1}},  {25569, {1970, 1, 1}},
        {36585, {2000, 2, 29}},      {38785, {2006, 3, 9}}, {-1, {1899, 12, 29}}, {-693593, {1, 1, 1}},
        {366 + 65535, {2080, 6, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(date_from_day_number(c.day), c.date) << c.day;
        EXPECT_EQ(day_number_from_date(c.date), c.day) << c.day;
    }
    for (int64_t d = -800000; d < 800000; d += 997)
        ASSERT_EQ(day_number_from_date(date_from_day_number(d)), d);
}

TEST(Dates, ShortDateTexts) {
    EXPECT_EQ(format_short_date(38785), "03/09/2006");
    EXPECT_EQ(format_short_date(38785, {ShortDateFormat::Order::DMY, "/"}), "09/03/2006");
    EXPECT_EQ(format_short_date(38785, {ShortDateFormat::Order::YMD, ". "}), "2006. 03. 09");
    EXPECT_EQ(format_short_date(-693593), "01/01/0001");
}

}  // namespace
}  // namespace quelmo
