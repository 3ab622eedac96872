#include "app/display_text.h"

#include "store/cart_header.h"

namespace quelmo {

QString hmsText(int32_t ms) {
    if (ms <= 0) return QStringLiteral("00:00:00");
    const int32_t minutes = ms / 60000;
    const int32_t rest = ms % 60000;
    return QString::asprintf("%02d:%02d:%02d", int(minutes / 60), int(minutes % 60), int(rest / 1000));
}

QString headerDateText(uint16_t day) {
    const CivilDate d = cart_day_to_date(day);
    return QStringLiteral("%1/%2/%3").arg(d.month).arg(d.day).arg(d.year);
}

QString fileNameOf(const QString& path) { return path.mid(path.lastIndexOf('/') + 1); }

QString cartText(const QString& path) {
    const QString name = fileNameOf(path);
    const qsizetype dot = name.lastIndexOf('.');
    return dot < 0 ? name : name.left(dot);
}

}  // namespace quelmo
