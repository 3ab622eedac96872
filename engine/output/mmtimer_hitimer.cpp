/*
 * Calls a component's OnTimer handler at a set interval, in one of two ways. In cmThread mode a
 * TMMTimerThread waits out the interval on the Control's condition variable, then runs the handler
 * itself or hands it to the main thread. In the other modes a source thread posts TickEvents to a
 * hidden Window on the owner's thread, which runs the handler from the event loop. The timer
 * shares Control with its thread or window by shared_ptr; clearing Control::timer is how the timer
 * lets go, and a thread may outlive it. Every setter goes through UpdateTimer, which stops the
 * timer and starts a fresh one.
 */
#include "engine/output/mmtimer_hitimer.h"

#include <sys/prctl.h>
#include <time.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/chain/mmhooks.h"
#include "engine/chain/mmmessages.h"
#include "engine/chain/mmtime.h"
#include "engine/chain/osflags.h"

namespace mm {

namespace {
// Pre-incremented, so ids start at 1; a timer_id_ of 0 means no window timer.
std::atomic<uint64_t> g_next_timer_id{0};
// The source thread posts no more than this many unhandled ticks. When the event loop falls
// behind, further ticks are dropped instead of queued.
constexpr int kMaxPending = 10;
// How long StartTimer waits for a new thread, and StopTimer for a running one.
constexpr auto kThreadWait = std::chrono::milliseconds(5000);

const QEvent::Type kTickEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// Carries the id of the start that posted it; the window acts on it only while that id is still
// the timer's current one.
struct TickEvent : QEvent {
    explicit TickEvent(uint64_t timer_id) : QEvent(kTickEvent), id(timer_id) {}
    uint64_t id;
};

std::string thread_error_text() {
    return "HiTimer:\n\r" + LoadResStr(88);
}
}  // namespace

// The state a timer shares with its source thread or its own thread.
struct TMMHiTimer::Control {
    std::mutex m;
    std::condition_variable cv;
    TMMHiTimer* timer = nullptr;  // null once detached
    bool wake = false;            // end now
    bool started = false;
    bool ended = false;
    uint32_t interval = 1000;
    uint64_t id = 0;
    bool synchronize = true;
    TThreadPriority priority = TThreadPriority::tpNormal;
    pid_t tid = 0;
    std::thread::id thread_id;
    bool in_synchronize = false;  // main thread only
    bool calling = false;         // the thread itself runs OnTimer now
    // Ticks posted but not yet handled: the source thread adds one before posting, and the window
    // takes one off after handling.
    std::atomic<int> pending{0};
    QObject* window = nullptr;
    std::thread source;
};

// The hidden window of cmWindow: lives on the owner's thread.
struct TMMHiTimer::Window : QObject {
    Window(TMMHiTimer* t, std::shared_ptr<Control> c) : timer(t), ctl(std::move(c)) {}
    bool event(QEvent* e) override {
        if (e->type() != kTickEvent) return QObject::event(e);
        const std::shared_ptr<Control> keep = ctl;  // the timer may go during the handler
        const uint64_t id = static_cast<TickEvent*>(e)->id;
        in_handler = true;
        // A tick from a stopped or earlier start reaches here with a cleared timer or a stale id
        // and only updates the count.
        if (timer && id == timer->timer_id_) timer->HandleWindowTick(id);
        in_handler = false;
        keep->pending.fetch_sub(1);
        // Set by a StopTimer run from inside this handler; the window is removed once the event
        // has returned instead of being deleted inside it.
        if (!timer && delete_when_done) deleteLater();
        return true;
    }
    TMMHiTimer* timer;
    std::shared_ptr<Control> ctl;
    bool in_handler = false;
    bool delete_when_done = false;
};

class TMMTimerThread : public TMMThreadEx {
  public:
    explicit TMMTimerThread(std::shared_ptr<TMMHiTimer::Control> c) : ctl_(std::move(c)) {}

  protected:
    // A StopTimer that ran before the thread started has already cleared timer, so the thread ends
    // at once. Otherwise it records its kernel id so that SetPriority can reach it later.
    void Execute() override {
        auto& c = *ctl_;
        {
            std::lock_guard lock(c.m);
            if (!c.timer) {
                c.ended = true;
                c.cv.notify_all();
                return;
            }
            c.tid = KernelThreadID();
        }
        MMSetThreadPriority(KernelThreadID(), ThreadPriorityValue(c.priority));
        {
            std::lock_guard lock(c.m);
            // Wakes the StartTimer waiting for the thread to come up.
            c.started = true;
            c.cv.notify_all();
        }
        for (;;) {
            std::unique_lock lock(c.m);
            // wait_for returns true only when wake is set; a timeout means a tick. The full
            // interval is waited after each round, so the period grows by the time a round takes.
            if (c.cv.wait_for(lock, std::chrono::milliseconds(c.interval), [&] { return c.wake; })) break;
            if (!c.timer) break;
            if (c.synchronize) {
                lock.unlock();
                auto keep = ctl_;
                // The timer is read again under the lock on the main thread, because it may have
                // been stopped since the post; keep holds Control alive until then.
                RunOnMainThread([keep] {
                    TMMHiTimer* t;
                    {
                        std::lock_guard l(keep->m);
                        t = keep->timer;
                    }
                    if (!t) return;
                    // Tells a StopTimer called from this handler not to wait for the thread to
                    // end.
                    keep->in_synchronize = true;
                    try {
                        t->Timer();
                    } catch (...) {
                        ShowEngineException(t, std::current_exception());
                    }
                    keep->in_synchronize = false;
                });
            } else {
                // The timer cannot go while calling is set (StopTimer waits for it).
                c.calling = true;
                TMMHiTimer* t = c.timer;
                lock.unlock();
                try {
                    t->Timer();
                } catch (...) {
                    ShowEngineException(nullptr, std::current_exception());
                }
                lock.lock();
                c.calling = false;
                c.cv.notify_all();
            }
        }
        // Clearing timer and setting ended releases StopTimer's wait.
        std::lock_guard lock(c.m);
        c.timer = nullptr;
        c.ended = true;
        c.cv.notify_all();
    }

