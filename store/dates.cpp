/*
 * Converts between host day numbers, calendar dates and times of day, and formats short dates, all
 * by arithmetic without state. Both date conversions shift the day number to a count from
 * 0000-03-01 and split it into 400-year eras, so a leap day falls at the end of its computed year.
 * format_short_date relies on date_from_day_number and the local digits helper.
 */
#include "store/dates.h"

#include <cmath>
#include <cstdio>

namespace quelmo {

namespace {
// Day number of 1970-01-01.
constexpr int64_t kUnixEpochDay = 25569;

// The magnitude is zero-padded to width with "-" in front: digits(3, 2) is "03" and digits(-5, 4)
// is "-0005". Wider values keep all their digits, and the unsigned negation keeps INT64_MIN
// defined.
std::string digits(int64_t v, int width) {
    char buf[32];
    const bool negative = v < 0;
    const unsigned long long magnitude =
        negative ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    std::snprintf(buf, sizeof buf, "%s%0*llu", negative ? "-" : "", width, magnitude);
    return buf;
}
}  // namespace

double date_days(TDateTime value) {
    return std::trunc(value);
}

TimeOfDay decode_time(TDateTime value) {
    constexpr double kMsPerDay = 86400000.0;
    if (!std::isfinite(value)) return {};
    // fabs makes a negative value's fraction count forward too, so -1.25 gives 06:00, as 1.25
    // does.
    const double fraction = std::fabs(value - std::trunc(value));
    // The fraction lies in [0, 1), so the count fits; rounding may reach the
    // next midnight, which stays in this day.
    long long ms = std::llround(fraction * kMsPerDay);
    // A fraction just below 1 can round to 86400000 ms, which is held at 23:59:59.999.
    if (ms > 86399999) ms = 86399999;
    TimeOfDay t;
    t.hours = static_cast<int>(ms / 3600000);
    t.minutes = static_cast<int>(ms / 60000 % 60);
    t.seconds = static_cast<int>(ms / 1000 % 60);
    t.milliseconds = static_cast<int>(ms % 1000);
    return t;
}

// Days to civil date after the well-known era arithmetic (eras of 400 years).
CivilDate date_from_day_number(int64_t day_number) {
    // Far beyond any date a file can hold; keeps the arithmetic inside 64 bits.
    constexpr int64_t kLimit = int64_t{1} << 40;
    if (day_number > kLimit) day_number = kLimit;
    if (day_number < -kLimit) day_number = -kLimit;
    // For 25569: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10. That gives day 1, month
    // 1, year 369 + 1600 + 1 = 1970.
    const int64_t z = day_number - kUnixEpochDay + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

int64_t day_number_from_date(const CivilDate& date) {
    // January and February count as months 10 and 11 of the previous year, the inverse of the
    // shift in date_from_day_number.
    const int64_t y = date.year - (date.month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = date.month > 2 ? date.month - 3 : date.month + 9;
    const int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 + kUnixEpochDay;
}

std::string format_short_date(int64_t day_number, const ShortDateFormat& format) {
    const CivilDate d = date_from_day_number(day_number);
    const std::string y = digits(d.year, 4), m = digits(d.month, 2), dd = digits(d.day, 2);
    const std::string& s = format.separator;
    // An order value outside the three cases falls to M/D/Y. D/M/Y with "." gives "09.03.2006" for
    // 9 March 2006.
    switch (format.order) {
        case ShortDateFormat::Order::DMY:
            return dd + s + m + s + y;
        case ShortDateFormat::Order::YMD:
            return y + s + m + s + dd;
        case ShortDateFormat::Order::MDY:
        default:
            return m + s + dd + s + y;
    }
}

}  // namespace quelmo
