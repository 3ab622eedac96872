/*
 * Implements a test backend for wave output that records every write and call and completes
 * buffers at once, on a real-time clock, or on the test's request. The sink and each device it
 * opens share one Shared record, guarded by its own mutex, which holds the settings, the injected
 * failures and the record. Each CaptureCore keeps its buffers in a WaveOutQueue, whose mutex
 * guards the core's playback state. Where both locks are held, the queue lock is taken first and
 * the Shared mutex inside it. Notices are delivered through queue_.deliver() with no lock held, so
 * callbacks can call back into the device.
 */
#include "platform/waveout_capture.h"

#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "platform/waveout_queue.h"

namespace quelmo::platform {

class CaptureCore;

// State shared by the sink and all its cores. `changed` wakes wait_writes() and wait_draining()
// when the write count or the draining count changes.
struct CaptureSink::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    CaptureCompletion mode;
    uint32_t devices;
    std::string product = "Quelmo capture sink";
    bool refuse = false;
    bool withhold_open = false;
    bool withhold_close = false;
    std::chrono::milliseconds drain_hold{0};
    int draining = 0;                     // held drains waiting now
    std::map<std::string, int> failures;  // op -> remaining times (<0: always)
    std::vector<uint8_t> written;
    std::vector<uint8_t> played;
    std::vector<CaptureCall> calls;
    size_t writes = 0;
    bool recording = true;
    uint64_t written_bytes = 0;
    mm::WAVEFORMATEX format{};
    std::weak_ptr<CaptureCore> current;  // the device opened last, while open

    // Under mutex: the injected result for op, or 0.
    mm::MMRESULT take_failure_locked(const std::string& op) {
        // A counter of 0 means the failure is used up. For example, fail("write", code, 2) fails
        // the next two writes (2→1→0), and the third write passes. A negative count is never
        // decremented, so every call fails.
        auto it = failures.find(op);
        if (it == failures.end() || it->second == 0) return mm::MMSYSERR_NOERROR;
        if (it->second > 0) --it->second;
        return mm::MMSYSERR_ERROR;
    }
    // The code returned for an op once its failure fires; fail() sets it together with the
    // counter.
    std::map<std::string, mm::MMRESULT> codes;

    // Returns 0 unless a failure was consumed, and then the code stored for that op.
    mm::MMRESULT injected(const std::string& op) {
        std::lock_guard lock(mutex);
        if (take_failure_locked(op) == mm::MMSYSERR_NOERROR) return mm::MMSYSERR_NOERROR;
        return codes[op];
    }
    // Nothing is appended while recording is off, so calls(), count() and drain_ends() see no such
    // calls.
    void log(const std::string& op, uint32_t handle, uint64_t value, mm::MMRESULT result) {
        std::lock_guard lock(mutex);
        if (recording) calls.push_back(CaptureCall{op, handle, value, result});
    }
};

// One open device. CaptureDevice owns it, and Shared::current points to it weakly so the sink's
// test-side calls can reach the device opened last.
class CaptureCore : public std::enable_shared_from_this<CaptureCore> {
public:
    // The queue gets a fresh handle and uses nBlockAlign as its frame size.
    CaptureCore(std::shared_ptr<CaptureSink::Shared> shared, const mm::WAVEFORMATEX& format,
                  WaveOutCallback callback, void* instance, CaptureCompletion mode)
        : shared_(std::move(shared)),
          format_(format),
          mode_(mode),
          queue_(next_wave_out_handle(), callback, instance, format.nBlockAlign) {
    }

    // The clock thread runs on `this`, so it must be joined before any member is destroyed.
    ~CaptureCore() { shutdown(); }

    // Only Clocked mode starts a thread; the other modes complete buffers from write(), restart()
    // or complete().
    void start() {
        if (mode_ == CaptureCompletion::Clocked) clock_ = std::thread([this] { run_clock(); });
    }

    // May run twice, from ~CaptureDevice and then ~CaptureCore; the second stop_clock finds the
    // thread already joined.
    void shutdown() {
        stop_clock();
        detach();
    }

    uint32_t handle() const { return queue_.handle(); }

