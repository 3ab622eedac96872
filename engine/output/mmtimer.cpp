/*
 * Runs the program's shared tick. One process-wide Service keeps the registered events and a tick
 * driver. The first registration starts a driver whose thread calls Service::tick every
 * MMTimerTickMs, and killing the last event stops it. On each tick, under the recursive lock,
 * every live, unsuspended event gains 25 ms of elapsed time, and those that reach their interval
 * fire and count from 0 again. A generation number ties each tick to the driver that was started
 * with it. The busy counter lets one tick walk at a time; a tick that overlaps another returns at
 * once.
 */
#include "engine/output/mmtimer.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/chain/mmthread.h"

namespace mm {

// The record behind a handle. Its address is the handle; alive is cleared on kill so that a walk
// holding a snapshot skips it.
struct TMMTimerEvent {
    uint32_t interval = MMTimerTickMs;
    uintptr_t user = 0;
    TMMTimerCallback callback;
    // A count, not a flag: each suspend adds one, and each resume takes one off, down to 0.
    int32_t suspend = 0;
    uint32_t elapsed = 0;
    bool alive = true;
};

namespace {

// ---- the thread driver ----------------------------------------------------

class ThreadTickDriver : public MMTickDriver {
  public:
    // relative true: each deadline is measured from the end of the previous tick. False: deadlines
    // stay on a fixed grid 25 ms apart.
    explicit ThreadTickDriver(bool relative) : relative_(relative) {}
    ~ThreadTickDriver() override { Stop(); }

    // Stopping first keeps at most one thread per driver. ctl_ and thread_ are set only after the
    // thread exists, so when creation throws the driver stays stopped and Start returns false.
    bool Start(std::function<void()> tick) override {
        Stop();
        auto ctl = std::make_shared<Control>();
        try {
            std::thread t([ctl, tick = std::move(tick), relative = relative_] { Run(ctl, tick, relative); });
            ctl_ = ctl;
            thread_ = std::move(t);
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // The flag is set under the mutex, so the thread sees it whether it is waiting or between
    // ticks; joining then waits for a tick under way to finish.
    void Stop() override {
        if (!ctl_) return;
        {
            std::lock_guard lock(ctl_->m);
            ctl_->stop = true;
            ctl_->cv.notify_all();
        }
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id())
                thread_.detach();  // stopped from inside its own tick: it ends after the walk
            else
                thread_.join();
        }
        ctl_.reset();
    }

  private:
    struct Control {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
    };

    // The thread owns a share of Control, so a detached thread can still read its flag after the
    // driver object is gone.
    static void Run(std::shared_ptr<Control> ctl, std::function<void()> tick, bool relative) {
        using clock = std::chrono::steady_clock;
        const auto period = std::chrono::milliseconds(MMTimerTickMs);
        auto next = clock::now() + period;
        std::unique_lock lock(ctl->m);
        for (;;) {
            // wait_until returns true only when stop was set; a timeout means tick. The lock is
            // released around tick so that Stop can set the flag meanwhile.
            if (ctl->cv.wait_until(lock, next, [&] { return ctl->stop; })) return;
            lock.unlock();
            tick();
            lock.lock();
            if (ctl->stop) return;
            const auto now = clock::now();
            // Example, fixed grid: the tick due at 25 ends at 60; next becomes 50, which is not
            // after 60, so it moves to 85 and the missed tick is dropped.
            next = relative ? now + period : next + period;
            if (next <= now) next = now + period;  // fell behind: skip, never burst
        }
    }

    const bool relative_;
    std::shared_ptr<Control> ctl_;
    std::thread thread_;
};

// ---- the service ----------------------------------------------------------

struct Service {
    // Recursive, because callbacks run with it held and may call MMTimeKillEvent and the other
    // routines on the same thread.
    std::recursive_mutex m;
    std::vector<std::shared_ptr<TMMTimerEvent>> events;
    std::shared_ptr<MMTickDriver> configured;
    std::shared_ptr<MMTickDriver> active;
    // Bumped at each start and each stop of a driver; each driver's tick lambda carries the value
    // it was started with.
    uint64_t generation = 0;
    // -1 makes the first tick of a new driver set its thread's priority.
    int32_t last_priority = -1;
    std::atomic<int> busy{0};

    ~Service() {
        std::shared_ptr<MMTickDriver> drv;
        {
            std::lock_guard lock(m);
            drv = std::move(active);
            events.clear();
        }
        if (drv) drv->Stop();
    }

    std::shared_ptr<TMMTimerEvent> find(MMTimerHandle h) {
        for (auto& e : events)
            if (e.get() == h) return e;
        return nullptr;
    }

