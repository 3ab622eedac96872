#include "app/config_dialog.h"

namespace quelmo {

TConfig::TConfig(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("Config"));
    setWindowTitle(QStringLiteral("Preferences"));
}

}  // namespace quelmo
