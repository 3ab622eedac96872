#include "app/store_reads.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quelmo {

namespace {

// Reader threads of the whole program that have not returned: every window
// shares one store, and one limit of what it may hold.
std::atomic<int>& running() {
    static std::atomic<int> n{0};
    return n;
}

}  // namespace

struct StoreReads::Job {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;  // the work returned (threw nothing)
};

StoreReads::StoreReads() {
    poll_.setInterval(10);
    QObject::connect(&poll_, &QTimer::timeout, this, [this] { poll(); });
}

StoreReads::~StoreReads() {
    poll_.stop();
    // A reader still at work owns what it uses; its answer is never asked for.
}

int StoreReads::readersRunning() const {
    return running().load();
}

void StoreReads::when_free(Kind kind, Step step) {
    if (!queue_.empty() && queue_.back().kind == kind)
        queue_.back().step = std::move(step);
    else
        queue_.push_back({kind, std::move(step)});
    run_queued();
}

void StoreReads::drop(Kind kind) {
    std::erase_if(queue_, [kind](const Queued& q) { return q.kind == kind; });
}

void StoreReads::read(Work work, Answer answer) {
    if (job_) {
        // Not from a step: the read before is still waited for. Keep the order.
        when_free(Kind::Press, [this, work = std::move(work), answer = std::move(answer)]() mutable {
            read(std::move(work), std::move(answer));
        });
        return;
    }
    answer_ = std::move(answer);
    if (running().load() >= kMaxHeld) {
        // The store holds every reader it may: it does not answer.
        job_ = std::make_shared<Job>();
        finish(false);
        return;
    }
    auto job = std::make_shared<Job>();
    job_ = job;
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms_);
    ++running();
    try {
        std::thread([job, work = std::move(work)] {
            bool ok = false;
            try {
                work();
                ok = true;
            } catch (...) {
                // Told as a read that did not answer.
            }
            {
                std::lock_guard lock(job->m);
                job->done = true;
                job->ok = ok;
            }
            job->cv.notify_all();
            --running();
        }).detach();
    } catch (const std::system_error&) {
        --running();
        finish(false);
        return;
    }
    bool answered = false;
    {
        std::unique_lock lock(job->m);
        answered = job->cv.wait_for(lock, std::chrono::milliseconds(quick_ms_), [&] { return job->done; });
    }
    if (answered) {
        finish(job->ok);
        return;
    }
    poll_.start();
}

void StoreReads::poll() {
    if (!job_) {
        poll_.stop();
        return;
    }
    bool done = false, ok = false;
    {
        std::lock_guard lock(job_->m);
        done = job_->done;
        ok = job_->ok;
    }
    if (!done && std::chrono::steady_clock::now() < deadline_) return;
    // From the event loop, which cannot carry an exception.
    try {
        finish(done && ok);
    } catch (...) {
        if (on_error_) on_error_(std::current_exception());
    }
}

void StoreReads::finish(bool answered) {
    poll_.stop();
    job_.reset();
    Answer answer = std::exchange(answer_, nullptr);
    try {
        if (answer) answer(answered);
    } catch (...) {
        // The steps kept behind this one still follow, once it is told.
        QTimer::singleShot(0, this, [this] { run_queued(); });
        throw;
    }
    run_queued();
}

void StoreReads::run_queued() {
    while (!job_ && !queue_.empty()) {
        Step step = std::move(queue_.front().step);
        queue_.pop_front();
        step();
    }
}

}  // namespace quelmo
