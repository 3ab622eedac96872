#include "platform/waveout_alsa.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/waveout_queue.h"

namespace quelmo::platform {

namespace {

std::atomic<uint64_t> g_underruns{0};
std::atomic<uint64_t> g_silence{0};

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

mm::MMRESULT map_open_error(int err) {
    switch (-err) {
        case EBUSY:
        case EAGAIN:
            return mm::MMSYSERR_ALLOCATED;
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return mm::MMSYSERR_NODRIVER;
        case ENOMEM:
            return mm::MMSYSERR_NOMEM;
        default:
            return mm::MMSYSERR_ERROR;
    }
}

snd_pcm_format_t alsa_format(unsigned bits) {
    switch (bits) {
        case 8:
            return SND_PCM_FORMAT_U8;
        case 16:
            return SND_PCM_FORMAT_S16_LE;
        case 24:
            return SND_PCM_FORMAT_S24_3LE;
        default:
            return SND_PCM_FORMAT_S32_LE;
    }
}

struct PcmSetup {
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
};

// Sets the hardware and software parameters; WAVERR_BADFORMAT when the PCM
// cannot take the format exactly.
mm::MMRESULT configure(snd_pcm_t* pcm, const mm::WAVEFORMATEX& f, const AlsaOptions& o, PcmSetup* setup) {
    snd_pcm_hw_params_t* hw = nullptr;
    if (snd_pcm_hw_params_malloc(&hw) < 0) return mm::MMSYSERR_NOMEM;
    mm::MMRESULT r = mm::MMSYSERR_NOERROR;
    unsigned rate = f.nSamplesPerSec;
    unsigned period_us = o.period_us;
    unsigned buffer_us = o.buffer_us;
    int dir = 0;
    if (snd_pcm_hw_params_any(pcm, hw) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, alsa_format(f.wBitsPerSample)) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, f.nChannels) < 0 ||
        snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, &dir) < 0 || rate != f.nSamplesPerSec) {
        r = mm::WAVERR_BADFORMAT;
    } else {
        snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &buffer_us, &dir);
        snd_pcm_hw_params_set_period_time_near(pcm, hw, &period_us, &dir);
        if (snd_pcm_hw_params(pcm, hw) < 0) {
            r = mm::WAVERR_BADFORMAT;
        } else {
            snd_pcm_hw_params_get_period_size(hw, &setup->period, &dir);
            snd_pcm_hw_params_get_buffer_size(hw, &setup->buffer);
        }
    }
    snd_pcm_hw_params_free(hw);
    if (r) return r;
    if (setup->period == 0) setup->period = std::max<snd_pcm_uframes_t>(1, f.nSamplesPerSec / 100);
    if (setup->buffer < setup->period) setup->buffer = setup->period;

    snd_pcm_sw_params_t* sw = nullptr;
    if (snd_pcm_sw_params_malloc(&sw) < 0) return mm::MMSYSERR_NOMEM;
    if (snd_pcm_sw_params_current(pcm, sw) == 0) {
        // We start the stream ourselves once data is in, so a short sound plays too.
        snd_pcm_sw_params_set_start_threshold(pcm, sw, setup->buffer);
        snd_pcm_sw_params_set_avail_min(pcm, sw, setup->period);
        snd_pcm_sw_params(pcm, sw);
    }
    snd_pcm_sw_params_free(sw);
    return mm::MMSYSERR_NOERROR;
}

class AlsaBackend;

class AlsaDevice : public WaveOutDevice {
public:
    AlsaDevice(snd_pcm_t* pcm, const mm::WAVEFORMATEX& f, const PcmSetup& setup, WaveOutCallback cb,
               void* instance)
        : pcm_(pcm),
          setup_(setup),
          queue_(next_wave_out_handle(), cb, instance, f.nBlockAlign),
          align_(f.nBlockAlign),
          period_wait_(std::chrono::microseconds(
              std::max<uint64_t>(1000, uint64_t{setup.period} * 1000000 / f.nSamplesPerSec / 2))),
          silence_(size_t{setup.period} * f.nBlockAlign, f.wBitsPerSample == 8 ? 0x80 : 0) {
        writer_ = std::thread([this] { run(); });
    }

