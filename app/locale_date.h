// The system's short-date order and separator, for the inventory dates.
#pragma once

#include <QString>

#include "store/dates.h"

namespace quelmo {

// From a date picture such as "M/d/yy" or "dd.MM.yyyy"; month, day, year with
// "/" when the picture says nothing usable.
ShortDateFormat shortDateFormatOf(const QString& picture);
ShortDateFormat systemShortDateFormat();

}  // namespace quelmo
