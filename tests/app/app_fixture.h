// A program folder (with its settings file) and a cart folder made for one
// test, and the main window built on them.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <memory>
#include <optional>

#include "app/main_window.h"
#include "app/message_service.h"
#include "platform/file_names.h"
#include "platform/profile.h"
#include "tests/app/qt_print.h"
#include "tests/support/cart_fixtures.h"

namespace quelmo::testing {

// Processes events until the window's list build has run (at most 10 s).
inline void runBuild(TZy2& w) {
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents();
    } while ((w.buildScheduled() || w.building()) && t.elapsed() < 10000);
}

struct AppFixture : ::testing::Test {
    fixtures::TempFolder program;
    fixtures::TempFolder carts;
    ScopedExecutableFolder exeFolder{program.path()};
    ScopedMessageRecorder messages;

    std::string ini() const { return program.file("quelmo.ini"); }
    void setParams(const std::vector<profile::Entry>& entries) {
        ASSERT_TRUE(profile::write_values(ini(), "Params", entries));
    }
    void useCartFolder(const std::string& inv = {}) {
        setParams({{"VeskAudioDir", carts.path()}, {"InvFile", inv}});
    }
    void writeCart(const std::string& name, const fixtures::CartSpec& cart_spec = {}) {
        fixtures::write_cart_file(carts.file(name), cart_spec);
    }
    std::unique_ptr<TZy2> open() {
        auto w = std::make_unique<TZy2>();
        w->inventory().DateFormat = ShortDateFormat{};
        w->inventory().DecimalSeparator = ".";
        runBuild(*w);
        return w;
    }
    QString cartPath(const std::string& name) const { return QString::fromStdString(carts.file(name)); }
};

}  // namespace quelmo::testing
