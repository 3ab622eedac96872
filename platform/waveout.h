// Wave output devices: the small set of operations the engine plays through.
// A device plays the headers written to it in order and reports each one back,
// through the completion callback, once it has taken the header's last frame
// (a sound server then holds it and plays it within its own latency, while
// the next headers are loaded); get_position counts the frames played.
//
// Backends: ALSA (platform/waveout_alsa.h, the default) and the capture sink
// for tests (platform/waveout_capture.h). Which one is used is chosen through
// set_wave_out_backend(); nothing is read from the environment.
//
// Thread contract:
// - Every WaveOutDevice operation may be called from any thread; each takes
//   the device's own locks. A device is used by one owner, which serialises
//   open/close/reset/pause/restart itself; write and get_position may run on
//   another thread at the same time.
// - The completion callback runs on the backend's writer thread, or on the
//   thread that called write/restart/reset (instant completion and reset).
//   Notices are delivered in queue order, one at a time, with no device lock
//   held. The callback must not call reset, pause or close of the same device.
// - A header's dwFlags is read and written through std::atomic_ref: WHDR_DONE
//   is set before the callback for that header runs.
// - reset() returns only when every queued header has been reported done;
//   pause() returns only when no further done notice will come before
//   restart() or reset(); close() delivers MM_WOM_CLOSE and then no more.
// - drain() waits on the calling thread with no device lock held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/mmsystem.h"

namespace quelmo::platform {

// Device ids: 0 .. count-1 and the default device (mm::WAVE_MAPPER as int -1).
inline constexpr int32_t kWaveMapperId = -1;

// Open flags.
inline constexpr uint32_t kWaveOpenQuery = 0x0001;   // only test the format
inline constexpr uint32_t kWaveOpenMapped = 0x0004;  // accepted, no effect here

// Notices: MM_WOM_OPEN (hdr null), MM_WOM_DONE (the header), MM_WOM_CLOSE.
// handle is the device's id (never reused within the process).
using WaveOutCallback = void (*)(uint32_t handle, uint32_t msg, void* instance, mm::WAVEHDR* hdr);

struct WaveOutCaps {
    std::string product_name;  // at most 31 characters
    uint32_t driver_version = 0;
    uint16_t channels = 2;
};

class WaveOutDevice {
public:
    virtual ~WaveOutDevice() = default;
    // The never-reused id of this open device (first parameter of the notices).
    virtual uint32_t handle() const = 0;
    // Marks the header prepared; refused (WAVERR_STILLPLAYING) while queued.
    virtual mm::MMRESULT prepare(mm::WAVEHDR* hdr) = 0;
    virtual mm::MMRESULT unprepare(mm::WAVEHDR* hdr) = 0;
    // Queues the header (WAVERR_UNPREPARED unless prepared, WAVERR_STILLPLAYING
    // when already queued).
    virtual mm::MMRESULT write(mm::WAVEHDR* hdr) = 0;
    virtual mm::MMRESULT pause() = 0;
    virtual mm::MMRESULT restart() = 0;
    // At the end of a playback, with every header reported done: waits until
    // what the device still holds behind them (a sound server's buffer) has
    // been played, at most as long as that takes at the stream's rate plus a
    // margin. Returns at once when headers are queued or the device is
    // paused, and as soon as reset, pause or close runs on another thread,
    // so a stop still cuts at once.
    virtual mm::MMRESULT drain() = 0;
    // A hint that nothing follows the headers written so far (the source ran
    // dry), until the next write: a device may let its stream run out behind
    // them at once, where it would otherwise wait for more. No effect on
    // what is reported.
    virtual void no_more() {}
    // Every queued header comes back done before this returns; position := 0;
    // a paused device stays paused.
    virtual mm::MMRESULT reset() = 0;
    // Frames played since open or the last reset (wrapping 32-bit count).
    virtual mm::MMRESULT get_position(uint32_t* frames) = 0;
    // Refused with WAVERR_STILLPLAYING while headers are queued.
    virtual mm::MMRESULT close() = 0;
};

class WaveOutBackend {
public:
    virtual ~WaveOutBackend() = default;
    virtual uint32_t device_count() = 0;
    virtual mm::MMRESULT get_caps(int32_t device_id, WaveOutCaps* caps) = 0;
    // With kWaveOpenQuery only tests the format (device may be null). Otherwise
    // the device is running when this returns and MM_WOM_OPEN has been delivered.
    virtual mm::MMRESULT open(int32_t device_id, const mm::WAVEFORMATEX* format, uint32_t flags,
                              WaveOutCallback callback, void* instance,
                              std::unique_ptr<WaveOutDevice>* device) = 0;
};

// The backend in use: ALSA unless one was installed. Any thread.
std::shared_ptr<WaveOutBackend> wave_out_backend();
// Installs a backend (nullptr goes back to ALSA). Devices already open keep
// the backend that opened them.
void set_wave_out_backend(std::shared_ptr<WaveOutBackend> backend);

// Installs a backend for the life of the object (tests).
class ScopedWaveOutBackend {
public:
    explicit ScopedWaveOutBackend(std::shared_ptr<WaveOutBackend> backend);
    ~ScopedWaveOutBackend();
    ScopedWaveOutBackend(const ScopedWaveOutBackend&) = delete;
    ScopedWaveOutBackend& operator=(const ScopedWaveOutBackend&) = delete;

private:
    std::shared_ptr<WaveOutBackend> previous_;
};

// Text for a result code, or false when the code has none (the caller then
// uses its own "out of range" text). Codes 0-11 and 32-35 have texts.
bool wave_out_error_text(mm::MMRESULT code, std::string* text);

// Checks a format the way every backend does: linear PCM of 8, 16, 24 or 32
// bits, 1 to 8 channels, 1 Hz to 768 kHz, block alignment and byte rate
// matching. WAVERR_BADFORMAT otherwise, MMSYSERR_INVALPARAM for null.
mm::MMRESULT check_wave_format(const mm::WAVEFORMATEX* format);

// A fresh device id; never the same twice in a process, never 0.
uint32_t next_wave_out_handle();

}  // namespace quelmo::platform