    // An injected failure skips the queue's own prepare, but the call is still logged with that
    // failure.
    mm::MMRESULT prepare(mm::WAVEHDR* hdr) {
        mm::MMRESULT r = shared_->injected("prepare");
        if (!r) r = WaveOutQueue::prepare(hdr);
        shared_->log("prepare", handle(), 0, r);
        return r;
    }

    mm::MMRESULT unprepare(mm::WAVEHDR* hdr) {
        mm::MMRESULT r = shared_->injected("unprepare");
        if (!r) r = WaveOutQueue::unprepare(hdr);
        shared_->log("unprepare", handle(), 0, r);
        return r;
    }

    // An injected failure is logged with value 0, whereas a failure from the queue is logged with
    // the buffer length.
    mm::MMRESULT write(mm::WAVEHDR* hdr) {
        mm::MMRESULT r = shared_->injected("write");
        if (r) {
            shared_->log("write", handle(), 0, r);
            return r;
        }
        const uint32_t length = hdr ? hdr->dwBufferLength : 0;
        {
            // Record first: once queued, an instant completion may hand the
            // header back to its owner at once.
            std::unique_lock lock(queue_.mutex());
            // Once close() succeeds, further writes fail with an invalid-handle result.
            if (closed_) {
                r = mm::MMSYSERR_INVALHANDLE;
            } else {
                r = queue_.enqueue_locked(hdr);
            }
            if (!r) {
                // The record uses the entry's byte count e.bytes, not dwBufferLength.
                auto& e = queue_.entries_locked().back();
                {
                    std::lock_guard rec(shared_->mutex);
                    if (shared_->recording) {
                        shared_->written.insert(shared_->written.end(), hdr->lpData, hdr->lpData + e.bytes);
                        shared_->calls.push_back(CaptureCall{"write", handle(), length, r});
                    }
                    // The write count and byte total are kept even with recording off, so
                    // wait_writes() and written_bytes() still work in benchmarks.
                    ++shared_->writes;
                    shared_->written_bytes += e.bytes;
                }
                holding_ = true;
                // A paused device keeps its buffers until restart() completes them.
                if (mode_ == CaptureCompletion::Instant && !paused_) complete_locked(1);
                // The clock only needs waking when it had nothing to play.
                if (queue_.entries_locked().size() == 1) clock_cv_.notify_all();
            }
        }
        // A failed write is logged here, after the queue lock is released.
        if (r) {
            shared_->log("write", handle(), length, r);
        } else {
            // Notices are delivered after both locks are dropped, so a done callback may write its
            // next buffer.
            shared_->changed.notify_all();
            queue_.deliver();
        }
        return r;
    }

    // Clearing front_start_ stops get_position() from extrapolating and makes the clock wait. The
    // cut also ends a drain held on another thread.
    mm::MMRESULT pause() {
        mm::MMRESULT r = shared_->injected("pause");
        if (!r) {
            std::lock_guard lock(queue_.mutex());
            paused_ = true;
            front_start_.reset();
            clock_cv_.notify_all();
            cut_drain_locked();
        }
        // Notices already taken out of the queue are delivered before we return.
        queue_.deliver();
        shared_->log("pause", handle(), 0, r);
        return r;
    }

    // In Instant mode, the buffers written while paused all complete here.
    mm::MMRESULT restart() {
        mm::MMRESULT r = shared_->injected("restart");
        if (!r) {
            std::lock_guard lock(queue_.mutex());
            paused_ = false;
            if (mode_ == CaptureCompletion::Instant) complete_locked(queue_.entries_locked().size());
            clock_cv_.notify_all();
        }
        queue_.deliver();
        shared_->log("restart", handle(), 0, r);
        return r;
    }

