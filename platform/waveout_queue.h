// Bookkeeping shared by the wave output backends: the queue of written
// headers, their flags, and delivery of notices in order.
//
// Thread contract: mutex() guards the entry queue and the outbox; backends
// take it for their own state too. deliver() is called without mutex() held;
// it takes the delivery lock, so one thread at a time drains the outbox, in
// order. Flags are changed through std::atomic_ref only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "platform/waveout.h"

namespace quelmo::platform {

inline uint32_t load_flags(const mm::WAVEHDR* hdr) {
    return std::atomic_ref<const uint32_t>(hdr->dwFlags).load(std::memory_order_acquire);
}
inline void store_flags(mm::WAVEHDR* hdr, uint32_t flags) {
    std::atomic_ref<uint32_t>(hdr->dwFlags).store(flags, std::memory_order_release);
}

class WaveOutQueue {
public:
    struct Entry {
        mm::WAVEHDR* hdr;
        uint32_t bytes;       // dwBufferLength at write time, whole frames
        uint32_t sent = 0;    // bytes handed to the sound system
        uint32_t played = 0;  // bytes played
        uint32_t taken = 0;   // bytes the device has taken (played, or on their way out)
    };

    WaveOutQueue(uint32_t handle, WaveOutCallback callback, void* instance, uint32_t block_align);

    std::mutex& mutex() { return mutex_; }
    uint32_t handle() const { return handle_; }
    uint32_t block_align() const { return block_align_; }

    // Checks of the device operations that need no lock.
    static mm::MMRESULT prepare(mm::WAVEHDR* hdr);
    static mm::MMRESULT unprepare(mm::WAVEHDR* hdr);

    // Under mutex(): queue a header (checks prepared / not queued).
    mm::MMRESULT enqueue_locked(mm::WAVEHDR* hdr);
    std::deque<Entry>& entries_locked() { return entries_; }
    // Under mutex(): the front header is done; it moves to the outbox.
    void complete_front_locked();
    void complete_all_locked();
    bool has_pending_notices_locked() const { return !outbox_.empty(); }

    // Without mutex(): delivers every notice in the outbox, in order.
    void deliver();
    // Without mutex(): delivers a state notice (open, close) in order.
    void notify(uint32_t msg);

private:
    struct Notice {
        uint32_t msg;
        mm::WAVEHDR* hdr;
    };

    std::mutex mutex_;
    std::mutex delivery_;
    std::deque<Entry> entries_;
    std::deque<Notice> outbox_;
    const uint32_t handle_;
    const WaveOutCallback callback_;
    void* const instance_;
    const uint32_t block_align_;
};

}  // namespace quelmo::platform
