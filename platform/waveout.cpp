/*
 * Holds the process-wide choice of wave output backend and the helpers backends share: error
 * texts, the format check, device ids and WaveOutQueue. A backend is reached through shared_ptr,
 * so one that is replaced lives on for devices and callers still holding it. WaveOutQueue moves
 * headers through the prepared, queued and done flags. Its *_locked methods run under its mutex
 * and only put notices in an outbox. deliver() later hands them to the callback with that mutex
 * released.
 */
#include "platform/waveout.h"

#include <array>
#include <utility>

#include "platform/waveout_alsa.h"
#include "platform/waveout_queue.h"

namespace quelmo::platform {

namespace {

std::mutex g_backend_mutex;
std::shared_ptr<WaveOutBackend> g_backend;  // guarded by g_backend_mutex
// Starts at 1 so the first id is never 0.
std::atomic<uint32_t> g_next_handle{1};

struct ErrorText {
    mm::MMRESULT code;
    const char* text;
};

constexpr std::array<ErrorText, 16> kErrorTexts{{
    {mm::MMSYSERR_NOERROR, "The operation completed without error."},
    {mm::MMSYSERR_ERROR, "An unspecified error occurred in the sound system."},
    {mm::MMSYSERR_BADDEVICEID, "The sound device id is out of range."},
    {mm::MMSYSERR_NOTENABLED, "The sound driver could not be enabled."},
    {mm::MMSYSERR_ALLOCATED, "The sound device is busy: another program is using it."},
    {mm::MMSYSERR_INVALHANDLE, "The sound device handle is not valid."},
    {mm::MMSYSERR_NODRIVER, "No sound device was found, or its driver is missing."},
    {mm::MMSYSERR_NOMEM, "There is not enough memory for the sound device."},
    {mm::MMSYSERR_NOTSUPPORTED, "The sound device does not support this function."},
    {mm::MMSYSERR_BADERRNUM, "The error number is out of range."},
    {mm::MMSYSERR_INVALFLAG, "An invalid flag was passed to the sound device."},
    {mm::MMSYSERR_INVALPARAM, "An invalid parameter was passed to the sound device."},
    {mm::WAVERR_BADFORMAT, "The sound device cannot play this wave format."},
    {mm::WAVERR_STILLPLAYING, "Buffers are still queued on the sound device."},
    {mm::WAVERR_UNPREPARED, "The wave buffer was not prepared."},
    {mm::WAVERR_SYNC, "The sound device can only be opened synchronously."},
}};

}  // namespace

std::shared_ptr<WaveOutBackend> wave_out_backend() {
    std::lock_guard lock(g_backend_mutex);
    // The backend is made on first use. After set_wave_out_backend(nullptr), the next call builds
    // a fresh ALSA backend, not the earlier one.
    if (!g_backend) g_backend = make_alsa_backend();
    return g_backend;
}

void set_wave_out_backend(std::shared_ptr<WaveOutBackend> backend) {
    std::lock_guard lock(g_backend_mutex);
    g_backend = std::move(backend);
}

ScopedWaveOutBackend::ScopedWaveOutBackend(std::shared_ptr<WaveOutBackend> backend) {
    std::lock_guard lock(g_backend_mutex);
    // Saves what was installed so the destructor puts it back; nested scopes restore correctly
    // only when they end in reverse order.
    previous_ = std::exchange(g_backend, std::move(backend));
}

ScopedWaveOutBackend::~ScopedWaveOutBackend() {
    std::lock_guard lock(g_backend_mutex);
    g_backend = std::move(previous_);
}

bool wave_out_error_text(mm::MMRESULT code, std::string* text) {
    for (const auto& e : kErrorTexts) {
        if (e.code == code) {
            // text may be null, for a caller that only asks whether the code is known.
            if (text) *text = e.text;
            return true;
        }
    }
    return false;
}

mm::MMRESULT check_wave_format(const mm::WAVEFORMATEX* f) {
    if (!f) return mm::MMSYSERR_INVALPARAM;
    if (f->wFormatTag != mm::WAVE_FORMAT_PCM) return mm::WAVERR_BADFORMAT;
    const unsigned bits = f->wBitsPerSample;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return mm::WAVERR_BADFORMAT;
    if (f->nChannels < 1 || f->nChannels > 8) return mm::WAVERR_BADFORMAT;
    if (f->nSamplesPerSec < 1 || f->nSamplesPerSec > 768000) return mm::WAVERR_BADFORMAT;
    // For 16-bit stereo, nBlockAlign must be 2 * 16 / 8 = 4. At 44100 Hz, nAvgBytesPerSec must
    // then be 44100 * 4 = 176400.
    if (f->nBlockAlign != f->nChannels * bits / 8) return mm::WAVERR_BADFORMAT;
    if (f->nAvgBytesPerSec != f->nSamplesPerSec * f->nBlockAlign) return mm::WAVERR_BADFORMAT;
    return mm::MMSYSERR_NOERROR;
}

uint32_t next_wave_out_handle() {
    uint32_t h = g_next_handle.fetch_add(1, std::memory_order_relaxed);
    // When the counter wraps, fetch_add returns 0 once; that value is skipped by taking the next.
    // Relaxed order is enough because only distinct values matter.
    if (h == 0) h = g_next_handle.fetch_add(1, std::memory_order_relaxed);
    return h;
}

// ---- WaveOutQueue ------------------------------------------------------------

WaveOutQueue::WaveOutQueue(uint32_t handle, WaveOutCallback callback, void* instance,
                           uint32_t block_align)
    : handle_(handle), callback_(callback), instance_(instance), block_align_(block_align ? block_align : 1) {}

// Preparing a header that is already prepared just sets the flag again; only a queued header is
// refused.
mm::MMRESULT WaveOutQueue::prepare(mm::WAVEHDR* hdr) {
    if (!hdr || !hdr->lpData) return mm::MMSYSERR_INVALPARAM;
    const uint32_t f = load_flags(hdr);
    if (f & mm::WHDR_INQUEUE) return mm::WAVERR_STILLPLAYING;
    store_flags(hdr, f | mm::WHDR_PREPARED);
    return mm::MMSYSERR_NOERROR;
}

mm::MMRESULT WaveOutQueue::unprepare(mm::WAVEHDR* hdr) {
    if (!hdr) return mm::MMSYSERR_INVALPARAM;
    const uint32_t f = load_flags(hdr);
    if (f & mm::WHDR_INQUEUE) return mm::WAVERR_STILLPLAYING;
    store_flags(hdr, f & ~mm::WHDR_PREPARED);
    return mm::MMSYSERR_NOERROR;
}

mm::MMRESULT WaveOutQueue::enqueue_locked(mm::WAVEHDR* hdr) {
    if (!hdr || !hdr->lpData) return mm::MMSYSERR_INVALPARAM;
    const uint32_t f = load_flags(hdr);
    if (!(f & mm::WHDR_PREPARED)) return mm::WAVERR_UNPREPARED;
    if (f & mm::WHDR_INQUEUE) return mm::WAVERR_STILLPLAYING;
    // DONE is cleared and INQUEUE set in one store, so a header is never seen both queued and
    // done.
    store_flags(hdr, (f & ~mm::WHDR_DONE) | mm::WHDR_INQUEUE);
    // Only whole frames are played; a partial frame at the end is dropped.
    const uint32_t bytes = hdr->dwBufferLength - hdr->dwBufferLength % block_align_;
    entries_.push_back(Entry{hdr, bytes});
    return mm::MMSYSERR_NOERROR;
}

void WaveOutQueue::complete_front_locked() {
    mm::WAVEHDR* hdr = entries_.front().hdr;
    entries_.pop_front();
    // DONE is set before the notice enters the outbox, so the callback always finds it set.
    store_flags(hdr, (load_flags(hdr) & ~mm::WHDR_INQUEUE) | mm::WHDR_DONE);
    outbox_.push_back(Notice{mm::MM_WOM_DONE, hdr});
}

void WaveOutQueue::complete_all_locked() {
    while (!entries_.empty()) complete_front_locked();
}

void WaveOutQueue::deliver() {
    // delivery_ lets only one deliver() run at a time, so notices keep queue order across threads.
    // mutex_ is held only for each pop, so the callback runs with no queue lock and may call
    // write.
    std::lock_guard order(delivery_);
    for (;;) {
        Notice n;
        {
            std::lock_guard lock(mutex_);
            if (outbox_.empty()) return;
            n = outbox_.front();
            outbox_.pop_front();
        }
        // With no callback, notices are still taken out of the outbox and discarded.
        if (callback_) callback_(handle_, n.msg, instance_, n.hdr);
    }
}

// Used for MM_WOM_OPEN and MM_WOM_CLOSE, which carry no header. The notice is queued behind any
// pending done notices, so it is delivered after them.
void WaveOutQueue::notify(uint32_t msg) {
    {
        std::lock_guard lock(mutex_);
        outbox_.push_back(Notice{msg, nullptr});
    }
    deliver();
}

}  // namespace quelmo::platform
