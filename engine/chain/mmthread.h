// Thread base of the engine (TMMThreadEx), the priority map, and the one way
// to run a routine on the main (user-interface) thread and wait for it.
//
// TMMThreadEx: the system thread is made at construction and waits at a start
// gate; Resume() opens the gate and Execute() runs. The thread is therefore
// always created suspended: a C++ thread must not enter the derived Execute()
// before the derived constructor has finished. A derived class whose Execute()
// uses its own fields calls Shutdown() in its destructor. With FreeOnTerminate
// the object deletes itself on its own thread when Execute() returns; nobody
// else may then delete it or wait on it with WaitFor().
//
// Main-thread calls: RunOnMainThread() queues the routine and posts a Qt event
// to the application object, whose thread runs it; the caller waits, bounded.
// A call that has not begun when the wait ends is dropped and reported as not
// run. From the main thread the routine runs directly. Waits on the main thread
// that may block a worker in such a call serve the queue with CheckSynchronize()
// (Delay with message processing serves it too).
//
// Thread contract: Resume, Terminate, WaitFor, SetPriority may be called from
// any thread; Terminated() is read by Execute. The request queue is under its
// own mutex.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/chain/mmobject.h"

namespace mm {

enum class TThreadPriority : uint8_t {
    tpIdle,
    tpLowest,
    tpLower,
    tpNormal,
    tpHigher,
    tpHighest,
    tpTimeCritical
};

// The system value of a level: -15, -2, -1, 0, 1, 2, 15.
int32_t ThreadPriorityValue(TThreadPriority level);
// The nice value that stands for a system value on Linux.
int NiceOfPriorityValue(int32_t value);
// Applies a system priority value to a thread (kernel thread id); the result
// is the system call's success. Raising without privileges fails: not an error.
bool MMSetThreadPriority(pid_t thread, int32_t value);

inline constexpr uint32_t SynchronizeTimeoutMs = 10000;

bool IsMainThread();
// What becomes of a main-thread call that has not begun when its caller stops
// waiting: dropped (it never runs), or left queued to run on the main thread
// later, its exception then going to the application's exception display.
enum class TMainCallTimeout { Drop, Deliver };

// Runs fn on the main thread and waits up to timeout_ms for it to begin (and
// then until it ends). An exception of fn is raised again in the caller.
// Returns false when fn did not begin in time; with Deliver it still runs
// later, so it must not refer to the caller's stack.
bool RunOnMainThread(const std::function<void()>& fn, uint32_t timeout_ms = SynchronizeTimeoutMs,
                     TMainCallTimeout on_timeout = TMainCallTimeout::Drop);
// Runs the queued main-thread calls; only on the main thread. True when any ran.
bool CheckSynchronize();

class TMMThreadEx : public TObject {
  public:
    TMMThreadEx();
    ~TMMThreadEx() override;
    TMMThreadEx(const TMMThreadEx&) = delete;
    TMMThreadEx& operator=(const TMMThreadEx&) = delete;

    void Resume();  // opens the start gate (once)
    void Terminate() { terminated_.store(true); }
    bool Terminated() const { return terminated_.load(); }
    // Waits up to timeout_ms for Execute() to return; true when it has.
    bool WaitFor(uint32_t timeout_ms);
    bool Finished() const { return finished_.load(); }

    void SetPriority(TThreadPriority level);
    TThreadPriority GetPriority() const { return priority_.load(); }
    // Whether the last priority change took effect on the running thread.
    bool PriorityApplied() const { return priority_applied_.load(); }

    std::thread::id ThreadID() const { return id_; }
    pid_t KernelThreadID() const { return tid_; }

    bool Synchronize(const std::function<void()>& fn, uint32_t timeout_ms = SynchronizeTimeoutMs);

    std::atomic<bool> FreeOnTerminate{false};
    // An exception that escaped Execute() (the thread ended with it).
    std::exception_ptr FatalException() const;

  protected:
    virtual void Execute() = 0;
    // Terminates, opens the gate (Execute is skipped when it never began) and
    // joins. Safe to call more than once; never from the thread itself.
    void Shutdown();

  private:
    void Run();

    std::thread thread_;
    std::thread::id id_;
    pid_t tid_ = 0;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool tid_known_ = false;
    bool gate_open_ = false;
    bool cancelled_ = false;
    std::exception_ptr fatal_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
    std::atomic<TThreadPriority> priority_{TThreadPriority::tpNormal};
    std::atomic<bool> priority_applied_{true};
};

}  // namespace mm