    // Unless drains are held, nothing is held behind a buffer that came
    // back: only the call is logged.
    mm::MMRESULT drain() {
        const mm::MMRESULT r = shared_->injected("drain");
        auto end = CaptureDrainEnd::AtOnce;
        // The hold bound is read under the Shared lock alone, before the queue lock is taken,
        // which keeps the lock order.
        std::chrono::milliseconds bound;
        {
            std::lock_guard lock(shared_->mutex);
            bound = shared_->drain_hold;
        }
        if (!r && bound.count() > 0) {
            std::unique_lock lock(queue_.mutex());
            // A drain is held only when audio was written since the last reset, the queue is
            // empty, and the device is neither paused nor closed; otherwise it ends AtOnce.
            if (holding_ && !paused_ && !closed_ && queue_.entries_locked().empty()) {
                // The snapshot means only a cut that comes after this point ends the wait.
                // wait_for releases the queue lock, so reset, pause or close can run meanwhile.
                const uint64_t cuts = cuts_;
                {
                    std::lock_guard rec(shared_->mutex);
                    ++shared_->draining;
                }
                shared_->changed.notify_all();
                const bool cut = drain_cv_.wait_for(lock, bound, [&] { return cuts_ != cuts; });
                end = cut ? CaptureDrainEnd::Cut : CaptureDrainEnd::Bound;
                // The stream ran out either way: a second drain has nothing to wait for.
                holding_ = false;
                {
                    std::lock_guard rec(shared_->mutex);
                    --shared_->draining;
                }
                shared_->changed.notify_all();
            }
        }
        shared_->log("drain", handle(), static_cast<uint64_t>(end), r);
        return r;
    }

    // All queued buffers come back, the position returns to 0, and a position fixed by
    // set_position() is released.
    mm::MMRESULT reset() {
        mm::MMRESULT r = shared_->injected("reset");
        if (!r) {
            std::lock_guard lock(queue_.mutex());
            queue_.complete_all_locked();
            played_frames_ = 0;
            position_fixed_ = false;
            front_start_.reset();
            clock_cv_.notify_all();
            holding_ = false;
            cut_drain_locked();
        }
        queue_.deliver();
        shared_->log("reset", handle(), 0, r);
        return r;
    }

    // Adds to played_frames_ the frames elapsed on the front buffer, capped at that buffer's size.
    // For example, at 44100 Hz, 10 ms gives 10000*44100/1000000 = 441 frames; a 4096-byte front
    // buffer with block align 4 caps this at 1024. front_start_ is only set by the clock thread,
    // so the other modes report played_frames_ alone.
    mm::MMRESULT get_position(uint32_t* frames) {
        mm::MMRESULT r = shared_->injected("position");
        uint32_t value = 0;
        if (!r) {
            std::lock_guard lock(queue_.mutex());
            uint64_t p = played_frames_;
            if (front_start_ && !queue_.entries_locked().empty()) {
                const auto elapsed = std::chrono::steady_clock::now() - *front_start_;
                const uint64_t f = static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) *
                                   format_.nSamplesPerSec / 1000000;
                p += std::min<uint64_t>(f, queue_.entries_locked().front().bytes / queue_.block_align());
            }
            // The 64-bit count is truncated to 32 bits.
            value = static_cast<uint32_t>(p);
            if (frames) *frames = value;
        }
        shared_->log("position", handle(), value, r);
        return r;
    }

    // Closing with buffers still queued fails with WAVERR_STILLPLAYING and leaves the device open.
    mm::MMRESULT close() {
        mm::MMRESULT r = shared_->injected("close");
        if (!r) {
            std::lock_guard lock(queue_.mutex());
            if (!queue_.entries_locked().empty()) {
                r = mm::WAVERR_STILLPLAYING;
            } else {
                closed_ = true;
                holding_ = false;
                cut_drain_locked();
            }
        }
        shared_->log("close", handle(), 0, r);
        if (r) return r;
        // The clock is stopped only after closed_ is set, and notices it had taken out of the
        // queue are delivered before the close notice.
        stop_clock();
        queue_.deliver();
        bool withhold;
        {
            std::lock_guard lock(shared_->mutex);
            withhold = shared_->withhold_close;
        }
        // Detaching before the close notice lets is_open() read false inside the close callback.
        detach();
        if (!withhold) queue_.notify(mm::MM_WOM_CLOSE);
        return r;
    }

    void send_open_notice() { queue_.notify(mm::MM_WOM_OPEN); }

    // Manual completion, from the test's thread.
    size_t complete(size_t n) {
        size_t done;
        {
            std::lock_guard lock(queue_.mutex());
            done = complete_locked(n);
        }
        queue_.deliver();
        return done;
    }

    // Stays in force until reset(), because complete_locked leaves a fixed position alone.
    void set_position(uint32_t frames) {
        std::lock_guard lock(queue_.mutex());
        played_frames_ = frames;
        position_fixed_ = true;
    }

    size_t queued() {
        std::lock_guard lock(queue_.mutex());
        return queue_.entries_locked().size();
    }