  private:
    std::shared_ptr<TMMHiTimer::Control> ctl_;
};

TMMHiTimer::TMMHiTimer(TMMComponent* AOwner) : TMMNonVisualComponent(AOwner) {}

TMMHiTimer::~TMMHiTimer() {
    StopTimer();
}

// The handler and Enabled are cleared first, so UpdateTimer only stops the timer and never
// restarts it.
void TMMHiTimer::BeforeDestruction() {
    on_timer_ = nullptr;
    enabled_ = false;
    UpdateTimer();
    TMMNonVisualComponent::BeforeDestruction();
}

// The timer threads wait to deadlines on the monotonic clock; they wake late
// by up to their timer slack, which they take over from the thread that makes
// them. So the shortest period worth asking for is the clock's resolution
// plus that slack, in whole milliseconds (at least 1). The longest is what an
// interval can hold.
TTimeCaps TMMHiTimer::GetTimerCaps() {
    timespec res{};
    uint64_t ns = 1;
    if (clock_getres(CLOCK_MONOTONIC, &res) == 0)
        ns = static_cast<uint64_t>(res.tv_sec) * 1000000000u + static_cast<uint64_t>(res.tv_nsec);
    const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    if (slack > 0) ns += static_cast<uint64_t>(slack);
    // Example: 1 ns resolution plus 50000 ns slack is 50001 ns; (50001 + 500000) / 1000000 is 0,
    // which becomes the minimum of 1 ms.
    const uint64_t ms = std::max<uint64_t>(1, (ns + 500000) / 1000000);
    return TTimeCaps{static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX)), UINT32_MAX};
}

void TMMHiTimer::SetCallBackMode(TMMCBMode Value) {
    if (Value == mode_) return;
    if (Value == TMMCBMode::cmCallback && !os_flags().Win95) {
        ShowEngineMessageBox("TMMHiTimer",
                             "\"CallBacks\" are called at interrupt time !\n\r"
                             "This is currently only supported under Windows 95");
        return;
    }
    mode_ = Value;
    UpdateTimer();
}

void TMMHiTimer::SetEnabled(bool Value) {
    if (Value == enabled_) return;
    enabled_ = Value;
    UpdateTimer();
}

void TMMHiTimer::SetInterval(uint32_t Value) {
    if (Value == interval_) return;
    interval_ = Value;
    UpdateTimer();
}

void TMMHiTimer::SetOnTimer(TNotifyEvent Value) {
    on_timer_ = std::move(Value);
    UpdateTimer();
}

// The change reaches a running thread directly, without a restart. A tid of 0 means the thread has
// not recorded it yet; it then reads priority itself before raising it.
void TMMHiTimer::SetPriority(TThreadPriority Value) {
    if (Value == priority_) return;
    priority_ = Value;
    if (thread_) {
        pid_t tid;
        {
            std::lock_guard lock(thread_->m);
            thread_->priority = Value;
            tid = thread_->tid;
        }
        if (tid) MMSetThreadPriority(tid, ThreadPriorityValue(Value));
    }
}

void TMMHiTimer::ChangeDesigning(bool Value) {
    TMMNonVisualComponent::ChangeDesigning(Value);
    UpdateTimer();
}

// Only the window mode posts ticks; in thread mode, or while stopped, this is 0.
int TMMHiTimer::PendingCount() const {
    return source_ ? source_->pending.load() : 0;
}

bool TMMHiTimer::Running() const {
    return source_ != nullptr || thread_ != nullptr;
}

// In design mode nothing is started or stopped. Otherwise every change stops the timer, and a new
// one starts with a fresh Control and id when interval, Enabled and the handler allow.
void TMMHiTimer::UpdateTimer() {
    if (IsDesigning()) return;
    StopTimer();
    if (interval_ != 0 && enabled_ && on_timer_) StartTimer();
}

