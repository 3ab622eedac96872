// A program folder (with its settings file) and a cart folder made for one
// test, and the main window built on them.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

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

// Runs the event loop, posted events first, until `done` holds or `ms` have
// passed; whether it held.
inline bool runEventsUntil(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A press and release of `button` on the middle of a row of a list, as the
// mouse gives them; `twice` adds the second press of a double click.
inline void clickRow(ReportView& view, int row, Qt::MouseButton button = Qt::LeftButton, bool twice = false) {
    const std::vector<int> shown = view.shownFields();
    const QModelIndex index = view.reportModel()->index(row, shown.empty() ? 0 : shown.front());
    view.scrollTo(index);
    const QPointF at = QRectF(view.visualRect(index)).center();
    const QPointF global = view.viewport()->mapToGlobal(at);
    const auto send = [&](QEvent::Type type, Qt::MouseButtons held) {
        QMouseEvent e(type, at, global, button, held, Qt::NoModifier);
        QApplication::sendEvent(view.viewport(), &e);
    };
    send(QEvent::MouseButtonPress, button);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
    if (!twice) return;
    send(QEvent::MouseButtonDblClick, button);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
}

// A key typed into a list (`text` for the keys that carry one).
inline void typeKey(ReportView& view, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(&view, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(&view, &release);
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