private:
    // Under the queue lock: a held drain ends now.
    void cut_drain_locked() {
        ++cuts_;
        drain_cv_.notify_all();
    }

    // Under the queue lock: n buffers from the front played.
    size_t complete_locked(size_t n) {
        size_t done = 0;
        auto& entries = queue_.entries_locked();
        while (done < n && !entries.empty()) {
            const auto& e = entries.front();
            {
                std::lock_guard rec(shared_->mutex);
                if (shared_->recording)
                    shared_->played.insert(shared_->played.end(), e.hdr->lpData, e.hdr->lpData + e.bytes);
            }
            // For example, 4096 bytes with block align 4 add 1024 frames.
            if (!position_fixed_) played_frames_ += e.bytes / queue_.block_align();
            queue_.complete_front_locked();
            ++done;
        }
        return done;
    }

    // Holds the queue lock except while waiting or delivering, and completes the front buffer once
    // its play time has passed.
    void run_clock() {
        using clock = std::chrono::steady_clock;
        std::unique_lock lock(queue_.mutex());
        clock::time_point last_end = clock::now();
        while (!quit_) {
            auto& entries = queue_.entries_locked();
            if (paused_ || entries.empty()) {
                front_start_.reset();
                // The 100 ms timeout also lets the loop recheck quit_ without a notify.
                clock_cv_.wait_for(lock, std::chrono::milliseconds(100));
                last_end = clock::now();
                continue;
            }
            const auto now = clock::now();
            // Buffers chain back to back from the previous end, unless that end lies more than 20
            // ms in the past. After an idle wait, last_end is reset to now, so the start is about
            // now.
            if (!front_start_) front_start_ = std::max(now - std::chrono::milliseconds(20), last_end);
            const auto frames = entries.front().bytes / queue_.block_align();
            // For example, 4410 frames at 44100 Hz last 100000 µs.
            const auto end = *front_start_ + std::chrono::microseconds(uint64_t{frames} * 1000000 /
                                                                       format_.nSamplesPerSec);
            if (now >= end) {
                complete_locked(1);
                front_start_.reset();
                last_end = end;
                // The lock is released while notices are delivered, so callbacks can write.
                lock.unlock();
                queue_.deliver();
                lock.lock();
                continue;
            }
            clock_cv_.wait_until(lock, end);
        }
    }

    // The cut releases any held drain. The join happens outside the lock because the thread needs
    // the lock to see quit_.
    void stop_clock() {
        {
            std::lock_guard lock(queue_.mutex());
            quit_ = true;
            clock_cv_.notify_all();
            cut_drain_locked();
        }
        if (clock_.joinable()) clock_.join();
    }

    // Only clears `current` when it is this core, so closing an older device leaves a newer one
    // reachable.
    void detach() {
        std::lock_guard lock(shared_->mutex);
        if (shared_->current.lock().get() == this) shared_->current.reset();
    }

    std::shared_ptr<CaptureSink::Shared> shared_;
    const mm::WAVEFORMATEX format_;
    const CaptureCompletion mode_;
    WaveOutQueue queue_;
    // Guarded by queue_.mutex():
    bool paused_ = false;
    bool closed_ = false;
    bool quit_ = false;
    // Frames of completed buffers since the last reset, or the value set by set_position().
    uint64_t played_frames_ = 0;
    bool position_fixed_ = false;  // set_position() was called: completions leave it
    bool holding_ = false;         // audio written since the last reset: a held drain waits for it
    uint64_t cuts_ = 0;            // resets, pauses and the close: each ends a held drain
    std::condition_variable drain_cv_;
    // When the clocked front buffer began playing; it is empty while paused, idle or in the other
    // modes.
    std::optional<std::chrono::steady_clock::time_point> front_start_;
    std::condition_variable clock_cv_;
    std::thread clock_;
};

