// The fields and named layouts of the main window's cart list (`AudioFiles`).
#pragma once

#include <string>
#include <vector>

#include "app/report_model.h"
#include "app/report_view.h"
#include "store/dates.h"

namespace quelmo {

enum CartField : int {
    kCartNumber = 0,
    kType = 1,
    kDescription = 2,
    kAgency = 3,
    kLogLength = 4,
    kActualLength = 5,
    kAuxMark = 6,
    kStartDate = 7,
    kStopDate = 8,
    kFileLocation = 9,
    kCartFieldCount = 10,
};

// The inventory road writes its dates and times in the system's short-date
// format and decimal separator; the fields' longest texts are taken in them.
std::vector<ReportField> cartListFields(const ShortDateFormat& inventoryDates = {},
                                        const std::string& decimalSeparator = ".");
// "Default", "Basic" and "Main".
std::vector<ReportLayout> cartListLayouts();

}  // namespace quelmo
