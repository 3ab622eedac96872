/*
 * Finds a date picture's field order from where its d, M and y first appear, and its separator
 * from the text after the first field.
 */
#include "app/locale_date.h"

#include <QLocale>

namespace quelmo {

ShortDateFormat shortDateFormatOf(const QString& picture) {
    ShortDateFormat f;
    const qsizetype d = picture.indexOf(QLatin1Char('d'));
    const qsizetype m = picture.indexOf(QLatin1Char('M'));
    const qsizetype y = picture.indexOf(QLatin1Char('y'));
    // If any of the three letters is missing, f is returned as constructed.
    if (d < 0 || m < 0 || y < 0) return f;
    // "yyyy-MM-dd" gives YMD, "dd.MM.yyyy" (d at 0, M at 3) gives DMY, and "M/d/yy" gives MDY.
    if (y < m && m < d)
        f.order = ShortDateFormat::Order::YMD;
    else if (d < m)
        f.order = ShortDateFormat::Order::DMY;
    else
        f.order = ShortDateFormat::Order::MDY;
    // The separator is what stands after the first field.
    const qsizetype first = std::min({d, m, y});
    // For "dd. MM. yyyy" the run of d ends at 2 and M is at 4, so ". " trims to ".".
    qsizetype i = first;
    while (i < picture.size() && picture[i] == picture[first]) ++i;
    qsizetype j = i;
    while (j < picture.size() && !QStringLiteral("dMy").contains(picture[j])) ++j;
    const QString sep = picture.mid(i, j - i).trimmed();
    // Letters with nothing or only spaces between them, such as "ddMMyyyy", get "/".
    f.separator = sep.isEmpty() ? std::string("/") : sep.toStdString();
    return f;
}

ShortDateFormat systemShortDateFormat() {
    return shortDateFormatOf(QLocale::system().dateFormat(QLocale::ShortFormat));
}

}  // namespace quelmo
