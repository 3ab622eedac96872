/*
 * Runs engine threads behind a start gate and carries routines over to the main thread.
 * TMMThreadEx's constructor starts the system thread in Run, which records its kernel id, wakes
 * the constructor and then blocks until Resume or Shutdown opens the gate; m_ and cv_ guard that
 * handshake and the finished signal. RunOnMainThread pushes a shared MainCall onto one global
 * queue and waits on the call's own mutex, while CheckSynchronize pops and runs the calls on the
 * main thread; each call's state decides which side owns its outcome.
 */
#include "engine/chain/mmthread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <chrono>
#include <deque>
#include <memory>
#include <system_error>

#include "engine/chain/mmhooks.h"

namespace mm {

namespace {
// Static initialisation runs on the thread that starts the program.
const std::thread::id g_main_thread = std::this_thread::get_id();

// Pending until the main thread takes the call; Abandoned is set only by a caller that stopped
// waiting under Drop, and CheckSynchronize then skips it.
enum class CallState { Pending, Running, Done, Abandoned };

// Held by both the queue and the waiting caller through shared_ptr, so it outlives whichever lets
// go first; state, error and detached change only under m.
struct MainCall {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    CallState state = CallState::Pending;
    std::exception_ptr error;
    bool detached = false;  // its caller no longer waits: nobody takes the error
};

std::mutex g_queue_mutex;
// A function-local static is built on first use, so it exists whatever the order of static
// initialisation.
std::deque<std::shared_ptr<MainCall>>& queue() {
    static std::deque<std::shared_ptr<MainCall>> q;
    return q;
}
}  // namespace

int32_t ThreadPriorityValue(TThreadPriority level) {
    switch (level) {
        case TThreadPriority::tpIdle:
            return -15;
        case TThreadPriority::tpLowest:
            return -2;
        case TThreadPriority::tpLower:
            return -1;
        case TThreadPriority::tpNormal:
            return 0;
        case TThreadPriority::tpHigher:
            return 1;
        case TThreadPriority::tpHighest:
            return 2;
        case TThreadPriority::tpTimeCritical:
            return 15;
    }
    return 0;
}

int NiceOfPriorityValue(int32_t value) {
    // Five nice steps per unit, in 64 bits so no int32 value overflows: 2 gives -10, 15 gives -75
    // clamped to -20, -15 gives 75 clamped to 19.
    const int64_t nice = -5 * static_cast<int64_t>(value);
    return static_cast<int>(nice < -20 ? -20 : (nice > 19 ? 19 : nice));
}

bool MMSetThreadPriority(pid_t thread, int32_t value) {
    // A who of 0 makes setpriority act on the caller, so an unknown thread id fails instead.
    if (thread <= 0) return false;
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(thread), NiceOfPriorityValue(value)) == 0;
}

bool IsMainThread() {
    return std::this_thread::get_id() == g_main_thread;
}

bool CheckSynchronize() {
    if (!IsMainThread()) return false;
    bool any = false;
    for (;;) {
        std::shared_ptr<MainCall> call;
        {
            // The queue lock is dropped before the call runs, so fn may queue further calls; the
            // loop goes on until the queue is empty, including calls added meanwhile.
            std::lock_guard lock(g_queue_mutex);
            if (queue().empty()) break;
            call = queue().front();
            queue().pop_front();
        }
        {
            // Leaving Pending under the call's mutex settles the race with a timing-out caller:
            // either this sees Abandoned, or the caller sees Running and waits for the end.
            std::lock_guard lock(call->m);
            if (call->state != CallState::Pending) continue;  // abandoned by its caller
            call->state = CallState::Running;
        }
        any = true;
        std::exception_ptr error;
        try {
            call->fn();
        } catch (...) {
            error = std::current_exception();
        }
        bool detached;
        {
            std::lock_guard lock(call->m);
            call->error = error;
            call->state = CallState::Done;
            detached = call->detached;
        }
        call->cv.notify_all();
        // A detached call has no waiting caller to rethrow to, so its exception is reported here.
        if (detached && error) ShowEngineException(nullptr, error);
    }
    return any;
}

