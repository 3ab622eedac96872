// The capture sink: a wave output backend for tests. It records every byte
// written, in order, and a log of every call, and completes buffers at once,
// on a real-time clock, or when the test says so. It can refuse formats,
// fail any operation with a given code and withhold the open/close notices.
//
// Thread contract: every method may be called from any thread; the sink's
// record is guarded by its own lock, never held while a device lock is taken
// by a device operation. complete() and set_position() act on the device that
// was opened last and is still open; complete() delivers the done notices on
// the calling thread. A held drain waits on its caller's thread with no lock
// held.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/waveout.h"

namespace quelmo::platform {

enum class CaptureCompletion {
    Instant,  // a buffer is done as soon as it is written (or the device restarts)
    Clocked,  // buffers play in real time at the format's rate
    Manual,   // buffers are done when the test calls complete()
};

// How a drain ended (the value logged with "drain", when it returns).
enum class CaptureDrainEnd : uint64_t {
    AtOnce = 0,  // nothing held, or drains are not held
    Cut = 1,     // a reset, pause or close on another thread
    Bound = 2,   // the hold's bound passed
};

struct CaptureCall {
    std::string op;          // "open", "query", "prepare", "unprepare", "write", "pause",
                             // "restart", "drain", "reset", "position", "close", "caps"
    uint32_t handle = 0;     // device id (0 for backend calls)
    uint64_t value = 0;      // write: bytes; open/query: device id; position: frames;
                             // drain: its CaptureDrainEnd
    mm::MMRESULT result = 0;
};

class CaptureSink : public WaveOutBackend {
public:
    explicit CaptureSink(CaptureCompletion mode = CaptureCompletion::Instant, uint32_t devices = 1);
    ~CaptureSink() override;

    // Settings (take effect for devices opened afterwards, except the mode of
    // manual completion and the failures, which apply at once).
    void set_mode(CaptureCompletion mode);
    void set_device_count(uint32_t devices);
    void set_product_name(const std::string& name);
    // Every open of a format for which refuse returns true fails with
    // WAVERR_BADFORMAT (queries too).
    void refuse_formats(bool refuse);
    // The next `times` calls of op fail with code (times < 0: every call).
    void fail(const std::string& op, mm::MMRESULT code, int times = 1);
    void clear_failures();
    // Off: bytes and calls are no longer recorded, only counted (benchmarks).
    void set_recording(bool on);
    uint64_t written_bytes() const;
    // Withholds MM_WOM_OPEN / MM_WOM_CLOSE (the device still opens and closes).
    void withhold_notices(bool open_notice, bool close_notice);
    // Held drains (applies at once): a drain of a device that still holds
    // audio (written since its last reset, with no buffer queued and not
    // paused) waits as a sound server's would, until a reset, pause or close
    // on another thread or until bound has passed. Zero, the default: every
    // drain returns at once.
    void hold_drains(std::chrono::milliseconds bound);
    // True while a held drain waits; the wait, until one does or the time is up.
    bool draining() const;
    bool wait_draining(std::chrono::milliseconds timeout) const;
    // How the drains that returned since the last clear_record() ended, in order.
    std::vector<CaptureDrainEnd> drain_ends() const;

    // Record.
    std::vector<uint8_t> written() const;  // every byte written, in write order
    std::vector<uint8_t> played() const;   // bytes of the buffers that played
    std::vector<CaptureCall> calls() const;
    size_t count(const std::string& op) const;
    void clear_record();
    mm::WAVEFORMATEX last_format() const;
    uint64_t underruns() const { return 0; }

    // Manual completion and position (the device opened last).
    size_t queued() const;
    size_t complete(size_t n);  // the n oldest queued buffers; returns how many
    // Fixes the position: completions leave it until the next reset.
    void set_position(uint32_t frames);
    // Waits until at least n writes were made since the last clear_record().
    bool wait_writes(size_t n, std::chrono::milliseconds timeout) const;
    bool is_open() const;

    // WaveOutBackend
    uint32_t device_count() override;
    mm::MMRESULT get_caps(int32_t device_id, WaveOutCaps* caps) override;
    mm::MMRESULT open(int32_t device_id, const mm::WAVEFORMATEX* format, uint32_t flags,
                      WaveOutCallback callback, void* instance,
                      std::unique_ptr<WaveOutDevice>* device) override;

    struct Shared;  // the record, shared with the sink's devices

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace quelmo::platform