// The device handed out; its core may be kept alive a moment longer by a test
// thread that completes buffers.
class CaptureDevice : public WaveOutDevice {
public:
    explicit CaptureDevice(std::shared_ptr<CaptureCore> core) : core_(std::move(core)) {}
    // Shuts the core down at once, even if a test thread still holds the core for a moment.
    ~CaptureDevice() override { core_->shutdown(); }
    uint32_t handle() const override { return core_->handle(); }
    mm::MMRESULT prepare(mm::WAVEHDR* hdr) override { return core_->prepare(hdr); }
    mm::MMRESULT unprepare(mm::WAVEHDR* hdr) override { return core_->unprepare(hdr); }
    mm::MMRESULT write(mm::WAVEHDR* hdr) override { return core_->write(hdr); }
    mm::MMRESULT pause() override { return core_->pause(); }
    mm::MMRESULT restart() override { return core_->restart(); }
    mm::MMRESULT drain() override { return core_->drain(); }
    mm::MMRESULT reset() override { return core_->reset(); }
    mm::MMRESULT get_position(uint32_t* frames) override { return core_->get_position(frames); }
    mm::MMRESULT close() override { return core_->close(); }

private:
    std::shared_ptr<CaptureCore> core_;
};

namespace {
// The strong reference keeps the core alive for the whole test-side call, even if its device is
// destroyed meanwhile.
std::shared_ptr<CaptureCore> current_core(CaptureSink::Shared& shared) {
    std::lock_guard lock(shared.mutex);
    return shared.current.lock();
}
}  // namespace

CaptureSink::CaptureSink(CaptureCompletion mode, uint32_t devices) : shared_(std::make_shared<Shared>()) {
    shared_->mode = mode;
    shared_->devices = devices;
}

CaptureSink::~CaptureSink() = default;

// The mode is read only in open(), so a device already open keeps its mode.
void CaptureSink::set_mode(CaptureCompletion mode) {
    std::lock_guard lock(shared_->mutex);
    shared_->mode = mode;
}

void CaptureSink::set_device_count(uint32_t devices) {
    std::lock_guard lock(shared_->mutex);
    shared_->devices = devices;
}

void CaptureSink::set_product_name(const std::string& name) {
    std::lock_guard lock(shared_->mutex);
    shared_->product = name;
}

void CaptureSink::refuse_formats(bool refuse) {
    std::lock_guard lock(shared_->mutex);
    shared_->refuse = refuse;
}

// Replaces any earlier failure set for the same op.
void CaptureSink::fail(const std::string& op, mm::MMRESULT code, int times) {
    std::lock_guard lock(shared_->mutex);
    shared_->failures[op] = times;
    shared_->codes[op] = code;
}

void CaptureSink::set_recording(bool on) {
    std::lock_guard lock(shared_->mutex);
    shared_->recording = on;
}

uint64_t CaptureSink::written_bytes() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->written_bytes;
}

void CaptureSink::clear_failures() {
    std::lock_guard lock(shared_->mutex);
    shared_->failures.clear();
}

void CaptureSink::withhold_notices(bool open_notice, bool close_notice) {
    std::lock_guard lock(shared_->mutex);
    shared_->withhold_open = open_notice;
    shared_->withhold_close = close_notice;
}

void CaptureSink::hold_drains(std::chrono::milliseconds bound) {
    std::lock_guard lock(shared_->mutex);
    shared_->drain_hold = bound;
}

bool CaptureSink::draining() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->draining > 0;
}

bool CaptureSink::wait_draining(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->draining > 0; });
}

// Built from the call log, so drains made while recording was off are missing. A drain failed by
// injection is listed as AtOnce.
std::vector<CaptureDrainEnd> CaptureSink::drain_ends() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<CaptureDrainEnd> out;
    for (const auto& c : shared_->calls)
        if (c.op == "drain") out.push_back(static_cast<CaptureDrainEnd>(c.value));
    return out;
}

std::vector<uint8_t> CaptureSink::written() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->written;
}

std::vector<uint8_t> CaptureSink::played() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->played;
}

std::vector<CaptureCall> CaptureSink::calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->calls;
}