    ~AlsaDevice() override {
        stop_writer();
        if (pcm_) {
            snd_pcm_drop(pcm_);
            snd_pcm_close(pcm_);
        }
    }

    uint32_t handle() const override { return queue_.handle(); }
    mm::MMRESULT prepare(mm::WAVEHDR* hdr) override { return WaveOutQueue::prepare(hdr); }
    mm::MMRESULT unprepare(mm::WAVEHDR* hdr) override { return WaveOutQueue::unprepare(hdr); }

    mm::MMRESULT write(mm::WAVEHDR* hdr) override {
        mm::MMRESULT r;
        {
            std::lock_guard lock(queue_.mutex());
            r = closed_ ? mm::MMSYSERR_INVALHANDLE : queue_.enqueue_locked(hdr);
        }
        if (!r) wake_.notify_all();
        return r;
    }

    mm::MMRESULT pause() override {
        {
            std::lock_guard pcm(pcm_mutex_);
            snd_pcm_sframes_t delay = 0;
            const bool have_delay = snd_pcm_delay(pcm_, &delay) == 0;
            {
                std::lock_guard lock(queue_.mutex());
                if (paused_) return mm::MMSYSERR_NOERROR;
                if (have_delay) account_locked(delay);
                paused_ = true;
                rewind_locked();
            }
            snd_pcm_drop(pcm_);
            snd_pcm_prepare(pcm_);
        }
        queue_.deliver();
        return mm::MMSYSERR_NOERROR;
    }

    mm::MMRESULT restart() override {
        {
            std::lock_guard lock(queue_.mutex());
            paused_ = false;
        }
        wake_.notify_all();
        return mm::MMSYSERR_NOERROR;
    }

    mm::MMRESULT reset() override {
        {
            std::lock_guard pcm(pcm_mutex_);
            snd_pcm_drop(pcm_);
            snd_pcm_prepare(pcm_);
            std::lock_guard lock(queue_.mutex());
            queue_.complete_all_locked();
            chunks_.clear();
            written_ = accounted_ = 0;
            played_ = 0;
        }
        queue_.deliver();
        return mm::MMSYSERR_NOERROR;
    }

    mm::MMRESULT get_position(uint32_t* frames) override {
        if (!frames) return mm::MMSYSERR_INVALPARAM;
        std::lock_guard lock(queue_.mutex());
        *frames = static_cast<uint32_t>(played_);
        return mm::MMSYSERR_NOERROR;
    }

    mm::MMRESULT close() override {
        {
            std::lock_guard lock(queue_.mutex());
            if (!queue_.entries_locked().empty()) return mm::WAVERR_STILLPLAYING;
            closed_ = true;
        }
        stop_writer();
        queue_.deliver();
        {
            std::lock_guard pcm(pcm_mutex_);
            snd_pcm_drop(pcm_);
            snd_pcm_close(pcm_);
            pcm_ = nullptr;
        }
        queue_.notify(mm::MM_WOM_CLOSE);
        return mm::MMSYSERR_NOERROR;
    }

    void send_open_notice() { queue_.notify(mm::MM_WOM_OPEN); }

private:
    struct Chunk {
        snd_pcm_uframes_t frames;
        bool audio;
    };

