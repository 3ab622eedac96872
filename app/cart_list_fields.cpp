/*
 * Describes the cart list's columns for the report view: each field has a key, caption, alignment,
 * width, a flag, a sort kind and, for some, the longest texts it can show. Three named layouts
 * choose and order these columns by CartField index.
 */
#include "app/cart_list_fields.h"

#include "app/display_text.h"
#include "store/dates.h"
#include "store/inventory.h"

namespace quelmo {

std::vector<ReportField> cartListFields(const ShortDateFormat& inventoryDates,
                                        const std::string& decimalSeparator) {
    const auto centre = Qt::AlignHCenter;
    const auto left = Qt::AlignLeft;
    const auto right = Qt::AlignRight;
    // The folder road writes header dates as M/D/YYYY and times as HH:MM:SS;
    // the inventory road its own short dates and MM:SS.hh.
    const QStringList dates{
        QStringLiteral("12/31/2026"),
        QString::fromStdString(format_short_date(day_number_from_date({2026, 12, 31}), inventoryDates))};
    // These are the longest lengths each road can write. 99:59:59 in milliseconds is
    // ((99*60+59)*60+59)*1000 = 359999000, and 99:59.99 in hundredths is 99*6000+5999 = 599999.
    const QStringList times{hmsText(((99 * 60 + 59) * 60 + 59) * 1000),
                            QString::fromStdString(veskTimeText(99 * 6000 + 5999, decimalSeparator))};
    // Folder rows name a cart by its file name with the extension, and inventory rows by the bare
    // number, so the field is given both texts.
    const QStringList carts{QStringLiteral("0000.daf"), QStringLiteral("0000")};
    // Lengths and dates sort by what they stand for, not by their text.
    return {
        {"CartNumber", "Cart#", centre, 60, true, SortKind::Text, carts},
        {"Type", "Type", centre, -1, false, SortKind::Text, {"M", "S"}},
        {"Description", "Description", left, 150, true, SortKind::Text},
        {"Agency", "Agency", left, -1, true, SortKind::Text},
        {"LogLength", "Log Length", right, -1, true, SortKind::Text},
        {"ActualLength", "Actual Length", right, -1, true, SortKind::Value, times},
        {"AuxMark", "AuxMark", right, 75, true, SortKind::Value, times},
        {"StartDate", "Start Date", right, 60, true, SortKind::Value, dates},
        {"StopDate", "Stop Date", right, 60, true, SortKind::Value, dates},
        {"FileLocation", "File Locale", left, 100, true, SortKind::Text},
    };
}

// Each layout lists CartField indices in column order. Default and Basic put the dates before the
// lengths, unlike the enum's order, and Basic differs from Default only by leaving out the file
// location.
std::vector<ReportLayout> cartListLayouts() {
    return {
        {"Default",
         {kCartNumber, kType, kDescription, kAgency, kLogLength, kStartDate, kStopDate, kActualLength,
          kAuxMark, kFileLocation}},
        {"Basic",
         {kCartNumber, kType, kDescription, kAgency, kLogLength, kStartDate, kStopDate, kActualLength,
          kAuxMark}},
        {"Main", {kCartNumber, kDescription, kStartDate, kStopDate, kActualLength, kAuxMark}},
    };
}

}  // namespace quelmo
