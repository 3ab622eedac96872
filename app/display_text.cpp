#include "app/display_text.h"

#include <cstdio>

#include "store/cart_header.h"

namespace quelmo {

std::string hmsBytes(int32_t ms) {
    if (ms <= 0) return "00:00:00";
    const int32_t minutes = ms / 60000;
    const int32_t rest = ms % 60000;
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", int(minutes / 60), int(minutes % 60),
                                int(rest / 1000));
    return std::string(buf, std::size_t(n));
}

QString hmsText(int32_t ms) {
    return QString::fromStdString(hmsBytes(ms));
}

std::string headerDateBytes(uint16_t day) {
    const CivilDate d = cart_day_to_date(day);
    char buf[48];
    const int n =
        std::snprintf(buf, sizeof buf, "%d/%d/%lld", d.month, d.day, static_cast<long long>(d.year));
    return std::string(buf, std::size_t(n));
}

QString headerDateText(uint16_t day) {
    return QString::fromStdString(headerDateBytes(day));
}

QString fileNameOf(const QString& path) {
    return path.mid(path.lastIndexOf('/') + 1);
}

QString cartText(const QString& path) {
    const QString name = fileNameOf(path);
    const qsizetype dot = name.lastIndexOf('.');
    return dot < 0 ? name : name.left(dot);
}

}  // namespace quelmo