void TMMHiTimer::StopTimer() {
    if (thread_) {
        // Moving thread_ out first makes Running() false and keeps a nested call from stopping the
        // same thread twice.
        std::shared_ptr<Control> c = std::move(thread_);
        bool in_sync;
        {
            std::lock_guard lock(c->m);
            c->timer = nullptr;
            c->wake = true;
            c->cv.notify_all();
            in_sync = c->in_synchronize;
        }
        // On the timer's own thread, for example from an unsynchronized OnTimer, waiting would
        // wait for itself. With wake set, the thread ends after the handler returns.
        if (std::this_thread::get_id() != c->thread_id) {
            // A call of OnTimer on the thread itself finishes before the timer may go.
            {
                std::unique_lock lock(c->m);
                c->cv.wait_for(lock, kThreadWait, [&] { return !c->calling; });
            }
            // Skipped when called from inside a synchronized handler of this thread.
            if (WaitForTerminate && !in_sync) {
                const auto until = std::chrono::steady_clock::now() + kThreadWait;
                std::unique_lock lock(c->m);
                while (!c->ended && std::chrono::steady_clock::now() < until) {
                    lock.unlock();
                    CheckSynchronize();  // the thread may be waiting for the main thread
                    lock.lock();
                    c->cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return c->ended; });
                }
            }
        }
    }
    if (source_) {
        std::shared_ptr<Control> c = std::move(source_);
        {
            std::lock_guard lock(c->m);
            c->timer = nullptr;
            c->wake = true;
            c->cv.notify_all();
        }
        // The source thread only posts events and wakes on wake, so the join ends once its current
        // post is done.
        if (c->source.joinable()) c->source.join();
    }
    if (window_) {
        // Deleting the window drops the ticks still queued for it.
        window_->timer = nullptr;
        // A stop from inside the window's own handler only marks the window; it removes itself
        // when the handler returns.
        if (window_->in_handler)
            window_->delete_when_done = true;
        else
            delete window_;
        window_ = nullptr;
    }
    // Any tick still delivered no longer matches an id.
    timer_id_ = 0;
}

// The threads read only the copies in Control, so later changes to interval, priority or
// Synchronize take effect through UpdateTimer's restart.
void TMMHiTimer::StartTimer() {
    auto c = std::make_shared<Control>();
    c->timer = this;
    c->interval = interval_;
    c->priority = priority_;
    c->synchronize = Synchronize;
    c->id = ++g_next_timer_id;
    if (mode_ == TMMCBMode::cmThread) {
        TMMTimerThread* t = nullptr;
        try {
            t = new TMMTimerThread(c);
        } catch (const std::system_error&) {
            throw EMMHiTimerError(thread_error_text());
        }
        // Recorded before Resume, so that StopTimer can tell whether it is running on this thread.
        c->thread_id = t->ThreadID();
        // The thread object frees itself on ending; the timer keeps only the Control.
        t->FreeOnTerminate = true;
        thread_ = c;
        t->Resume();
        std::unique_lock lock(c->m);
        // Waits up to 5 s. A timeout, or a thread that ended without starting, undoes the start
        // and throws.
        if (!c->cv.wait_for(lock, kThreadWait, [&] { return c->started || c->ended; }) || !c->started) {
            lock.unlock();
            StopTimer();
            throw EMMHiTimerError(thread_error_text());
        }
        return;
    }
    timer_id_ = c->id;
    window_ = new Window(this, c);
    c->window = window_;
    try {
        c->source = std::thread([c] {
            using clock = std::chrono::steady_clock;
            const auto period = std::chrono::milliseconds(c->interval);
            // Absolute deadlines: a late post does not shift later ones, and a deadline already
            // past moves to one period from now.
            auto next = clock::now() + period;
            std::unique_lock lock(c->m);
            for (;;) {
                if (c->cv.wait_until(lock, next, [&] { return c->wake; })) return;
                if (c->pending.load() < kMaxPending) {
                    c->pending.fetch_add(1);
                    QCoreApplication::postEvent(c->window, new TickEvent(c->id));
                }
                next += period;
                const auto now = clock::now();
                if (next <= now) next = now + period;
            }
        });
    } catch (const std::system_error&) {
        // A failed thread creation takes the window and id back before throwing.
        delete window_;
        window_ = nullptr;
        timer_id_ = 0;
        throw EOutOfResources("Not enough timers available");
    }
    source_ = c;
}

// Exceptions from the handler are shown and do not leave the event handler.
void TMMHiTimer::HandleWindowTick(uint64_t) {
    try {
        Timer();
    } catch (...) {
        ShowEngineException(this, std::current_exception());
    }
}

void TMMHiTimer::Timer() {
    if (!on_timer_ || !enabled_) return;
    const TNotifyEvent handler = on_timer_;  // OnTimer may free the timer
    handler(this);
}

// In cmThread mode with Synchronize the handler runs on the main thread; otherwise it runs on the
// caller's thread.
void TMMHiTimer::DoTimer() {
    if (mode_ == TMMCBMode::cmThread && Synchronize)
        RunOnMainThread([this] { Timer(); });
    else
        Timer();
}

}  // namespace mm
