// TMMHiTimer on the user-interface thread's event loop and on its own thread.
#include "engine/output/mmtimer_hitimer.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/chain/mmhooks.h"
#include "engine/chain/mmtime.h"

using namespace mm;

namespace {

// Serves the main thread's events until done() or the bound.
template <class F>
bool ServeUntil(F done, int max_ms = 3000) {
    // The deadline is fixed once, so a done() that never turns true costs about max_ms (3 s by
    // default) before the loop gives up; the final call to done() makes a condition met during the
    // last pass count as success.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done() && std::chrono::steady_clock::now() < until) Delay(2, true);
    return done();
}

// The defaults are a 1000 ms interval, enabled and window mode, and Running() needs a handler, a
// nonzero interval and Enabled together: taking away any one of the three stops it.
TEST(HiTimer, RunsOnlyWithIntervalEnabledAndHandler) {
    ComponentPtr<TMMHiTimer> t(new TMMHiTimer());
    EXPECT_EQ(t->GetInterval(), 1000u);
    EXPECT_TRUE(t->GetEnabled());
    EXPECT_EQ(t->GetCallBackMode(), TMMCBMode::cmWindow);
    EXPECT_FALSE(t->Running());  // no OnTimer
    t->SetOnTimer([](TObject*) {});
    EXPECT_TRUE(t->Running());
    t->SetInterval(0);
    EXPECT_FALSE(t->Running());
    t->SetInterval(20);
    EXPECT_TRUE(t->Running());
    t->SetEnabled(false);
    EXPECT_FALSE(t->Running());
}

TEST(HiTimer, WindowTicksAreCappedAndStaleOnesDropped) {
    int handled = 0;
    ComponentPtr<TMMHiTimer> t(new TMMHiTimer());
    t->SetInterval(10);
    TNotifyEvent handler = [&](TObject* s) {
        EXPECT_EQ(s, t.get());
        ++handled;
    };
    t->SetOnTimer(handler);
    // The user-interface thread is busy: at most 10 ticks wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // In 200 ms a 10 ms interval makes about 20 ticks, yet only 10 are waiting, because no events
    // are served while the thread sleeps.
    EXPECT_EQ(t->PendingCount(), 10);
    t->SetInterval(10);  // the same value: no restart, the ticks still wait
    EXPECT_EQ(t->PendingCount(), 10);
    QCoreApplication::processEvents();
    // The 10 waiting ticks are handled, plus at most one more that can arrive while processEvents
    // runs, hence the range 10 to 11.
    EXPECT_GE(handled, 10);
    EXPECT_LE(handled, 11);

    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(t->PendingCount(), 10);
    handled = 0;
    t->SetOnTimer(handler);  // the same handler again restarts: waiting ticks are dropped
    QCoreApplication::processEvents();
    // Once the restart has dropped the 10 waiting ticks, at most one new tick can come in before
    // processEvents.
    EXPECT_LE(handled, 1);
}

TEST(HiTimer, ExceptionGoesToTheDisplayWithTheTimerAsSender) {
    TObject* sender = nullptr;
    std::string text;
    SetExceptionHandler([&](TObject* s, const std::string& t) {
        sender = s;
        text = t;
    });
    {
        ComponentPtr<TMMHiTimer> t(new TMMHiTimer());
        t->SetInterval(5);
        t->SetOnTimer([](TObject*) { throw std::runtime_error("tick failed"); });
        // The exception leaves the handler through the timer and reaches the installed exception
        // handler, with the sender and the what() text passed unchanged.
        EXPECT_TRUE(ServeUntil([&] { return !text.empty(); }));
        EXPECT_EQ(sender, t.get());
        EXPECT_EQ(text, "tick failed");
    }
    // The handler captures this test's locals by reference, so it is removed before they go out of
    // scope.
    SetExceptionHandler(nullptr);
}

TEST(HiTimer, CallbackModeIsRefusedWithTheMessageBox) {
    std::string caption, text;
    SetMessageBoxHandler([&](const std::string& c, const std::string& t) {
        caption = c;
        text = t;
    });
    ComponentPtr<TMMHiTimer> t(new TMMHiTimer());
    t->SetCallBackMode(TMMCBMode::cmCallback);
    // The request is refused and the mode stays cmWindow; the refusal text is compared exactly as
    // the timer sends it.
    EXPECT_EQ(t->GetCallBackMode(), TMMCBMode::cmWindow);
    EXPECT_EQ(caption, "TMMHiTimer");
    EXPECT_EQ(
        text,
        "\"CallBacks\" are called at interrupt time !\n\rThis is currently only supported under Windows 95");
    SetMessageBoxHandler(nullptr);
}

TEST(HiTimer, FreedFromItsOwnHandlerInEveryMode) {
    for (bool thread_mode : {false, true}) {
        SCOPED_TRACE(thread_mode ? "cmThread" : "cmWindow");
        // A raw pointer and not ComponentPtr, because the handler itself frees the timer.
        auto* t = new TMMHiTimer();
        bool freed = false;
        bool on_main = false;
        t->SetInterval(5);
        if (thread_mode) t->SetCallBackMode(TMMCBMode::cmThread);
        t->SetOnTimer([&](TObject* s) {
            on_main = IsMainThread();
            TMMComponent::Free(static_cast<TMMHiTimer*>(s));
            freed = true;
        });
        EXPECT_TRUE(ServeUntil([&] { return freed; }));
        // Even in cmThread mode the handler is expected on the main thread here, since Synchronize
        // is left at its default.
        EXPECT_TRUE(on_main);
        // Serving events for 20 ms more lets any later access to the freed timer happen inside
        // this test.
        Delay(20, true);  // nothing touches the freed timer afterwards
    }
}

TEST(HiTimer, OwnThreadWithoutSynchronize) {
    std::atomic<int> ticks{0};
    std::atomic<bool> off_main{false};
    {
        ComponentPtr<TMMHiTimer> t(new TMMHiTimer());
        // With Synchronize off, OnTimer runs on the timer's own thread, which is why ticks and
        // off_main are atomics.
        t->Synchronize = false;
        t->WaitForTerminate = true;
        t->SetPriority(TThreadPriority::tpLower);
        t->SetCallBackMode(TMMCBMode::cmThread);
        t->SetInterval(5);
        t->SetOnTimer([&](TObject*) {
            off_main = !IsMainThread();
            ++ticks;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
        // Polls for at most 400 × 5 ms = 2 s, until three ticks have arrived.
        for (int i = 0; i < 400 && ticks < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_GE(ticks.load(), 3);
        // The priority is changed while the thread is running, not only before it starts.
        t->SetPriority(TThreadPriority::tpLowest);
    }  // freed while the thread may be inside OnTimer
    EXPECT_TRUE(off_main.load());
    const int after = ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // 30 ms is six 5 ms intervals: no tick may come after destruction, which relies on
    // WaitForTerminate.
    EXPECT_EQ(ticks.load(), after);
}

// The shortest period is what the timer threads can keep: the clock's
// resolution plus the timer slack they take over from the thread that makes
// them, in whole milliseconds.
TEST(HiTimer, TimerCapsFollowTheTimerSlack) {
    struct Case {
        unsigned long slack_ns;
        uint32_t want_min;
    };
    // The expected values show the rounding: 50 µs gives 1, 4 ms gives 4 and 12.4 ms gives 12, so
    // whole milliseconds are cut down but never go below 1.
    for (const Case& k : {Case{50000, 1}, Case{4000000, 4}, Case{12400000, 12}}) {
        SCOPED_TRACE(k.slack_ns);
        TTimeCaps caps{};
        // Timer slack is set per thread, so a fresh thread is used to change it, and the test
        // thread's own slack stays as it was.
        std::thread([&] {
            ASSERT_EQ(prctl(PR_SET_TIMERSLACK, k.slack_ns, 0, 0, 0), 0);
            caps = TMMHiTimer::GetTimerCaps();
        }).join();
        EXPECT_EQ(caps.wPeriodMin, k.want_min);
        EXPECT_GE(caps.wPeriodMax, 1000000u);
    }
}

}  // namespace
