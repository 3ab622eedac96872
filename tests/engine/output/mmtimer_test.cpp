// The shared 25 ms tick, stepped by hand through an injected driver, and once
// on the real thread driver.
#include "engine/output/mmtimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace mm;

namespace {

struct ManualDriver : MMTickDriver {
    std::function<void()> fn;
    int starts = 0, stops = 0;
    bool refuse = false;
    bool Start(std::function<void()> tick) override {
        if (refuse) return false;
        fn = std::move(tick);
        ++starts;
        return true;
    }
    void Stop() override {
        fn = nullptr;
        ++stops;
    }
    void Tick(int n = 1) {
        for (int i = 0; i < n; ++i)
            if (fn) {
                auto f = fn;  // Stop from inside the tick clears fn
                f();
            }
    }
};

class SharedTick : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(MMTimeEventCount(), 0u);
        driver = std::make_shared<ManualDriver>();
        MMTimeSetTickDriver(driver);
    }
    void TearDown() override {
        for (MMTimerHandle h : handles) MMTimeKillEvent(h);
        MMTimeSetTickDriver(nullptr);
        EXPECT_EQ(MMTimeEventCount(), 0u);
    }
    MMTimerHandle Add(uint32_t interval, bool suspended, std::vector<int>* fired, const int* now) {
        MMTimerHandle h = MMTimeSetEvent(
            interval, suspended, [fired, now](MMTimerHandle, uintptr_t) { fired->push_back(*now); }, 0);
        handles.push_back(h);
        return h;
    }
    std::shared_ptr<ManualDriver> driver;
    std::vector<MMTimerHandle> handles;
};

TEST_F(SharedTick, IntervalsRoundUpToWholeTicks) {
    int now = 0;
    std::vector<int> f10, f60, f100;
    Add(10, false, &f10, &now);
    Add(60, false, &f60, &now);
    Add(100, false, &f100, &now);
    EXPECT_EQ(driver->starts, 1);  // one tick for every event
    for (now = 1; now <= 12; ++now) driver->Tick();
    EXPECT_EQ(f10, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));  // every 25 ms
    EXPECT_EQ(f60, (std::vector<int>{3, 6, 9, 12}));                            // every 75 ms
    EXPECT_EQ(f100, (std::vector<int>{4, 8, 12}));                              // every 100 ms
}

TEST_F(SharedTick, SuspendsAreCountedAndIntervalRestarts) {
    int now = 0;
    std::vector<int> fired;
    MMTimerHandle h = Add(50, true, &fired, &now);
    for (now = 1; now <= 4; ++now) driver->Tick();
    EXPECT_TRUE(fired.empty());
    MMTimeSuspendEvent(h);  // suspended twice now
    MMTimeResumeEvent(h);
    for (now = 5; now <= 8; ++now) driver->Tick();
    EXPECT_TRUE(fired.empty());
    MMTimeResumeEvent(h);
    MMTimeResumeEvent(h);  // below zero: stays 0
    for (now = 9; now <= 12; ++now) driver->Tick();
    EXPECT_EQ(fired, (std::vector<int>{10, 12}));
    fired.clear();
    now = 13;
    driver->Tick();            // elapsed 25 of 50
    MMTimeSetInterval(h, 50);  // counts from 0 again
    for (now = 14; now <= 15; ++now) driver->Tick();
    EXPECT_EQ(fired, (std::vector<int>{15}));
    MMTimeSuspendEvent(h);
    MMTimeResumeEvent(h);  // a suspend also restarts the count
    fired.clear();
    for (now = 16; now <= 17; ++now) driver->Tick();
    EXPECT_EQ(fired, (std::vector<int>{17}));
}

