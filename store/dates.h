// Day numbers as the host system counts them (days after 1899-12-30, so 25569
// is 1 January 1970) and short date texts in an order and separator that the
// caller supplies (the store has no locale of its own; the player takes them
// from the system's locale).
//
// Thread contract: pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quelmo {

struct CivilDate {
    int64_t year;
    int month;  // 1-12
    int day;    // 1-31
    bool operator==(const CivilDate&) const = default;
};

// The class library's date-time: days since 1899-12-30, the time of day as
// the fraction (so 25569.75 is 1 January 1970, 18:00).
using TDateTime = double;

// The whole days of a date-time, toward zero, as a double: every finite value
// has one, where a conversion to an integer type could be out of range.
double date_days(TDateTime value);

struct TimeOfDay {
    int hours = 0;         // 0-23
    int minutes = 0;       // 0-59
    int seconds = 0;       // 0-59
    int milliseconds = 0;  // 0-999
    bool operator==(const TimeOfDay&) const = default;
};

// The time of day of a date-time: the fraction's magnitude to the nearest
// millisecond, at most 23:59:59.999. Not a finite value: midnight.
TimeOfDay decode_time(TDateTime value);

// The calendar date of a day number (proleptic Gregorian calendar).
CivilDate date_from_day_number(int64_t day_number);
// The day number of a calendar date.
int64_t day_number_from_date(const CivilDate& date);

// The system's short-date order and separator.
struct ShortDateFormat {
    enum class Order { MDY, DMY, YMD };
    Order order = Order::MDY;
    std::string separator = "/";
    bool operator==(const ShortDateFormat&) const = default;
};

// The date with day and month of two digits and the year of four (the short
// date with the century forced): 9 March 2006 is "03/09/2006" in M/D/Y with "/".
std::string format_short_date(int64_t day_number, const ShortDateFormat& format = {});

}  // namespace quelmo
