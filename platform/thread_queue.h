// The message queue of a worker thread: other threads post messages to it;
// the worker takes them in order, or waits (bounded) for a message, a
// terminate signal or a reset signal. A reset signal asks the worker to drop
// every queued message of one number; the signalling thread waits, bounded,
// until the worker has done so.
//
// Thread contract: every method may be called from any thread; one lock
// guards the queue and both signals. Only the worker calls take() and
// acknowledge_reset().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace quelmo::platform {

struct ThreadMessage {
    uint32_t msg = 0;
    uintptr_t param1 = 0;
    uintptr_t param2 = 0;
    uintptr_t tag = 0;  // the poster's own use
};

class ThreadMessageQueue {
public:
    enum class Wake { Message, Terminate, Reset, Timeout };

    // False once the queue is closed.
    bool post(const ThreadMessage& m);
    // Takes the next message without waiting; false when there is none.
    bool try_take(ThreadMessage* m);
    // Waits until a message is queued, a signal is set or the time is up.
    // A pending reset comes first; terminate is reported only when no message
    // is queued. A message is returned in *m (and taken) for Wake::Message.
    Wake take(ThreadMessage* m, std::chrono::milliseconds timeout);

    void signal_terminate();
    // Sets the reset signal; the worker sees it (Wake::Reset) and calls
    // acknowledge_reset() with the number to drop.
    void signal_reset();
    // Worker: drops every queued message numbered msg and clears the signal.
    size_t acknowledge_reset(uint32_t msg);
    // Waits until the reset signal has been cleared; false on time-out.
    bool wait_reset_done(std::chrono::milliseconds timeout);
    bool reset_pending() const;

    // Drops every queued message of that number; the count dropped.
    size_t remove(uint32_t msg);
    size_t count(uint32_t msg) const;
    size_t size() const;
    // Clears the signals and the queue and opens it again.
    void clear();
    void close();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ThreadMessage> queue_;
    bool terminate_ = false;
    bool reset_ = false;
    bool closed_ = false;
};

}  // namespace quelmo::platform
