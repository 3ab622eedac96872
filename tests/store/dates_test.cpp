/*
 * Checks the calendar helpers: day numbers to civil dates and back, short date texts in three
 * field orders, and splitting a TDateTime into its day count and time of day. Non-finite and huge
 * values are included.
 */
#include "store/dates.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quelmo {
namespace {

// Day 0 is 1899-12-30 and day 2 is 1900-01-01. Day 60 is 1900-02-28 and day 61 is 1900-03-01, so
// 1900 has no 29 February. The loop checks the round trip at every 997th day across plus and minus
// 800000 days.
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

// The default order is month/day/year with "/". A separator is used exactly as given, and years
// are written with four digits, even year 1.
TEST(Dates, ShortDateTexts) {
    EXPECT_EQ(format_short_date(38785), "03/09/2006");
    EXPECT_EQ(format_short_date(38785, {ShortDateFormat::Order::DMY, "/"}), "09/03/2006");
    EXPECT_EQ(format_short_date(38785, {ShortDateFormat::Order::YMD, ". "}), "2006. 03. 09");
    EXPECT_EQ(format_short_date(-693593), "01/01/0001");
}

// The time is taken from the fraction's magnitude, so -1.25 gives 06:00. A fraction that would
// round into the next day is held at 23:59:59.999. Huge, NaN and infinite values give a zero time,
// and their day count passes through unchanged.
TEST(Dates, DateTimeParts) {
    const struct {
        TDateTime value;
        double days;
        TimeOfDay time;
    } cases[] = {
        {25569.75, 25569, {18, 0, 0, 0}},
        {38785 + (12 * 3600 + 34 * 60 + 56.789) / 86400.0, 38785, {12, 34, 56, 789}},
        {-1.25, -1, {6, 0, 0, 0}},             // the fraction's magnitude, as the class library decodes it
        {0.9999999999, 0, {23, 59, 59, 999}},  // rounds into the next day: kept in this one
        {1e300, 1e300, {}},
        {std::nan(""), std::nan(""), {}},
        {HUGE_VAL, HUGE_VAL, {}},
    };
    for (const auto& c : cases) {
        if (std::isnan(c.days))
            EXPECT_TRUE(std::isnan(date_days(c.value)));
        else
            EXPECT_EQ(date_days(c.value), c.days) << c.value;
        EXPECT_EQ(decode_time(c.value), c.time) << c.value;
    }
}

}  // namespace
}  // namespace quelmo
