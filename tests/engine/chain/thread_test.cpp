// The thread base: start gate, priority map, and running routines on the main
// thread from a worker.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "engine/chain/mmthread.h"
#include "engine/chain/mmtime.h"

using namespace mm;

namespace {

// Worker runs the given body as Execute. Shutdown is called in the derived destructor, so it runs
// while body_ still exists.
struct Worker : TMMThreadEx {
    explicit Worker(std::function<void(Worker&)> body) : body_(std::move(body)) {}
    ~Worker() override { Shutdown(); }
    void Execute() override { body_(*this); }
    std::function<void(Worker&)> body_;
};

// The kernel thread exists from construction, shown by its non-zero id, but Execute waits for
// Resume. A second Resume adds no second run, and WaitFor returns true once Execute has finished
// within the timeout.
TEST(TMMThreadEx, RunsOnlyAfterTheGateOpens) {
    std::atomic<int> runs{0};
    {
        Worker w([&](Worker&) { ++runs; });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(runs.load(), 0);
        EXPECT_NE(w.KernelThreadID(), 0);
        w.Resume();
        w.Resume();  // once only
        ASSERT_TRUE(w.WaitFor(5000));
        EXPECT_EQ(runs.load(), 1);
    }
    {
        Worker never([&](Worker&) { ++runs; });
    }  // destroyed before the gate opened: Execute never runs
    EXPECT_EQ(runs.load(), 1);
}

// WaitFor(10) returning false shows the loop is still running until Terminate sets the flag that
// Terminated() reads.
TEST(TMMThreadEx, TerminateIsSeenByExecute) {
    Worker w([](Worker& self) {
        while (!self.Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    w.Resume();
    EXPECT_FALSE(w.WaitFor(10));
    w.Terminate();
    EXPECT_TRUE(w.WaitFor(5000));
}

// An exception leaving Execute does not escape the thread: it is kept and handed back by
// FatalException for rethrowing.
TEST(TMMThreadEx, EscapedExceptionIsKept) {
    Worker w([](Worker&) { throw std::runtime_error("boom"); });
    w.Resume();
    ASSERT_TRUE(w.WaitFor(5000));
    EXPECT_THROW(std::rethrow_exception(w.FatalException()), std::runtime_error);
}

// With FreeOnTerminate set, the thread object deletes itself after Execute, so the test never
// touches t after Resume. It polls the destructor's flag for up to about 5 s.
TEST(TMMThreadEx, FreeOnTerminateDeletesItself) {
    std::atomic<bool> destroyed{false};
    struct SelfFreeing : TMMThreadEx {
        explicit SelfFreeing(std::atomic<bool>& d) : d_(d) {}
        ~SelfFreeing() override { d_ = true; }
        void Execute() override {}
        std::atomic<bool>& d_;
    };
    auto* t = new SelfFreeing(destroyed);
    t->FreeOnTerminate = true;
    t->Resume();
    for (int i = 0; i < 5000 && !destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(destroyed.load());
}

// Each priority level maps to a fixed value, and the nice values derived from them fall strictly
// as the level rises and stay within -20..19. Setting a priority on thread id 0 fails.
TEST(ThreadPriority, MapAndNiceValues) {
    const std::pair<TThreadPriority, int32_t> map[] = {
        {TThreadPriority::tpIdle, -15},       {TThreadPriority::tpLowest, -2},
        {TThreadPriority::tpLower, -1},       {TThreadPriority::tpNormal, 0},
        {TThreadPriority::tpHigher, 1},       {TThreadPriority::tpHighest, 2},
        {TThreadPriority::tpTimeCritical, 15}};
    int last_nice = 100;
    for (const auto& [level, value] : map) {
        EXPECT_EQ(ThreadPriorityValue(level), value);
        const int nice = NiceOfPriorityValue(value);
        EXPECT_LT(nice, last_nice);  // higher level, lower nice
        EXPECT_GE(nice, -20);
        EXPECT_LE(nice, 19);
        last_nice = nice;
    }
    EXPECT_EQ(NiceOfPriorityValue(0), 0);
    EXPECT_FALSE(MMSetThreadPriority(0, 0));

    // Lowering a waiting thread's priority works without privileges; raising it
    // may fail, which is not an error: the level still reads as set.
    Worker w([](Worker&) {});
    // A thread waiting at the gate has its level lowered and the lowering reported as applied.
    // After raising it, only the stored level is checked.
    w.SetPriority(TThreadPriority::tpLowest);
    EXPECT_TRUE(w.PriorityApplied());
    w.SetPriority(TThreadPriority::tpTimeCritical);
    EXPECT_EQ(w.GetPriority(), TThreadPriority::tpTimeCritical);
}

// On the main thread RunOnMainThread calls the routine directly and returns true. From a worker,
// Synchronize queues it, so the main thread must serve the queue, here through Delay with events
// on, or the worker waits.
TEST(RunOnMainThread, DirectOnTheMainThreadAndQueuedFromAWorker) {
    ASSERT_TRUE(IsMainThread());
    bool direct = false;
    EXPECT_TRUE(RunOnMainThread([&] { direct = true; }));
    EXPECT_TRUE(direct);

    std::atomic<bool> ran_on_main{false};
    std::atomic<bool> done{false};
    std::atomic<bool> result{false};
    Worker w([&](Worker& self) {
        result = self.Synchronize([&] { ran_on_main = IsMainThread(); });
        done = true;
    });
    w.Resume();
    for (int i = 0; i < 500 && !done; ++i) Delay(10, true);  // the main thread serves the queue
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(result.load());
    EXPECT_TRUE(ran_on_main.load());
}

// An exception thrown by the routine on the main thread is rethrown in the worker that asked for
// the call. The loop keeps calling CheckSynchronize until the worker finishes, because the call is
// only served from there.
TEST(RunOnMainThread, ExceptionTravelsBackAndUnservedCallTimesOut) {
    std::atomic<bool> caught{false}, timed_out{false}, late_ran{false};
    Worker w([&](Worker&) {
        try {
            RunOnMainThread([] { throw std::runtime_error("on main"); });
        } catch (const std::runtime_error&) {
            caught = true;
        }
    });
    w.Resume();
    while (!w.Finished()) CheckSynchronize();
    EXPECT_TRUE(caught.load());

    // Nobody serves the queue: the bounded wait ends and the call is dropped.
    Worker w2([&](Worker&) { timed_out = !RunOnMainThread([&] { late_ran = true; }, 20); });
    w2.Resume();
    ASSERT_TRUE(w2.WaitFor(5000));
    EXPECT_TRUE(timed_out.load());
    // Serving events and the queue after the timeout must not run the call that was given up, so
    // late_ran stays false.
    QCoreApplication::processEvents();
    CheckSynchronize();
    EXPECT_FALSE(late_ran.load());
}

}  // namespace