    void tick(uint64_t gen) {
        if (busy.fetch_add(1) == 0) {
            std::lock_guard lock(m);
            if (gen == generation && active) {
                if (last_priority != TIMER_PRIORITY) {
                    MMSetThreadPriority(static_cast<pid_t>(::syscall(SYS_gettid)), TIMER_PRIORITY);
                    last_priority = TIMER_PRIORITY;
                }
                // A snapshot keeps every record alive through the walk, also
                // when a callback kills the next one.
                const std::vector<std::shared_ptr<TMMTimerEvent>> walk = events;
                for (const auto& e : walk) {
                    if (!e->alive || e->suspend != 0) continue;
                    // Example: interval 60 (already at least 25). Elapsed goes 25, 50, 75, so the
                    // event fires on the third tick, every 75 ms; intervals round up to a multiple
                    // of 25.
                    e->elapsed += MMTimerTickMs;
                    if (e->elapsed >= e->interval) {
                        e->elapsed = 0;
                        TMMTimerCallback cb = e->callback;
                        if (cb) cb(e.get(), e->user);
                    }
                }
            }
        }
        // Runs whether the walk happened or was skipped, so the counter returns to 0.
        busy.fetch_sub(1);
    }
};

Service& service() {
    static Service s;
    return s;
}

}  // namespace

std::shared_ptr<MMTickDriver> MakeThreadTickDriver() {
    return std::make_shared<ThreadTickDriver>(false);
}

std::shared_ptr<MMTickDriver> MakeTimerThreadDriver() {
    return std::make_shared<ThreadTickDriver>(true);
}

void MMTimeSetTickDriver(std::shared_ptr<MMTickDriver> driver) {
    Service& s = service();
    std::lock_guard lock(s.m);
    s.configured = std::move(driver);
}

MMTimerHandle MMTimeSetEvent(uint32_t Interval, bool Suspended, TMMTimerCallback Callback, uintptr_t User) {
    Service& s = service();
    std::lock_guard lock(s.m);
    // The driver is chosen only when the tick starts: the configured one, otherwise by
    // USE_TIMER_THREAD as it is now.
    if (!s.active) {
        s.last_priority = -1;
        auto drv = s.configured       ? s.configured
                   : USE_TIMER_THREAD ? MakeTimerThreadDriver()
                                      : MakeThreadTickDriver();
        const uint64_t gen = ++s.generation;
        // On failure nothing is registered and active stays null, so the next call tries again.
        if (!drv->Start([gen] { service().tick(gen); })) return nullptr;
        s.active = std::move(drv);
    }
    auto e = std::make_shared<TMMTimerEvent>();
    // 0 or 10 become 25.
    e->interval = std::max(Interval, MMTimerTickMs);
    e->user = User;
    e->callback = std::move(Callback);
    e->suspend = Suspended ? 1 : 0;
    s.events.push_back(e);
    // The handle stays valid until it is killed. After that, find no longer matches it and the
    // other routines ignore it.
    return e.get();
}

void MMTimeSetInterval(MMTimerHandle handle, uint32_t Interval) {
    Service& s = service();
    std::lock_guard lock(s.m);
    if (auto e = s.find(handle)) {
        e->interval = std::max(Interval, MMTimerTickMs);
        // The new interval counts from now, not from the old elapsed time.
        e->elapsed = 0;
    }
}

void MMTimeSuspendEvent(MMTimerHandle handle) {
    Service& s = service();
    std::lock_guard lock(s.m);
    if (auto e = s.find(handle)) {
        // Clearing elapsed gives a full interval after the last resume.
        ++e->suspend;
        e->elapsed = 0;
    }
}

void MMTimeResumeEvent(MMTimerHandle handle) {
    Service& s = service();
    std::lock_guard lock(s.m);
    if (auto e = s.find(handle))
        if (e->suspend > 0) --e->suspend;
}

void MMTimeKillEvent(MMTimerHandle handle) {
    Service& s = service();
    std::shared_ptr<MMTickDriver> stopping;
    {
        std::lock_guard lock(s.m);
        auto it =
            std::find_if(s.events.begin(), s.events.end(), [&](const auto& e) { return e.get() == handle; });
        if (it == s.events.end()) return;
        (*it)->alive = false;
        s.events.erase(it);
        // Moving active out under the lock means a registration made after this point starts a
        // fresh driver, even while the old one is still stopping.
        if (s.events.empty() && s.active) {
            stopping = std::move(s.active);
            ++s.generation;  // a tick still under way from the old driver does nothing
        }
    }
    // Outside the lock: the ticking thread may be waiting for it.
    if (stopping) stopping->Stop();
}

std::size_t MMTimeEventCount() {
    Service& s = service();
    std::lock_guard lock(s.m);
    return s.events.size();
}

bool MMTimeTickRunning() {
    Service& s = service();
    std::lock_guard lock(s.m);
    return s.active != nullptr;
}

}  // namespace mm