    // Under the queue lock: the PCM reports `delay` frames not yet played.
    void account_locked(snd_pcm_sframes_t delay) {
        const uint64_t pending = written_ - accounted_;
        const uint64_t d = delay < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(delay), pending);
        advance_locked(pending - d);
    }

    // Under the queue lock: k more device frames have been played.
    void advance_locked(uint64_t k) {
        accounted_ += k;
        auto& entries = queue_.entries_locked();
        while (k > 0 && !chunks_.empty()) {
            Chunk& c = chunks_.front();
            const uint64_t m = std::min<uint64_t>(k, c.frames);
            c.frames -= m;
            k -= m;
            if (c.audio) {
                played_ += m;
                for (auto& e : entries) {
                    if (e.played < e.bytes) {
                        e.played += static_cast<uint32_t>(m * align_);
                        break;
                    }
                }
            }
            if (c.frames == 0) chunks_.pop_front();
            complete_played_locked();
        }
        complete_played_locked();
    }

    void complete_played_locked() {
        auto& entries = queue_.entries_locked();
        while (!entries.empty() && entries.front().played >= entries.front().bytes &&
               entries.front().sent >= entries.front().bytes)
            queue_.complete_front_locked();
    }

    // Under the queue lock, after a drop: what ALSA held is written again.
    void rewind_locked() {
        for (auto& e : queue_.entries_locked()) e.sent = e.played;
        chunks_.clear();
        written_ = accounted_ = 0;
    }

    // With the PCM lock: recover from an error of the stream.
    void recover(int err) {
        {
            std::lock_guard lock(queue_.mutex());
            // An underrun: everything written has played (or was lost).
            advance_locked(written_ - accounted_);
            chunks_.clear();
            written_ = accounted_ = 0;
        }
        ++g_underruns;
        if (err == -ESTRPIPE) {
            for (int i = 0; i < 10 && snd_pcm_resume(pcm_) == -EAGAIN; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        snd_pcm_prepare(pcm_);
    }

    void run() {
        std::unique_lock lock(queue_.mutex());
        while (!quit_) {
            if (paused_) {
                wake_.wait_for(lock, std::chrono::milliseconds(50));
                continue;
            }
            lock.unlock();
            bool wrote = pump();
            queue_.deliver();
            lock.lock();
            if (!wrote && !quit_) wake_.wait_for(lock, period_wait_);
        }
    }

    // One round: account what played, write what fits. True when it wrote
    // audio and more room may be left.
    bool pump() {
        std::lock_guard pcm(pcm_mutex_);
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        if (avail < 0) {
            recover(static_cast<int>(avail));
            avail = snd_pcm_avail_update(pcm_);
            if (avail < 0) return false;
        }
        snd_pcm_sframes_t delay = 0;
        const int derr = snd_pcm_delay(pcm_, &delay);

        const char* data = nullptr;
        snd_pcm_uframes_t frames = 0;
        bool queue_dry = true;
        uint64_t fill = 0;
        {
            std::lock_guard lock(queue_.mutex());
            if (paused_ || quit_) return false;
            if (derr == 0) account_locked(delay);
            for (auto& e : queue_.entries_locked()) {
                if (e.sent < e.bytes) {
                    data = e.hdr->lpData + e.sent;
                    frames = std::min<snd_pcm_uframes_t>((e.bytes - e.sent) / align_, avail);
                    queue_dry = false;
                    break;
                }
            }
            fill = written_ - accounted_;
        }

        if (frames > 0) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, frames);
            if (n == -EAGAIN) return false;
            if (n < 0) {
                recover(static_cast<int>(n));
                return false;
            }
            {
                std::lock_guard lock(queue_.mutex());
                for (auto& e : queue_.entries_locked()) {
                    if (e.sent < e.bytes) {
                        e.sent += static_cast<uint32_t>(n * align_);
                        break;
                    }
                }
                chunks_.push_back(Chunk{static_cast<snd_pcm_uframes_t>(n), true});
                written_ += n;
                complete_played_locked();  // a header of zero frames behind it
            }
            start_if_needed();
            return static_cast<snd_pcm_sframes_t>(n) < avail;
        }
        {
            std::lock_guard lock(queue_.mutex());
            complete_played_locked();
        }
        // Nothing to play: keep a running stream fed with silence so it never
        // underruns between buffers or after the last one.
        if (queue_dry && snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && fill < 2 * setup_.period &&
            avail >= static_cast<snd_pcm_sframes_t>(setup_.period)) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, silence_.data(), setup_.period);
            if (n > 0) {
                std::lock_guard lock(queue_.mutex());
                chunks_.push_back(Chunk{static_cast<snd_pcm_uframes_t>(n), false});
                written_ += n;
                g_silence += static_cast<uint64_t>(n);
            } else if (n < 0 && n != -EAGAIN) {
                recover(static_cast<int>(n));
            }
        }
        return false;
    }

    void start_if_needed() {
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm_);
    }

    void stop_writer() {
        {
            std::lock_guard lock(queue_.mutex());
            quit_ = true;
        }
        wake_.notify_all();
        if (writer_.joinable()) writer_.join();
    }

    snd_pcm_t* pcm_;  // guarded by pcm_mutex_
    const PcmSetup setup_;
    WaveOutQueue queue_;
    const uint32_t align_;
    const std::chrono::microseconds period_wait_;
    const std::vector<char> silence_;
    std::mutex pcm_mutex_;
    std::condition_variable wake_;  // with queue_.mutex()
    std::thread writer_;
    // Guarded by queue_.mutex():
    bool paused_ = false;
    bool closed_ = false;
    bool quit_ = false;
    uint64_t played_ = 0;    // audio frames played since open or reset
    uint64_t written_ = 0;   // device frames written since the last prepare
    uint64_t accounted_ = 0; // device frames known played since the last prepare
    std::deque<Chunk> chunks_;
};

