// The application's names: the program's own, and no display name that the
// window system would append to every dialog's caption.
#include "app/application.h"

#include <gtest/gtest.h>

#include <QGuiApplication>

#include "tests/app/qt_print.h"

namespace quelmo {
namespace {

TEST(Application, IsNamedQuelmoAndLeavesTheWindowTitlesAsTheyAre) {
    const QString before = QCoreApplication::applicationName();
    nameApplication();
    EXPECT_EQ(QCoreApplication::applicationName(), "Quelmo");
    // A display name set by the program would stay when the application name
    // changes; without one Qt's display name follows it, and X11 titles get
    // no " — Quelmo".
    QCoreApplication::setApplicationName(QStringLiteral("Probe"));
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Probe");
    QCoreApplication::setApplicationName(before);
}

}  // namespace
}  // namespace quelmo
