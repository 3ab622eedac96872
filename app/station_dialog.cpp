#include "app/station_dialog.h"

namespace quelmo {

TStation::TStation(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Station"));
    setWindowTitle(QStringLiteral("Station Names"));
}

}  // namespace quelmo