// Counts only the calls that returned 0.
size_t CaptureSink::count(const std::string& op) const {
    std::lock_guard lock(shared_->mutex);
    return std::count_if(shared_->calls.begin(), shared_->calls.end(),
                         [&](const CaptureCall& c) { return c.op == op && c.result == 0; });
}

// Settings, failures and the draining count are left untouched.
void CaptureSink::clear_record() {
    std::lock_guard lock(shared_->mutex);
    shared_->written.clear();
    shared_->played.clear();
    shared_->calls.clear();
    shared_->writes = 0;
    shared_->written_bytes = 0;
}

mm::WAVEFORMATEX CaptureSink::last_format() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->format;
}

// These three return 0 or do nothing when no device is open.
size_t CaptureSink::queued() const {
    auto core = current_core(*shared_);
    return core ? core->queued() : 0;
}

size_t CaptureSink::complete(size_t n) {
    auto core = current_core(*shared_);
    return core ? core->complete(n) : 0;
}

void CaptureSink::set_position(uint32_t frames) {
    if (auto core = current_core(*shared_)) core->set_position(frames);
}

bool CaptureSink::wait_writes(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->writes >= n; });
}

bool CaptureSink::is_open() const { return current_core(*shared_) != nullptr; }

uint32_t CaptureSink::device_count() {
    std::lock_guard lock(shared_->mutex);
    return shared_->devices;
}

// Ids from -1 to devices-1 pass: with one device, -1 and 0 are accepted and 1 fails. The id is
// logged sign-extended, so -1 appears as the largest uint64_t.
mm::MMRESULT CaptureSink::get_caps(int32_t device_id, WaveOutCaps* caps) {
    mm::MMRESULT r = shared_->injected("caps");
    std::string product;
    uint32_t devices;
    {
        std::lock_guard lock(shared_->mutex);
        product = shared_->product;
        devices = shared_->devices;
    }
    if (!r && (device_id < -1 || device_id >= static_cast<int64_t>(devices) || devices == 0))
        r = mm::MMSYSERR_BADDEVICEID;
    if (!r && caps) {
        caps->product_name = product;
        caps->driver_version = 0x0100;
        caps->channels = 2;
    }
    shared_->log("caps", 0, static_cast<uint64_t>(static_cast<int64_t>(device_id)), r);
    return r;
}

mm::MMRESULT CaptureSink::open(int32_t device_id, const mm::WAVEFORMATEX* format, uint32_t flags,
                               WaveOutCallback callback, void* instance,
                               std::unique_ptr<WaveOutDevice>* device) {
    // A query runs the same checks as an open but creates no device and is logged as "query".
    const bool query = flags & kWaveOpenQuery;
    const std::string op = query ? "query" : "open";
    mm::MMRESULT r = shared_->injected(op);
    CaptureCompletion mode;
    bool withhold_open;
    {
        std::lock_guard lock(shared_->mutex);
        mode = shared_->mode;
        withhold_open = shared_->withhold_open;
        if (!r && (shared_->devices == 0 || device_id < -1 ||
                   device_id >= static_cast<int64_t>(shared_->devices)))
            r = mm::MMSYSERR_BADDEVICEID;
        if (!r) r = check_wave_format(format);
        if (!r && shared_->refuse) r = mm::WAVERR_BADFORMAT;
        if (!r && !query && !device) r = mm::MMSYSERR_INVALPARAM;
        if (!r && !query) {
            // Only a real open records the format returned by last_format().
            shared_->format = *format;
        }
    }
    if (r || query) {
        shared_->log(op, 0, static_cast<uint64_t>(static_cast<int64_t>(device_id)), r);
        return r;
    }
    // The core is built outside the Shared lock, and its clock is started before it becomes
    // current.
    auto core = std::make_shared<CaptureCore>(shared_, *format, callback, instance, mode);
    core->start();
    {
        std::lock_guard lock(shared_->mutex);
        shared_->current = core;
        shared_->calls.push_back(
            CaptureCall{op, core->handle(), static_cast<uint64_t>(static_cast<int64_t>(device_id)), r});
    }
    // The open notice is sent after `current` is set, so is_open() is already true in the open
    // callback.
    if (!withhold_open) core->send_open_notice();
    *device = std::make_unique<CaptureDevice>(std::move(core));
    return r;
}

}  // namespace quelmo::platform
