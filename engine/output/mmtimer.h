// The shared tick: one periodic 25 ms tick for the whole program, on which any
// number of timer events with their own intervals run. An event fires every
// interval rounded up to a multiple of 25 ms (at least 25).
//
// The tick comes from a tick driver. By default it is the periodic timer: a
// thread that sleeps to absolute deadlines 25 ms apart (a late tick does not
// shift the ones after it). With USE_TIMER_THREAD the service's own tick
// thread waits 25 ms after each tick, so its period is 25 ms plus the time the
// callbacks take. Tests install a driver they step by hand.
//
// Thread contract: the routines may be called from any thread. Callbacks run
// on the ticking thread with the service's lock held; the lock is re-entrant,
// so a callback may kill, suspend, resume or re-time any event, its own
// included (killing the last one ends the tick after the walk, without waiting
// for itself). Callbacks must be short and must not wait for the main thread.
// Registration, the event count and the start and stop of the tick are under
// that one lock, which lives as long as the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace mm {

struct TMMTimerEvent;  // a registered event; its address is the handle
using MMTimerHandle = TMMTimerEvent*;
using TMMTimerCallback = std::function<void(MMTimerHandle handle, uintptr_t user)>;

inline constexpr uint32_t MMTimerTickMs = 25;

// The system priority value the ticking thread takes (the time-critical
// level); a program may change it before the first registration. Failing to
// raise the priority is not an error.
inline int32_t TIMER_PRIORITY = 15;
// False: the tick comes from the periodic timer; True: from a thread of the
// service that waits 25 ms between ticks. Read at each start of the tick.
inline bool USE_TIMER_THREAD = false;

// Registers an event; null when no tick could be started.
MMTimerHandle MMTimeSetEvent(uint32_t Interval, bool Suspended, TMMTimerCallback Callback, uintptr_t User);
// New interval (at least 25), counting from 0 again.
void MMTimeSetInterval(MMTimerHandle handle, uint32_t Interval);
// Suspends are counted: as many resumes as suspends let the event run again.
void MMTimeSuspendEvent(MMTimerHandle handle);
void MMTimeResumeEvent(MMTimerHandle handle);
// Unregisters the event; killing the last one stops the tick.
void MMTimeKillEvent(MMTimerHandle handle);
// Null or unknown handles change nothing.

std::size_t MMTimeEventCount();
bool MMTimeTickRunning();

// Where the tick comes from.
class MMTickDriver {
  public:
    virtual ~MMTickDriver() = default;
    // Begin calling tick every 25 ms; false when that cannot be done.
    virtual bool Start(std::function<void()> tick) = 0;
    // Stop calling it. May be called from inside tick: it must not wait for
    // itself then.
    virtual void Stop() = 0;
};

// The periodic timer (absolute deadlines).
std::shared_ptr<MMTickDriver> MakeThreadTickDriver();
// The tick thread of USE_TIMER_THREAD (25 ms after each tick).
std::shared_ptr<MMTickDriver> MakeTimerThreadDriver();
// The driver for the next start of the tick (null: by USE_TIMER_THREAD).
void MMTimeSetTickDriver(std::shared_ptr<MMTickDriver> driver);

}  // namespace mm