bool RunOnMainThread(const std::function<void()>& fn, uint32_t timeout_ms, TMainCallTimeout on_timeout) {
    if (IsMainThread()) {
        // On the main thread no queue is used and fn's exception reaches the caller directly.
        fn();
        return true;
    }
    auto call = std::make_shared<MainCall>();
    call->fn = fn;
    {
        std::lock_guard lock(g_queue_mutex);
        queue().push_back(call);
    }
    // Without an application object no event is posted; the call then runs only through another
    // CheckSynchronize, or times out.
    if (QCoreApplication* app = QCoreApplication::instance())
        QMetaObject::invokeMethod(
            app, [] { CheckSynchronize(); }, Qt::QueuedConnection);
    std::unique_lock lock(call->m);
    if (!call->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return call->state != CallState::Pending; })) {
        // The lock is held again here, so the mark cannot cross the main thread's check; Deliver
        // keeps the call Pending to run later, Drop makes it Abandoned.
        if (on_timeout == TMainCallTimeout::Deliver)
            call->detached = true;
        else
            call->state = CallState::Abandoned;
        return false;
    }
    // It has begun on the main thread: it refers to our caller's state, so wait
    // for its end.
    call->cv.wait(lock, [&] { return call->state == CallState::Done; });
    if (call->error) std::rethrow_exception(call->error);
    return true;
}

// ---- TMMThreadEx ----------------------------------------------------------

TMMThreadEx::TMMThreadEx() {
    // std::system_error when the system refuses the thread.
    thread_ = std::thread(&TMMThreadEx::Run, this);
    id_ = thread_.get_id();
    std::unique_lock lock(m_);
    // Returns only after Run has stored the kernel id, so KernelThreadID and SetPriority work once
    // construction ends.
    cv_.wait(lock, [&] { return tid_known_; });
}

TMMThreadEx::~TMMThreadEx() {
    if (thread_.joinable()) {
        // Run's own delete this lands here, and a thread cannot join itself.
        if (std::this_thread::get_id() == id_)
            thread_.detach();  // freed by itself (FreeOnTerminate)
        else
            Shutdown();
    }
}

void TMMThreadEx::Shutdown() {
    if (!thread_.joinable() || std::this_thread::get_id() == id_) return;
    Terminate();
    {
        std::lock_guard lock(m_);
        // Only a thread still behind the gate is cancelled and skips Execute; one already released
        // runs on and sees Terminated.
        if (!gate_open_) cancelled_ = true;
        gate_open_ = true;
        cv_.notify_all();
    }
    thread_.join();
}

void TMMThreadEx::Resume() {
    // Notify under the lock: a thread that frees itself may be gone the moment
    // the lock is released.
    std::lock_guard lock(m_);
    if (gate_open_) return;
    gate_open_ = true;
    cv_.notify_all();
}

bool TMMThreadEx::WaitFor(uint32_t timeout_ms) {
    std::unique_lock lock(m_);
    // finished_ is set under m_ with a notify, so the predicate cannot miss it.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return finished_.load(); });
}

void TMMThreadEx::SetPriority(TThreadPriority level) {
    priority_.store(level);
    // The level is kept even when the system refuses it; PriorityApplied reports the outcome.
    priority_applied_.store(MMSetThreadPriority(tid_, ThreadPriorityValue(level)));
}

bool TMMThreadEx::Synchronize(const std::function<void()>& fn, uint32_t timeout_ms) {
    return RunOnMainThread(fn, timeout_ms);
}

std::exception_ptr TMMThreadEx::FatalException() const {
    std::lock_guard lock(m_);
    return fatal_;
}

void TMMThreadEx::Run() {
    bool cancelled = false;
    {
        std::unique_lock lock(m_);
        tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
        tid_known_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return gate_open_; });
        cancelled = cancelled_;
    }
    if (!cancelled) {
        try {
            Execute();
        } catch (...) {
            std::lock_guard lock(m_);
            // Kept for FatalException; an exception leaving a std::thread's function would
            // otherwise end the program.
            fatal_ = std::current_exception();
        }
    }
    // Read before finished_ is published: after that an owner may delete the object, so Run
    // touches no member unless it frees itself. A cancelled thread never frees itself, since
    // Shutdown is joining it.
    const bool free_self = !cancelled && FreeOnTerminate.load();
    {
        std::lock_guard lock(m_);
        finished_.store(true);
        cv_.notify_all();
    }
    if (free_self) delete this;
}

}  // namespace mm
