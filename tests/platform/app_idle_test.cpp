// The application's idle handler on the event loop.
#include "platform/app_idle.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

using namespace quelmo::platform;

namespace {

// A handler that is never done keeps the loop from waiting: a loop turn that
// may wait comes back at once with nothing to handle. A done handler lets it
// wait (here until a timer ends it).
TEST(AppIdle, NotDoneKeepsTheLoopTurningDoneLetsItWait) {
    for (bool done : {false, true}) {
        SCOPED_TRACE(done);
        int calls = 0;
        set_idle_handler([&](bool& d) {
            ++calls;
            d = done;
        });
        ASSERT_TRUE(has_idle_handler());
        bool fired = false;
        QTimer fallback;
        fallback.setSingleShot(true);
        QObject::connect(&fallback, &QTimer::timeout, [&] { fired = true; });
        fallback.start(300);
        QElapsedTimer t;
        t.start();
        for (int i = 0; i < 5 && !fired; ++i) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        if (done) {
            EXPECT_TRUE(fired);  // the loop waited for the timer
        } else {
            EXPECT_FALSE(fired);
            EXPECT_GE(calls, 5);
            EXPECT_LT(t.elapsed(), 250);
        }
        set_idle_handler({});
        EXPECT_FALSE(has_idle_handler());
        EXPECT_TRUE(run_idle_handler());
    }
}

// Handling one message runs the idle step only when nothing was waiting.
TEST(AppIdle, HandleMessageIdlesOnlyWithoutEvents) {
    int idles = 0;
    set_idle_handler([&](bool& d) {
        ++idles;
        d = true;
    });
    QCoreApplication::processEvents();
    idles = 0;
    bool handled = false;
    QTimer::singleShot(0, [&] { handled = true; });
    for (int i = 0; i < 20 && !handled; ++i) handle_message();
    EXPECT_TRUE(handled);
    const int after_event = idles;
    handle_message();
    EXPECT_EQ(idles, after_event + 1);
    set_idle_handler({});
}

}  // namespace
