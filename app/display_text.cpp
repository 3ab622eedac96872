/*
 * Formats times and header day numbers by appending decimal digits to a std::string. The returning
 * and QString forms wrap the append forms, so all three give the same text. The path helpers split
 * at the last "/" and the last ".".
 */
#include "app/display_text.h"

#include <cstdint>

#include "store/cart_header.h"

namespace quelmo {

namespace {

// Decimal digits of v (v >= 0), at least `width` of them. The list formats
// thousands of these per build: no printf.
void appendNumber(std::string& out, int64_t v, int width) {
    // Holds the 19 digits of any non-negative int64, plus padding for the widths used here.
    char digits[24];
    int n = 0;
    // The do-while writes "0" for v = 0; digits are stored least significant first and reversed on
    // output, so v = 7 with width 2 gives "07".
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (; n < width; ++n) digits[n] = '0';
    while (n > 0) out.push_back(digits[--n]);
}

}  // namespace

std::string hmsBytes(int32_t ms) {
    std::string out;
    appendHms(out, ms);
    return out;
}

void appendHms(std::string& out, int32_t ms) {
    if (ms <= 0) {
        out.append("00:00:00");
        return;
    }
    // For example, 3,725,000 ms gives 62 minutes with 5,000 ms left, which prints as "01:02:05";
    // the remaining milliseconds are dropped.
    const int32_t minutes = ms / 60000;
    const int32_t rest = ms % 60000;
    appendNumber(out, minutes / 60, 2);
    out.push_back(':');
    appendNumber(out, minutes % 60, 2);
    out.push_back(':');
    appendNumber(out, rest / 1000, 2);
}

QString hmsText(int32_t ms) {
    return QString::fromStdString(hmsBytes(ms));
}

std::string headerDateBytes(uint16_t day) {
    std::string out;
    appendHeaderDate(out, day);
    return out;
}

void appendHeaderDate(std::string& out, uint16_t day) {
    const CivilDate d = cart_day_to_date(day);
    appendNumber(out, d.month, 1);
    out.push_back('/');
    appendNumber(out, d.day, 1);
    out.push_back('/');
    // The sign and the magnitude are written separately; the magnitude is negated in 64 bits, so
    // the most negative int still negates.
    if (d.year < 0) out.push_back('-');
    appendNumber(out, d.year < 0 ? -static_cast<int64_t>(d.year) : static_cast<int64_t>(d.year), 1);
}

QString headerDateText(uint16_t day) {
    return QString::fromStdString(headerDateBytes(day));
}

QString fileNameOf(const QString& path) {
    // With no "/", lastIndexOf returns -1 and the whole path is returned.
    return path.mid(path.lastIndexOf('/') + 1);
}

QString cartText(const QString& path) {
    const QString name = fileNameOf(path);
    const qsizetype dot = name.lastIndexOf('.');
    // "a.b.daf" gives "a.b"; a name with no dot is returned whole.
    return dot < 0 ? name : name.left(dot);
}

}  // namespace quelmo
