// StoreReads: the reads of the cart store that a click or a press needs
// before it goes on (the file's name in its folder, its header, the cut
// files), made on reader threads, so that a store that does not answer (a
// stalled share, a dead hard mount) never holds the window.
//
// The model every caller reads from:
// - A step is what a click or a press does; it runs at once when no read is
//   waited for, else after every step before it, in order: a press after a
//   click acts on what the click chose. A step not yet begun gives its place
//   to a newer one of the same kind (the last row chosen, the last press).
// - A step starts at most one read: its work runs on a reader thread, and
//   its answer follows on this thread. The answer comes inside the call that
//   started the read when the store answers within the quick wait (a healthy
//   store: the step runs through as one call), else from the event loop.
// - A read that has not answered within the bound is answered as not read,
//   and so is every read while kMaxHeld readers are held already: the store
//   does not answer. A held reader keeps its thread and what it opened until
//   the store answers, for ever on a dead mount; the work then ends and its
//   result goes unused.
//
// Thread contract: user-interface thread, but for the work, which runs on a
// reader thread and must touch only what it owns (what it captured by value,
// shared with the answer through a shared_ptr that the answer reads only when
// the read answered).
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

namespace quelmo {

class StoreReads : public QObject {
  public:
    enum class Kind { Choice, Press };
    using Step = std::function<void()>;
    using Work = std::function<void()>;
    // `answered`: the work ran to its end within the bound.
    using Answer = std::function<void(bool answered)>;

    static constexpr int kMaxHeld = 4;

    StoreReads();
    ~StoreReads() override;

    void setBoundMs(int ms) { bound_ms_ = ms; }
    void setQuickWaitMs(int ms) { quick_ms_ = ms; }
    // Shows what an answer that came from the event loop raised.
    void setErrorHandler(std::function<void(std::exception_ptr)> handler) { on_error_ = std::move(handler); }

    // Runs `step` now, or once the reads before it have been answered.
    void when_free(Kind kind, Step step);
    // From a step only: runs `work` on a reader thread, then `answer`.
    void read(Work work, Answer answer);

    // A read is waited for.
    bool waiting() const { return job_ != nullptr; }
    // Steps wait for it.
    bool queued() const { return !queue_.empty(); }
    // Drops the steps of a kind that have not begun.
    void drop(Kind kind);
    // Reader threads that have not returned, the one waited for among them.
    int readersRunning() const;

  private:
    struct Job;
    struct Queued {
        Kind kind;
        Step step;
    };
    void poll();
    void finish(bool answered);
    void run_queued();

    int bound_ms_ = 3000;
    int quick_ms_ = 250;
    std::shared_ptr<Job> job_;
    Answer answer_;
    std::chrono::steady_clock::time_point deadline_;
    std::deque<Queued> queue_;
    QTimer poll_;
    std::function<void(std::exception_ptr)> on_error_;
};

}  // namespace quelmo