class AlsaBackend : public WaveOutBackend {
public:
    explicit AlsaBackend(AlsaOptions options) : options_(std::move(options)) {
        snd_lib_error_set_handler(quiet_alsa);
        if (!options_.config_text.empty()) {
            snd_input_t* in = nullptr;
            if (snd_config_top(&config_) == 0 &&
                snd_input_buffer_open(&in, options_.config_text.data(),
                                      static_cast<ssize_t>(options_.config_text.size())) == 0) {
                if (snd_config_load(config_, in) < 0) {
                    snd_config_delete(config_);
                    config_ = nullptr;
                }
                snd_input_close(in);
            }
        }
    }

    ~AlsaBackend() override {
        if (config_) snd_config_delete(config_);
    }

    uint32_t device_count() override {
        std::call_once(counted_, [this] {
            snd_pcm_t* pcm = nullptr;
            const int err = open_pcm(&pcm);
            if (err == 0) snd_pcm_close(pcm);
            // A busy device is still a device.
            count_ = (err == 0 || err == -EBUSY || err == -EAGAIN) ? 1 : 0;
        });
        return count_;
    }

    mm::MMRESULT get_caps(int32_t id, WaveOutCaps* caps) override {
        if (id < -1 || id >= static_cast<int32_t>(device_count())) return mm::MMSYSERR_BADDEVICEID;
        if (caps) {
            caps->product_name = ("ALSA " + options_.pcm_name).substr(0, 31);
            caps->driver_version = (SND_LIB_MAJOR << 8) | SND_LIB_MINOR;
            caps->channels = 2;
        }
        return mm::MMSYSERR_NOERROR;
    }

    mm::MMRESULT open(int32_t id, const mm::WAVEFORMATEX* format, uint32_t flags, WaveOutCallback cb,
                      void* instance, std::unique_ptr<WaveOutDevice>* device) override {
        if (id < -1 || id >= static_cast<int32_t>(device_count())) return mm::MMSYSERR_BADDEVICEID;
        if (mm::MMRESULT r = check_wave_format(format)) return r;
        const bool query = flags & kWaveOpenQuery;
        if (!query && !device) return mm::MMSYSERR_INVALPARAM;
        snd_pcm_t* pcm = nullptr;
        if (int err = open_pcm(&pcm); err < 0) return map_open_error(err);
        PcmSetup setup;
        if (mm::MMRESULT r = configure(pcm, *format, options_, &setup)) {
            snd_pcm_close(pcm);
            return r;
        }
        if (query) {
            snd_pcm_close(pcm);
            return mm::MMSYSERR_NOERROR;
        }
        auto dev = std::make_unique<AlsaDevice>(pcm, *format, setup, cb, instance);
        dev->send_open_notice();
        *device = std::move(dev);
        return mm::MMSYSERR_NOERROR;
    }

private:
    int open_pcm(snd_pcm_t** pcm) {
        if (config_)
            return snd_pcm_open_lconf(pcm, options_.pcm_name.c_str(), SND_PCM_STREAM_PLAYBACK,
                                      SND_PCM_NONBLOCK, config_);
        if (!options_.config_text.empty()) return -EINVAL;  // the configuration did not load
        return snd_pcm_open(pcm, options_.pcm_name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    }

    const AlsaOptions options_;
    snd_config_t* config_ = nullptr;
    std::once_flag counted_;
    uint32_t count_ = 0;
};

}  // namespace

std::shared_ptr<WaveOutBackend> make_alsa_backend(AlsaOptions options) {
    return std::make_shared<AlsaBackend>(std::move(options));
}

AlsaCounters alsa_counters() { return AlsaCounters{g_underruns.load(), g_silence.load()}; }

}  // namespace quelmo::platform
