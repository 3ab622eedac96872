#include "app/cart_list_fields.h"

namespace quelmo {

std::vector<ReportField> cartListFields() {
    const auto centre = Qt::AlignHCenter;
    const auto left = Qt::AlignLeft;
    const auto right = Qt::AlignRight;
    // Lengths and dates sort by what they stand for, not by their text.
    return {
        {"CartNumber", "Cart#", centre, 60, true, SortKind::Text},
        {"Type", "Type", centre, -1, false, SortKind::Text},
        {"Description", "Description", left, 150, true, SortKind::Text},
        {"Agency", "Agency", left, -1, true, SortKind::Text},
        {"LogLength", "Log Length", right, -1, true, SortKind::Text},
        {"ActualLength", "Actual Length", right, -1, true, SortKind::Value},
        {"AuxMark", "AuxMark", right, 75, true, SortKind::Value},
        {"StartDate", "Start Date", right, 60, true, SortKind::Value},
        {"StopDate", "Stop Date", right, 60, true, SortKind::Value},
        {"FileLocation", "File Locale", left, 100, true, SortKind::Text},
    };
}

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
