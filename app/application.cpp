/*
 * Sets the Qt application name to "Quelmo" and nothing else.
 */
#include "app/application.h"

#include <QCoreApplication>

namespace quelmo {

void nameApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("Quelmo"));
}

}  // namespace quelmo