TEST_F(SharedTick, LastKillStopsTheTickAndTheNextEventStartsIt) {
    int now = 0;
    std::vector<int> fired;
    MMTimerHandle a = Add(25, false, &fired, &now);
    MMTimerHandle b = Add(25, false, &fired, &now);
    handles.clear();
    MMTimeKillEvent(a);
    EXPECT_TRUE(MMTimeTickRunning());
    MMTimeKillEvent(a);  // unknown now: nothing
    MMTimeKillEvent(nullptr);
    MMTimeSetInterval(a, 100);
    MMTimeSuspendEvent(nullptr);
    MMTimeKillEvent(b);
    EXPECT_FALSE(MMTimeTickRunning());
    EXPECT_EQ(driver->stops, 1);
    Add(25, false, &fired, &now);
    EXPECT_EQ(driver->starts, 2);
    EXPECT_TRUE(MMTimeTickRunning());
}

TEST_F(SharedTick, CallbacksMayKillThemselvesAndOthers) {
    std::vector<MMTimerHandle> victims;
    int fired_victim = 0;
    // The first kills the second (the next in the walk) and then itself.
    MMTimerHandle second = nullptr;
    MMTimerHandle first = MMTimeSetEvent(
        25, false,
        [&](MMTimerHandle self, uintptr_t) {
            MMTimeKillEvent(second);
            MMTimeKillEvent(self);
        },
        0);
    second = MMTimeSetEvent(
        25, false, [&](MMTimerHandle, uintptr_t) { ++fired_victim; }, 0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    driver->Tick();
    EXPECT_EQ(fired_victim, 0);
    EXPECT_EQ(MMTimeEventCount(), 0u);
    EXPECT_FALSE(MMTimeTickRunning());
    EXPECT_EQ(driver->stops, 1);
}

TEST_F(SharedTick, RefusedStartGivesNull) {
    driver->refuse = true;
    EXPECT_EQ(MMTimeSetEvent(25, false, nullptr, 0), nullptr);
    EXPECT_EQ(MMTimeEventCount(), 0u);
    EXPECT_FALSE(MMTimeTickRunning());
}

TEST(SharedTickThread, TicksAndStopsFromInsideItsOwnCallback) {
    MMTimeSetTickDriver(nullptr);
    std::atomic<int> fired{0};
    std::atomic<bool> killed{false};
    MMTimerHandle h = MMTimeSetEvent(
        25, false,
        [&](MMTimerHandle self, uintptr_t) {
            if (++fired == 3) {
                MMTimeKillEvent(self);  // the last event, from the tick thread
                killed = true;
            }
        },
        0);
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 400 && !killed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(killed.load());
    EXPECT_EQ(fired.load(), 3);
    EXPECT_FALSE(MMTimeTickRunning());
    EXPECT_EQ(MMTimeEventCount(), 0u);
}

// The service's own tick thread waits 25 ms after each tick: callbacks that
// take 20 ms make a period of about 45 ms, where the periodic timer keeps 25.
// Real time, about a fifth of a second.
TEST(SharedTickThread, TimerThreadWaitsAfterEachTick) {
    MMTimeSetTickDriver(nullptr);
    USE_TIMER_THREAD = true;
    std::atomic<int> fired{0};
    std::atomic<pid_t> tid{0};
    std::vector<std::chrono::steady_clock::time_point> at;
    std::mutex m;
    MMTimerHandle h = MMTimeSetEvent(
        25, false,
        [&](MMTimerHandle, uintptr_t) {
            {
                std::lock_guard lock(m);
                at.push_back(std::chrono::steady_clock::now());
            }
            ++fired;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        },
        0);
    USE_TIMER_THREAD = false;  // read at the start only
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 400 && fired < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    MMTimeKillEvent(h);
    EXPECT_FALSE(MMTimeTickRunning());
    std::lock_guard lock(m);
    ASSERT_GE(at.size(), 5u);
    // Four periods of at least 25 + 20 ms (sleeps never end early).
    EXPECT_GE(at[4] - at[0], std::chrono::milliseconds(4 * 45));
}

}  // namespace
