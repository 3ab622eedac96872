/*
 * Implements a worker's message queue, where one mutex guards the queue and the three flags, and
 * one condition variable wakes every kind of waiter. Posters append and notify. The worker's
 * take() sleeps until there is a message or a signal. A reset is a handshake: signal_reset() sets
 * the flag, take() reports Reset, the worker calls acknowledge_reset(), and that clears the flag
 * and releases wait_reset_done(). The queue refuses posts after close() until clear() reopens it.
 */
#include "platform/thread_queue.h"

#include <algorithm>

namespace quelmo::platform {

bool ThreadMessageQueue::post(const ThreadMessage& m) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(m);
    }
    // notify_all is needed, not notify_one, because take() and wait_reset_done() sleep on the same
    // condition variable, and a single wake could reach the wrong waiter.
    changed_.notify_all();
    return true;
}

bool ThreadMessageQueue::try_take(ThreadMessage* m) {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    *m = queue_.front();
    queue_.pop_front();
    return true;
}

ThreadMessageQueue::Wake ThreadMessageQueue::take(ThreadMessage* m, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto ready = [&] { return reset_ || terminate_ || !queue_.empty(); };
    // The wait times out only when no message or signal has come by the deadline.
    if (!changed_.wait_for(lock, timeout, ready)) return Wake::Timeout;
    // Reset is checked before the queue, so queued messages stay in place until
    // acknowledge_reset() decides which of them to drop.
    if (reset_) return Wake::Reset;
    if (!queue_.empty()) {
        *m = queue_.front();
        queue_.pop_front();
        return Wake::Message;
    }
    // Only terminate_ is set here and the queue is empty. Nothing but clear() resets terminate_,
    // so every later take() on an empty queue returns Terminate at once.
    return Wake::Terminate;
}

void ThreadMessageQueue::signal_terminate() {
    {
        std::lock_guard lock(mutex_);
        terminate_ = true;
    }
    changed_.notify_all();
}

void ThreadMessageQueue::signal_reset() {
    {
        std::lock_guard lock(mutex_);
        reset_ = true;
    }
    changed_.notify_all();
}

size_t ThreadMessageQueue::acknowledge_reset(uint32_t msg) {
    size_t n;
    {
        std::lock_guard lock(mutex_);
        const auto before = queue_.size();
        std::erase_if(queue_, [&](const ThreadMessage& q) { return q.msg == msg; });
        n = before - queue_.size();
        reset_ = false;
    }
    // Wakes the threads blocked in wait_reset_done(), which wait for reset_ to be false.
    changed_.notify_all();
    return n;
}

bool ThreadMessageQueue::wait_reset_done(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !reset_; });
}

bool ThreadMessageQueue::reset_pending() const {
    std::lock_guard lock(mutex_);
    return reset_;
}

size_t ThreadMessageQueue::remove(uint32_t msg) {
    std::lock_guard lock(mutex_);
    const auto before = queue_.size();
    std::erase_if(queue_, [&](const ThreadMessage& q) { return q.msg == msg; });
    return before - queue_.size();
}

size_t ThreadMessageQueue::count(uint32_t msg) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(queue_.begin(), queue_.end(), [&](const ThreadMessage& q) { return q.msg == msg; }));
}

size_t ThreadMessageQueue::size() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void ThreadMessageQueue::clear() {
    std::lock_guard lock(mutex_);
    queue_.clear();
    // Reopens the queue, and drops any messages posted before this call.
    terminate_ = reset_ = closed_ = false;
}

void ThreadMessageQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

}  // namespace quelmo::platform
