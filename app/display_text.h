// Texts the player shows for times, header dates and cart names.
#pragma once

#include <QString>
#include <cstdint>
#include <string>

namespace quelmo {

// "%02d:%02d:%02d" of the hours, minutes and seconds in ms; 0 and less give
// 00:00:00; the hours are not limited to two digits.
QString hmsText(int32_t ms);
std::string hmsBytes(int32_t ms);
void appendHms(std::string& out, int32_t ms);

// A header day value d as month/day/year without leading zeros: the date
// d + 366 days after 1899-12-30 (1 -> 1/1/1901, 0 -> 12/31/1900).
QString headerDateText(uint16_t day);
std::string headerDateBytes(uint16_t day);
void appendHeaderDate(std::string& out, uint16_t day);

// The file name of a path without its extension ("/c/1234.daf" -> "1234").
QString cartText(const QString& path);

// The file name of a path (the part after its last "/").
QString fileNameOf(const QString& path);

}  // namespace quelmo
