#include "platform/waveout_alsa.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/waveout_queue.h"

namespace quelmo::platform {

namespace {

std::atomic<uint64_t> g_underruns{0};
std::atomic<uint64_t> g_silence{0};
std::atomic<uint64_t> g_wakeups{0};
std::atomic<uint64_t> g_drain_timeouts{0};
std::atomic<uint64_t> g_silence_between{0};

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
    snd_pcm_uframes_t wake_room = 0;  // the room the writer waits for while the PCM is full
    bool can_pause = false;
};

// Sets the hardware and software parameters; WAVERR_BADFORMAT when the PCM
// cannot take the format exactly, MMSYSERR_NODRIVER when its device is gone.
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
        if (const int err = snd_pcm_hw_params(pcm, hw); err < 0) {
            // A device that went away as it was set up refused no format.
            r = err == -ENODEV || snd_pcm_state(pcm) == SND_PCM_STATE_DISCONNECTED ? mm::MMSYSERR_NODRIVER
                                                                                   : mm::WAVERR_BADFORMAT;
        } else {
            snd_pcm_hw_params_get_period_size(hw, &setup->period, &dir);
            snd_pcm_hw_params_get_buffer_size(hw, &setup->buffer);
            setup->can_pause = snd_pcm_hw_params_can_pause(hw) == 1;
        }
    }
    snd_pcm_hw_params_free(hw);
    if (r) return r;
    if (setup->period == 0) setup->period = std::max<snd_pcm_uframes_t>(1, f.nSamplesPerSec / 100);
    if (setup->buffer < setup->period) setup->buffer = setup->period;

    snd_pcm_sw_params_t* sw = nullptr;
    if (snd_pcm_sw_params_malloc(&sw) < 0) return mm::MMSYSERR_NOMEM;
    if (snd_pcm_sw_params_current(pcm, sw) == 0) {
        // We start the stream ourselves once data is in, so a short sound
        // plays too; ALSA never does. A start that ALSA makes inside a write
        // and that fails comes back as the write's failure, with the frames
        // in the PCM all the same: recovered as a write, they were lost.
        snd_pcm_uframes_t boundary = setup->buffer;
        snd_pcm_sw_params_get_boundary(sw, &boundary);
        snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary);
        // The device holds far more than the sound server needs to stay fed,
        // so the writer waits until several periods are free and fills them
        // in one go instead of waking for every period.
        setup->wake_room = std::max(setup->period, std::min(4 * setup->period, setup->buffer / 4));
        if (snd_pcm_sw_params_set_avail_min(pcm, sw, setup->wake_room) < 0) {
            setup->wake_room = setup->period;
            snd_pcm_sw_params_set_avail_min(pcm, sw, setup->period);
        }
        if (snd_pcm_sw_params(pcm, sw) < 0) setup->wake_room = setup->period;
    }
    snd_pcm_sw_params_free(sw);
    return mm::MMSYSERR_NOERROR;
}

// The format a PCM was configured for.
struct PcmFormat {
    uint16_t tag, channels, block_align, bits;
    uint32_t rate, bytes_per_second;
    bool operator==(const PcmFormat&) const = default;
};
PcmFormat format_of(const mm::WAVEFORMATEX& f) {
    return {f.wFormatTag, f.nChannels, f.nBlockAlign, f.wBitsPerSample, f.nSamplesPerSec, f.nAvgBytesPerSec};
}

// Whether the PCM plays into a sound card of this machine itself (hw, plughw,
// dmix and the like report the card; a sound server's plugin reports none).
bool plays_into_a_card(snd_pcm_t* pcm) {
    snd_pcm_info_t* info = nullptr;
    if (snd_pcm_info_malloc(&info) < 0) return false;
    const bool card = snd_pcm_info(pcm, info) == 0 && snd_pcm_info_get_card(info) >= 0;
    snd_pcm_info_free(info);
    return card;
}

// A configured PCM kept open for a moment after its device closed, for the
// next open of the same format. Opening a PCM on a sound server makes a
// connection and a stream, which the session manager must link to the sink
// before a frame is heard: on a busy machine that held the next cart's
// sound back by over 0.2 s, and cost the first quantum or two of a stream
// linked late. The player closes and opens the device for every cart, and
// asks about the format just before the first open. One PCM at most, closed
// when its time is up, when another is opened, and with the backend. A PCM
// that plays into a card directly is never kept: nothing is gained there,
// and a card that takes one stream at a time would be busy for every other
// program meanwhile.
class PcmPark {
  public:
    explicit PcmPark(std::chrono::milliseconds linger) : linger_(linger) {
        closer_ = std::thread([this] { run(); });
    }
    ~PcmPark() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        closer_.join();
        if (pcm_) snd_pcm_close(pcm_);
    }
    PcmPark(const PcmPark&) = delete;
    PcmPark& operator=(const PcmPark&) = delete;

    // Takes a PCM whose stream was dropped (or closes it, where it plays
    // into a card); one already parked is closed.
    void park(snd_pcm_t* pcm, const PcmFormat& format, const PcmSetup& setup) {
        if (plays_into_a_card(pcm)) {
            snd_pcm_close(pcm);
            return;
        }
        snd_pcm_t* old = nullptr;
        {
            std::lock_guard lock(mutex_);
            old = std::exchange(pcm_, pcm);
            format_ = format;
            setup_ = setup;
            until_ = std::chrono::steady_clock::now() + linger_;
            if (old) ++closing_;
        }
        changed_.notify_all();
        if (old) closed(old);
    }
    // The parked PCM when it has this format; otherwise any parked one is
    // closed (a device may take one stream at a time) and null returned. That
    // close is the closing thread's, not the caller's (the user-interface
    // thread): on a sound server a close took up to 0.3 s. It counts as under
    // way from here, so an open that finds a device of one stream busy waits
    // for it (closed_since()).
    snd_pcm_t* take(const PcmFormat& format, PcmSetup* setup) {
        {
            std::lock_guard lock(mutex_);
            snd_pcm_t* pcm = std::exchange(pcm_, nullptr);
            if (!pcm) return nullptr;
            if (format_ == format) {
                *setup = setup_;
                return pcm;
            }
            to_close_.push_back(pcm);
            ++closing_;
        }
        changed_.notify_all();
        return nullptr;
    }
    // Closes ended so far; see closed_since().
    uint64_t closes_ended() {
        std::lock_guard lock(mutex_);
        return ended_;
    }
    // For an open that found the device busy: waits for the closes under
    // way, and tells whether one was, or one ended since `mark`; the device
    // may be free then. An open waits only there: on a sound server the
    // kept stream's close took up to 0.3 s on the user-interface thread,
    // and a device busy with it takes one stream at a time (a card, a
    // Bluetooth PCM) and is let go within the close.
    bool closed_since(uint64_t mark) {
        std::unique_lock lock(mutex_);
        if (closing_ == 0) return ended_ != mark;
        // A close takes milliseconds; the bound only keeps a device that
        // hangs in it from hanging the open too.
        changed_.wait_for(lock, kCloseWait, [this] { return closing_ == 0; });
        return true;
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!to_close_.empty()) {
                snd_pcm_t* pcm = to_close_.back();
                to_close_.pop_back();
                lock.unlock();
                closed(pcm);
                lock.lock();
                continue;
            }
            if (quit_) return;
            if (!pcm_) {
                changed_.wait(lock);
            } else if (std::chrono::steady_clock::now() < until_) {
                changed_.wait_until(lock, until_);
            } else {
                // Closed outside the lock, but counted: a take() meanwhile
                // waits for the device to be let go.
                snd_pcm_t* pcm = std::exchange(pcm_, nullptr);
                ++closing_;
                lock.unlock();
                closed(pcm);
                lock.lock();
            }
        }
    }
    // Closes a PCM counted in closing_.
    void closed(snd_pcm_t* pcm) {
        snd_pcm_close(pcm);
        {
            std::lock_guard lock(mutex_);
            --closing_;
            ++ended_;
        }
        changed_.notify_all();
    }

    static constexpr auto kCloseWait = std::chrono::seconds(2);

    const std::chrono::milliseconds linger_;
    std::mutex mutex_;
    std::condition_variable changed_;
    snd_pcm_t* pcm_ = nullptr;  // guarded by mutex_, as are the fields below
    PcmFormat format_{};
    PcmSetup setup_;
    std::chrono::steady_clock::time_point until_;
    std::vector<snd_pcm_t*> to_close_;  // taken out of the park, for the closing thread
    int closing_ = 0;                   // PCMs being closed outside the lock, or to be
    uint64_t ended_ = 0;                // of those, closes ended
    bool quit_ = false;
    std::thread closer_;
};

class AlsaDevice : public WaveOutDevice {
  public:
    AlsaDevice(snd_pcm_t* pcm, const mm::WAVEFORMATEX& f, const PcmSetup& setup, WaveOutCallback cb,
               void* instance, int wake_fd, std::shared_ptr<PcmPark> park)
        : pcm_(pcm),
          setup_(setup),
          format_(format_of(f)),
          park_(std::move(park)),
          queue_(next_wave_out_handle(), cb, instance, f.nBlockAlign),
          align_(f.nBlockAlign),
          period_ms_(std::max<int>(1, static_cast<int>(uint64_t{setup.period} * 1000 / f.nSamplesPerSec))),
          room_ms_(std::max<int>(1, static_cast<int>(uint64_t{setup.wake_room} * 1000 / f.nSamplesPerSec))),
          rate_(std::max<uint32_t>(1, f.nSamplesPerSec)),
          silence_(size_t{setup.period} * f.nBlockAlign, f.wBitsPerSample == 8 ? 0x80 : 0),
          wake_fd_(wake_fd) {
        writer_ = std::thread([this] { run(); });
    }

    ~AlsaDevice() override {
        stop_writer();
        if (pcm_) {
            snd_pcm_drop(pcm_);
            snd_pcm_close(pcm_);
        }
        ::close(wake_fd_);
    }

    uint32_t handle() const override { return queue_.handle(); }
    mm::MMRESULT prepare(mm::WAVEHDR* hdr) override { return WaveOutQueue::prepare(hdr); }
    mm::MMRESULT unprepare(mm::WAVEHDR* hdr) override { return WaveOutQueue::unprepare(hdr); }

    mm::MMRESULT write(mm::WAVEHDR* hdr) override {
        mm::MMRESULT r;
        {
            std::lock_guard lock(queue_.mutex());
            r = closed_ ? mm::MMSYSERR_INVALHANDLE
                : gone_ ? mm::MMSYSERR_NODRIVER
                        : queue_.enqueue_locked(hdr);
            if (!r) draining_ = source_dry_ = false;  // the stream goes on: no end to wait for
            // A writer waiting for room in a full PCM finds the new buffer
            // when the room comes; waking it now would only cost a round.
            if (!r && waiting_for_room_) return r;
        }
        if (!r) wake();
        return r;
    }

    mm::MMRESULT pause() override {
        {
            std::lock_guard pcm(pcm_mutex_);
            if (!pcm_) return mm::MMSYSERR_INVALHANDLE;
            {
                std::lock_guard lock(queue_.mutex());
                if (paused_) return mm::MMSYSERR_NOERROR;
                paused_ = true;
                ++cuts_;
            }
            // A running stream that holds enough to play through a brief hold
            // is left running for a moment: the player holds the output for a
            // reader's seek (Fwd, Rew) and restarts it within milliseconds, and
            // a sound server that saw the stream stop for that would take one
            // or two of its quanta to start it again, a gap in mid-cart. The
            // writer holds it for real once the moment has passed; till then
            // nothing is written, and no buffer comes back.
            if (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING && holds_past_a_brief_hold()) {
                account_now();  // the position at the press, as the report has it
                std::lock_guard lock(queue_.mutex());
                hold_at_ = std::chrono::steady_clock::now() + kBriefHold;
                hold_back_done_ = true;
            } else {
                hold_stream();
            }
        }
        wake();  // the writer keeps the time of the hold
        queue_.deliver();
        return mm::MMSYSERR_NOERROR;
    }

    mm::MMRESULT restart() override {
        {
            std::lock_guard pcm(pcm_mutex_);
            if (!pcm_) return mm::MMSYSERR_INVALHANDLE;
            bool resumed_held = false;
            if (hw_paused_) {
                hw_paused_ = false;
                resumed_held = snd_pcm_pause(pcm_, 0) >= 0;
                if (!resumed_held) drop_and_rewind();
            }
            std::lock_guard lock(queue_.mutex());
            // A stream held by the device played nothing while it stood: the
            // time of its start moves on by the hold, both for what it can
            // have played and for how long a late server is waited on.
            if (resumed_held && started_at_ && held_at_)
                *started_at_ += std::chrono::steady_clock::now() - *held_at_;
            held_at_.reset();
            paused_ = false;
            hold_at_.reset();  // a brief hold: the stream never stopped
            hold_back_done_ = false;
            // A stream paused while it waited to start waits for its two
            // periods afresh, not for what is left of the time before.
            start_waits_since_.reset();
            // A failure before the pause is no part of one after it: a
            // machine that slept while paused fails the first write.
            failing_since_.reset();
            // Its report must move again, and rest afresh, before silence is
            // fed behind it or what it took counted played out. The rest of
            // the account goes on: a stream that a server starts late is
            // still waited on from its start.
            report_moved_ = false;
            stalled_since_.reset();
        }
        wake();
        return mm::MMSYSERR_NOERROR;
    }

    mm::MMRESULT reset() override {
        {
            std::lock_guard pcm(pcm_mutex_);
            if (!pcm_) return mm::MMSYSERR_INVALHANDLE;
            snd_pcm_drop(pcm_);
            snd_pcm_prepare(pcm_);
            hw_paused_ = false;
            failing_since_.reset();
            starts_failed_ = 0;
            std::lock_guard lock(queue_.mutex());
            hold_at_.reset();  // nothing left to hold
            hold_back_done_ = false;
            queue_.complete_all_locked();
            ++cuts_;
            chunks_.clear();
            taken_chunks_.clear();
            written_ = accounted_ = taken_ = 0;
            report_moved_ = false;
            started_at_.reset();
            gone_unplayed_ = 0;
            played_ = 0;
            waiting_for_room_ = false;  // the PCM is empty now: the next buffer wakes the writer
            source_dry_ = false;
            stalled_since_.reset();
            start_waits_since_.reset();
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
            if (closed_) return mm::MMSYSERR_INVALHANDLE;
            if (!queue_.entries_locked().empty()) return mm::WAVERR_STILLPLAYING;
            closed_ = true;
            ++cuts_;
        }
        stop_writer();
        queue_.deliver();
        {
            std::lock_guard pcm(pcm_mutex_);
            snd_pcm_drop(pcm_);
            bool healthy = false;
            {
                std::lock_guard lock(queue_.mutex());
                healthy = !gone_;
            }
            // The stream stays with the server for the next cart, unless the
            // device has failed.
            if (healthy && snd_pcm_state(pcm_) == SND_PCM_STATE_SETUP)
                park_->park(pcm_, format_, setup_);
            else
                snd_pcm_close(pcm_);
            pcm_ = nullptr;
        }
        queue_.notify(mm::MM_WOM_CLOSE);
        return mm::MMSYSERR_NOERROR;
    }

    mm::MMRESULT drain() override {
        // Waits until the writer's own count has reached every frame
        // written so far, the silence behind the last buffer too: a report
        // that runs a little ahead of what was heard then still lets the last
        // audio frame out. The writer goes on meanwhile, feeding silence as
        // it would anywhere, so that a server that holds back the stream's
        // tail until more comes plays it, and its report keeps moving. The
        // wait never touches the PCM, so close() may end it at any time.
        uint64_t cuts = 0, restarts = 0;
        std::chrono::steady_clock::time_point limit;
        {
            std::lock_guard lock(queue_.mutex());
            if (closed_) return mm::MMSYSERR_INVALHANDLE;
            if (gone_) return mm::MMSYSERR_NODRIVER;  // what it held was never heard
            if (paused_ || !queue_.entries_locked().empty()) return mm::MMSYSERR_NOERROR;
            const uint64_t outstanding = written_ - accounted_;
            if (outstanding == 0) return mm::MMSYSERR_NOERROR;
            draining_ = true;
            drain_mark_ = written_;
            cuts = cuts_;
            restarts = restarts_;
            // Bounded by our own count of what was written, never by the
            // server's report, which can be anything; later than the writer
            // counts a stream whose report stood still as played out.
            limit = std::chrono::steady_clock::now() + played_out_after(outstanding) + kDrainMargin;
        }
        wake();
        for (;;) {
            {
                std::lock_guard lock(queue_.mutex());
                // A write, reset, pause or close ends the wait.
                if (!draining_ || cuts_ != cuts || closed_) break;
                // Played out, or started afresh (which counted it played or lost).
                if (accounted_ >= drain_mark_ || restarts_ != restarts) break;
            }
            if (std::chrono::steady_clock::now() >= limit) {
                ++g_drain_timeouts;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard lock(queue_.mutex());
        if (cuts_ == cuts) draining_ = false;
        return mm::MMSYSERR_NOERROR;
    }

    void no_more() override {
        {
            std::lock_guard lock(queue_.mutex());
            if (closed_) return;
            source_dry_ = true;
        }
        wake();
    }

    void send_open_notice() { queue_.notify(mm::MM_WOM_OPEN); }

  private:
    struct Chunk {
        snd_pcm_uframes_t frames;
        bool audio;
    };

    // What the writer waits for after a round.
    enum class Wait {
        Room,    // audio is waiting for room in the PCM: its poll descriptors
        Period,  // the stream runs without audio to write: one period
        Idle,    // nothing queued, nothing running: a new buffer or a stop
    };

    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }

    // With the PCM lock: frames the PCM has not played yet. The stream's own
    // delay may lag behind (sound servers estimate it, and some report 0 after
    // the stream was held), but what still sits in the PCM's buffer is certain.
    snd_pcm_sframes_t pending_in_pcm(snd_pcm_sframes_t avail) {
        snd_pcm_sframes_t delay = 0;
        if (snd_pcm_delay(pcm_, &delay) < 0) delay = 0;
        return std::max(delay, static_cast<snd_pcm_sframes_t>(ring_held(avail)));
    }

    // With the PCM lock: stops the stream where it stands. Where the device
    // can hold its stream, what it holds is kept and plays on at the restart;
    // elsewhere it is dropped and written again from the first frame the
    // device did not take, as the stall restart does.
    void hold_stream() {
        const snd_pcm_state_t st = snd_pcm_state(pcm_);
        if (st == SND_PCM_STATE_RUNNING) {
            if (setup_.can_pause && snd_pcm_pause(pcm_, 1) == 0) {
                hw_paused_ = true;
                {
                    std::lock_guard lock(queue_.mutex());
                    held_at_ = std::chrono::steady_clock::now();
                }
                // Counted once the stream stands: a sound server's report
                // while it runs is an estimate that can lag far behind
                // what it played on a busy machine, but once the stream
                // is held it reports what it still holds.
                account_now();
            } else {
                account_heard_now();
                drop_and_rewind();
            }
        } else if (st != SND_PCM_STATE_PREPARED) {
            // Run dry, suspended or failed.
            account_heard_now();
            drop_and_rewind();
        }
    }

    // With the PCM lock: the PCM's buffer holds enough to play through a
    // brief hold and well beyond, so the stream cannot run dry in it.
    bool holds_past_a_brief_hold() {
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        if (avail < 0) return false;
        const uint64_t hold_frames = uint64_t{rate_} * kBriefHold.count() / 1000;
        return ring_held(avail) >= hold_frames + 2 * setup_.period;
    }

    // The writer, once a brief hold has lasted its moment: the pause is a
    // real one, and the stream is held now.
    void end_brief_hold() {
        {
            std::lock_guard pcm(pcm_mutex_);
            {
                std::lock_guard lock(queue_.mutex());
                if (!paused_ || !hold_at_) return;  // restarted or reset meanwhile
                hold_at_.reset();
            }
            hold_stream();
        }
        queue_.deliver();
    }

    // With the PCM lock: bring the played count up to date. A stream that ran
    // dry has played everything written to it (a pause can find it so, and
    // what it counted as played must not be written again).
    void account_now() {
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        if (avail < 0 && snd_pcm_state(pcm_) != SND_PCM_STATE_XRUN) return;
        const snd_pcm_sframes_t pending = avail < 0 ? 0 : pending_in_pcm(avail);
        std::lock_guard lock(queue_.mutex());
        account_locked(pending);
        if (avail >= 0) account_taken_locked(ring_held(avail));
    }

    // With the PCM lock, before the stream is dropped: counts as played
    // everything that may have been heard, so that none of it is written
    // again (a gap is risked rather than a repeat); see heard_at_most_locked().
    // Where the time alone bounds it and it is short of everything written
    // (a device that ran dry sooner than it could play what it held: it
    // failed), what lies beyond what it was seen to take is passed over
    // uncounted.
    void account_heard_now() {
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        std::lock_guard lock(queue_.mutex());
        const uint64_t heard = heard_at_most_locked(avail);
        const bool all = heard >= written_;
        const uint64_t seen = avail >= 0 || all ? heard : std::max(accounted_, taken_);
        if (seen > accounted_) advance_locked(seen - accounted_);
        if (heard > accounted_) advance_locked(heard - accounted_, false);
    }

    // Under the queue lock: the most of what was written that the device
    // may have played by now. Where its pointer answers (`avail` >= 0), what
    // is still in the PCM's buffer was not: everything else may have been.
    // Where it does not (the stream ran dry, or was suspended), its status
    // tells only where the pointer was when last read (ALSA's pulse plugin),
    // and the device may have played on since: then all it can have played
    // is what its rate allows in the time since its start (read after the
    // call that found it so: the process may stand still inside it while the
    // device plays).
    uint64_t heard_at_most_locked(snd_pcm_sframes_t avail) const {
        if (avail >= 0) return written_ - std::min(written_, ring_held(avail));
        if (!started_at_) return accounted_;  // never started: nothing heard
        const auto ran = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - *started_at_);
        const uint64_t could = static_cast<uint64_t>(std::max<int64_t>(0, ran.count())) * rate_ / 1000000;
        return std::max({accounted_, taken_, std::min(written_, could)});
    }

    // What the PCM's buffer still holds, by its room.
    uint64_t ring_held(snd_pcm_sframes_t avail) const {
        return static_cast<uint64_t>(std::max<snd_pcm_sframes_t>(
            0, static_cast<snd_pcm_sframes_t>(setup_.buffer) - std::max<snd_pcm_sframes_t>(avail, 0)));
    }

    // Under the queue lock: every queued frame has been written to the PCM.
    bool all_sent_locked() {
        for (const auto& e : queue_.entries_locked())
            if (e.sent < e.bytes) return false;
        return true;
    }

    // How long `frames` take to play, and the time after which a stream that
    // held them has played them out for sure: a server late by a few
    // periods of its own, or one whose report rests, has done so by then.
    std::chrono::milliseconds play_time(uint64_t frames) const {
        return std::chrono::milliseconds(static_cast<int64_t>(frames * 1000 / rate_));
    }
    std::chrono::milliseconds played_out_after(uint64_t frames) const {
        return std::max<std::chrono::milliseconds>(play_time(frames), kFeedWhenStill) + kDrainMargin;
    }

    // With the PCM lock: what ALSA holds is dropped and written again.
    // Returns the prepare's result. `waited`: the stream waited to start
    // before (a start that failed), and starts as soon as it holds audio again.
    int drop_and_rewind(bool waited = false) {
        snd_pcm_drop(pcm_);
        const int prepared = snd_pcm_prepare(pcm_);
        std::lock_guard lock(queue_.mutex());
        // What headers already reported done still held is lost: a device that
        // cannot pause loses the few milliseconds it had taken.
        for (auto& e : queue_.entries_locked()) e.sent = e.taken = e.played;
        gone_unplayed_ = 0;
        chunks_.clear();
        taken_chunks_.clear();
        written_ = accounted_ = taken_ = 0;
        report_moved_ = false;
        started_at_.reset();
        waiting_for_room_ = false;
        stalled_since_.reset();
        if (!waited) start_waits_since_.reset();
        ++restarts_;
        return prepared;
    }

    // Under the queue lock: the PCM reports `delay` frames not yet played.
    void account_locked(snd_pcm_sframes_t delay) {
        const uint64_t pending = written_ - accounted_;
        const uint64_t d = delay < 0 ? 0 : std::min<uint64_t>(static_cast<uint64_t>(delay), pending);
        advance_locked(pending - d);
    }

    // Under the queue lock: spreads `bytes` over the headers in their order,
    // each up to its length, in the count `field`.
    template <typename Entries>
    static void credit(Entries& entries, uint64_t bytes, uint32_t WaveOutQueue::Entry::*field) {
        for (auto& e : entries) {
            if (bytes == 0) break;
            if (e.*field < e.bytes) {
                const uint64_t step = std::min<uint64_t>(bytes, e.bytes - e.*field);
                e.*field += static_cast<uint32_t>(step);
                bytes -= step;
            }
        }
    }

    // Under the queue lock: k more device frames have been played, or
    // (`counted` false) are passed over: never written again, and not
    // counted in the position.
    void advance_locked(uint64_t k, bool counted = true) {
        accounted_ += k;
        auto& entries = queue_.entries_locked();
        while (k > 0 && !chunks_.empty()) {
            Chunk& c = chunks_.front();
            const uint64_t m = std::min<uint64_t>(k, c.frames);
            c.frames -= m;
            k -= m;
            if (c.audio) {
                if (counted) played_ += m;
                const uint64_t left = m * align_;
                // Headers already reported done come first.
                const uint64_t gone = std::min(left, gone_unplayed_);
                gone_unplayed_ -= gone;
                credit(entries, left - gone, &WaveOutQueue::Entry::played);
            }
            if (c.frames == 0) chunks_.pop_front();
        }
        // What has played was taken.
        if (taken_ < accounted_) advance_taken_locked(accounted_ - taken_);
        complete_done_locked();
    }

    // Under the queue lock: the device has taken k more frames out of the
    // PCM's buffer.
    void advance_taken_locked(uint64_t k) {
        taken_ += k;
        auto& entries = queue_.entries_locked();
        while (k > 0 && !taken_chunks_.empty()) {
            Chunk& c = taken_chunks_.front();
            const uint64_t m = std::min<uint64_t>(k, c.frames);
            c.frames -= m;
            k -= m;
            if (c.audio) credit(entries, m * align_, &WaveOutQueue::Entry::taken);
            if (c.frames == 0) taken_chunks_.pop_front();
        }
        complete_done_locked();
    }

    // Under the queue lock: the PCM's buffer holds `held` frames; the rest of
    // what was written has been taken by the device.
    void account_taken_locked(uint64_t held) {
        const uint64_t taken = written_ - std::min(held, written_);
        if (taken > taken_) advance_taken_locked(taken - taken_);
    }

    // A header is done once the device has taken its last frame: a sound
    // server holds it then, and plays it within its own latency, while the
    // next buffers are loaded. Waiting until it has been heard would leave
    // the server that latency short of audio (pipewire-pulse, whose latency
    // is most of what a player's ten buffers hold, then runs dry).
    void complete_done_locked() {
        // None from a brief hold's end: the player moves its reader while
        // the output is paused (Fwd, Rew), and a buffer back then would have
        // it read meanwhile. They come back after the restart.
        if (hold_back_done_) return;
        auto& entries = queue_.entries_locked();
        while (!entries.empty() && entries.front().taken >= entries.front().bytes &&
               entries.front().sent >= entries.front().bytes) {
            gone_unplayed_ += entries.front().bytes - std::min(entries.front().played, entries.front().bytes);
            queue_.complete_front_locked();
        }
    }

    // With the PCM lock, on the writer thread: recovers from `err` (an
    // underrun, a suspend, a failed call), which counts as a failure (a busy
    // machine's ends with the next round that does all it was asked). What
    // may have been heard counts as played and is never written again; the
    // rest is written again into the stream prepared afresh.
    Wait recover(int err) {
        account_heard_now();
        ++g_underruns;
        if (err == -ESTRPIPE) {
            for (int i = 0; i < 10 && snd_pcm_resume(pcm_) == -EAGAIN; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (const int prepared = drop_and_rewind(); prepared < 0) return failed(prepared);
        return failed(err);
    }

    // With the PCM lock, on the writer thread: a call failed with `err`. A
    // device that says it is gone (ENODEV, or its state: a card unplugged),
    // or whose calls keep failing for kGoneAfter with no round between them
    // in which it did all it was asked (see pump()), is taken for gone: its
    // buffers come back and the next write fails, so the player stops with
    // an error instead of showing a play that nobody hears. An unplugged card
    // still answers how much room it has; only its writes, prepare and start
    // fail.
    Wait failed(int err) {
        round_failed_ = true;
        const auto now = std::chrono::steady_clock::now();
        if (!failing_since_) failing_since_ = now;
        if (err != -ENODEV && now - *failing_since_ < kGoneAfter) return Wait::Period;
        return give_up();
    }
    // With the PCM lock, on the writer thread: the device is taken for gone.
    Wait give_up() {
        round_failed_ = true;
        std::lock_guard lock(queue_.mutex());
        gone_ = true;
        queue_.complete_all_locked();
        return Wait::Idle;
    }

    // With the PCM lock, on the writer thread: a start failed. The first is
    // tried again as it stands, and what the PCM holds stays there; from the
    // second in a row the stream is dropped and prepared again, and what it
    // held written again (a device may make its stream anew only at a
    // prepare: ALSA's pulse plugin does). Nothing it took is lost: a stream
    // that never started has played nothing.
    Wait start_failed(int err) {
        if (++starts_failed_ >= 2 && err != -ENODEV && snd_pcm_state(pcm_) != SND_PCM_STATE_DISCONNECTED) {
            if (const int prepared = drop_and_rewind(true); prepared < 0) return failed(prepared);
        }
        return failed(err);
    }

    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            Wait w = Wait::Idle;
            std::optional<std::chrono::steady_clock::time_point> hold_at;
            {
                std::lock_guard lock(queue_.mutex());
                if (quit_) return;
                if (!paused_ && !gone_) w = Wait::Period;
                hold_at = paused_ ? hold_at_ : std::nullopt;
            }
            if (hold_at && std::chrono::steady_clock::now() >= *hold_at) {
                end_brief_hold();
                hold_at.reset();
            }
            if (w != Wait::Idle) w = pump();
            {
                std::lock_guard lock(queue_.mutex());
                waiting_for_room_ = w == Wait::Room && !paused_ && !quit_;
            }
            queue_.deliver();
            ++g_wakeups;
            wait(w, fds, hold_at);
        }
    }

    // Sleeps until the PCM has room (Room), one period has passed (Period) or
    // a new buffer, a restart or the end is signalled; never longer than a
    // few periods, so a PCM whose descriptors stay quiet is still served.
    void wait(Wait w, std::vector<pollfd>& fds,
              std::optional<std::chrono::steady_clock::time_point> hold_at = std::nullopt) {
        fds.resize(1);
        fds[0] = pollfd{wake_fd_, POLLIN, 0};
        int timeout = period_ms_;
        if (w == Wait::Room && room_short_ > 0) {
            // The stream plays at its rate: the room comes in about this long,
            // while the PCM's descriptors would wake the writer for every period.
            timeout = std::max<int>(1, static_cast<int>((uint64_t{room_short_} * 1000 + rate_ - 1) / rate_));
        } else if (w == Wait::Room) {
            std::lock_guard pcm(pcm_mutex_);
            const int n = snd_pcm_poll_descriptors_count(pcm_);
            if (n > 0) {
                fds.resize(1 + static_cast<size_t>(n));
                if (snd_pcm_poll_descriptors(pcm_, fds.data() + 1, static_cast<unsigned>(n)) != n)
                    fds.resize(1);
            }
            timeout = room_ms_ + 4 * period_ms_;
        } else if (w == Wait::Idle) {
            timeout = 200;
        }
        if (hold_at) {
            // A brief hold becomes a real one on time, to the millisecond.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*hold_at - std::chrono::steady_clock::now());
            timeout = std::clamp<int>(static_cast<int>(left.count()), 0, timeout);
        }
        if (::poll(fds.data(), fds.size(), timeout) > 0) {
            if (fds[0].revents & POLLIN) {
                uint64_t v = 0;
                [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &v, sizeof v);
            }
            if (fds.size() > 1) {
                // Lets the plugin clear what woke it (some signal through a pipe).
                std::lock_guard pcm(pcm_mutex_);
                unsigned short revents = 0;
                snd_pcm_poll_descriptors_revents(pcm_, fds.data() + 1, static_cast<unsigned>(fds.size() - 1),
                                                 &revents);
            }
        }
    }

    // One round. A round in which nothing failed ends a run of failures,
    // however little it asked of the device (a stream with nothing to play,
    // a failed start that worked when tried again): a healthy device with an
    // error now and then is never taken for gone, however far apart they
    // are. A start that failed is tried again in every round until it works,
    // so writes the device takes meanwhile do not end the run.
    Wait pump() {
        std::lock_guard pcm(pcm_mutex_);
        round_failed_ = false;
        const Wait next = pump_locked();
        if (!round_failed_) failing_since_.reset();
        return next;
    }

    // With the PCM lock: account what played, write what fits, and tell what
    // to wait for.
    Wait pump_locked() {
        room_short_ = 0;
        if (snd_pcm_state(pcm_) == SND_PCM_STATE_DISCONNECTED) return failed(-ENODEV);
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        if (avail < 0) {
            // The round goes on: what was not heard is written again at once.
            if (recover(static_cast<int>(avail)) == Wait::Idle) return Wait::Idle;
            avail = snd_pcm_avail_update(pcm_);
            if (avail < 0) return failed(static_cast<int>(avail));
        }
        const bool running = snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING;
        const snd_pcm_sframes_t pending = running ? pending_in_pcm(avail) : 0;

        Wait next = Wait::Idle;
        for (int round = 0; round < 8; ++round) {
            const char* data = nullptr;
            snd_pcm_uframes_t frames = 0;
            bool queue_dry = true;
            bool entries_left = false;
            uint64_t fill = 0;
            {
                std::lock_guard lock(queue_.mutex());
                if (paused_ || quit_) return Wait::Idle;
                if (round == 0 && running) {
                    const uint64_t before = accounted_;
                    account_locked(pending);
                    account_taken_locked(ring_held(avail));
                    if (accounted_ != before) report_moved_ = true;
                    watch_for_stall_locked(accounted_ != before || written_ == accounted_);
                    // Everything is written and the report stood still for
                    // longer than what is outstanding takes to play: it has
                    // played, whatever the report says (pipewire-pulse stops
                    // updating it once a stream has run out). What is still in
                    // the PCM's buffer is not counted.
                    if (stalled_since_ && all_sent_locked()) {
                        const uint64_t outstanding = written_ - accounted_;
                        const uint64_t taken = outstanding - std::min(outstanding, ring_held(avail));
                        const auto still = std::chrono::steady_clock::now() - *stalled_since_;
                        if (taken > 0 && still > played_out_after(outstanding)) advance_locked(taken);
                    }
                }
                for (auto& e : queue_.entries_locked()) {
                    if (e.sent < e.bytes) {
                        data = e.hdr->lpData + e.sent;
                        frames = std::min<snd_pcm_uframes_t>((e.bytes - e.sent) / align_,
                                                             static_cast<snd_pcm_uframes_t>(avail));
                        queue_dry = false;
                        break;
                    }
                }
                complete_done_locked();
                entries_left = !queue_.entries_locked().empty();
                fill = written_ - accounted_;
            }
            if (stalled()) {
                // Read from the account just brought up to date.
                bool never_moved = false;
                bool given_up = false;
                {
                    std::lock_guard lock(queue_.mutex());
                    never_moved = accounted_ == 0 && taken_ == 0;
                    given_up = never_moved && started_at_ &&
                               std::chrono::steady_clock::now() - *started_at_ >= kQuietStartLimit;
                }
                if (given_up) return give_up();
                if (!never_moved) {
                    // The stream has not moved for long after it played (a
                    // sound server starved of time, or a device that
                    // stopped): start it afresh from the first frame it has
                    // not taken rather than keep every buffer waiting on it.
                    ++g_underruns;
                    account_heard_now();
                    if (const int prepared = drop_and_rewind(); prepared < 0) return failed(prepared);
                    return Wait::Period;
                }
                // A stream that has moved not at all since its start is
                // waited on, not started afresh: its device took nothing
                // that a fresh start could save, and a healthy server may
                // start a new stream late. PulseAudio's null sink (its
                // "Dummy Output" where a machine has no card) plays a new
                // stream only at its next render, up to 2 s after the start;
                // started afresh, the stream would wait anew.
            }

            if (frames > 0 && round == 0 && running &&
                avail < static_cast<snd_pcm_sframes_t>(setup_.wake_room)) {
                // The PCM still holds most of its buffer: let room gather and
                // write it in one go (the sound server's own wake-ups follow
                // every write).
                room_short_ = setup_.wake_room - static_cast<snd_pcm_uframes_t>(avail);
                return Wait::Room;
            }
            if (frames > 0) {
                const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data, frames);
                if (n == -EAGAIN) return Wait::Room;
                if (n < 0) return recover(static_cast<int>(n));
                {
                    std::lock_guard lock(queue_.mutex());
                    for (auto& e : queue_.entries_locked()) {
                        if (e.sent < e.bytes) {
                            e.sent += static_cast<uint32_t>(n * align_);
                            break;
                        }
                    }
                    chunks_.push_back(Chunk{static_cast<snd_pcm_uframes_t>(n), true});
                    taken_chunks_.push_back(Chunk{static_cast<snd_pcm_uframes_t>(n), true});
                    written_ += static_cast<uint64_t>(n);
                    complete_done_locked();  // a header of zero frames behind it
                }
                // A start that fails leaves what the PCM holds there for the
                // next round's try: a stream recovered here would lose it.
                if (const auto w = start_if_needed()) return *w;
                avail -= n;
                if (avail <= 0) return Wait::Room;
                continue;
            }
            if (!queue_dry) {
                // Audio waits for room; in a full PCM whose start failed, for
                // the start first.
                if (const auto w = start_if_needed()) return *w;
                return Wait::Room;
            }
            // Nothing to play: keep a running stream fed with silence so it never
            // underruns between buffers or after the last one.
            if (snd_pcm_state(pcm_) == SND_PCM_STATE_RUNNING) {
                next = Wait::Period;
                // Also behind a stream whose report stood still for a while
                // after it had played: a server may hold back the last part
                // of a quantum until more comes, and update its report only
                // when written to. Neither before the report has moved since
                // a start or a resume: a server's start-up keeps the report
                // still, its report of a stream it held can be short of what
                // it still holds, and silence there would land between two
                // buffers.
                bool moved = false, still = false, dry = false;
                {
                    std::lock_guard lock(queue_.mutex());
                    moved = report_moved_;
                    dry = source_dry_;
                    still = stalled_since_ &&
                            std::chrono::steady_clock::now() - *stalled_since_ > feed_after_locked();
                    if (moved && still) fed_while_still_ = true;
                }
                // Behind the very last buffer, nothing can come between:
                // two periods of silence always follow it in the PCM, so a
                // server plays its tail at once.
                const bool ring_low = ring_held(avail) < 2 * setup_.period;
                const bool behind_the_last = dry && ring_low;
                // Running low by the report (then the PCM's own buffer is low
                // too: the report never counts less than it holds), or resting
                // with little left in the PCM's buffer. A report that rests
                // while the buffer still holds audio tells of a server that is
                // late, not of one that waits for more: silence written behind
                // that audio would be heard between it and the next buffer.
                const bool low = fill < 2 * setup_.period;
                if ((behind_the_last || (moved && (low || (still && ring_low)))) &&
                    avail >= static_cast<snd_pcm_sframes_t>(setup_.period)) {
                    const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, silence_.data(), setup_.period);
                    if (n > 0) {
                        std::lock_guard lock(queue_.mutex());
                        chunks_.push_back(Chunk{static_cast<snd_pcm_uframes_t>(n), false});
                        taken_chunks_.push_back(Chunk{static_cast<snd_pcm_uframes_t>(n), false});
                        written_ += static_cast<uint64_t>(n);
                        g_silence += static_cast<uint64_t>(n);
                        if (!dry) g_silence_between += static_cast<uint64_t>(n);
                    } else if (n < 0 && n != -EAGAIN) {
                        return recover(static_cast<int>(n));
                    }
                }
            } else if (entries_left) {
                // What was written waits for no more.
                if (const auto w = start_if_needed()) return *w;
                next = Wait::Period;
            }
            return next;
        }
        return Wait::Room;
    }

    // Under the queue lock: notes whether the stream moved since the last
    // round, and how long its report rests between two moves while it plays
    // (a server that reports once per quantum rests that long).
    void watch_for_stall_locked(bool moved) {
        const auto now = std::chrono::steady_clock::now();
        if (moved) {
            if (stalled_since_ && report_moved_ && !fed_while_still_)
                longest_rest_ = std::max(longest_rest_, now - *stalled_since_);
            stalled_since_.reset();
            fed_while_still_ = false;
        } else if (!stalled_since_) {
            stalled_since_ = now;
        }
    }
    // Under the queue lock: how long a report must rest before the writer
    // takes it for one that waits for more: twice the longest rest seen
    // while playing, within two periods and kFeedWhenStill.
    std::chrono::steady_clock::duration feed_after_locked() const {
        const std::chrono::steady_clock::duration floor = 2 * std::chrono::milliseconds(period_ms_);
        return std::clamp<std::chrono::steady_clock::duration>(
            2 * longest_rest_, floor, std::max<std::chrono::steady_clock::duration>(floor, kFeedWhenStill));
    }
    bool stalled() {
        std::lock_guard lock(queue_.mutex());
        return stalled_since_ && std::chrono::steady_clock::now() - *stalled_since_ > kStallLimit;
    }

    // Starts a prepared stream once it holds enough to ride out a refill
    // that comes late: started on the player's first buffer alone (512
    // frames, about 11 ms), a stream on PulseAudio ran dry on a busy machine
    // before the next ones came, a period of silence after the first sound.
    // A sound of less, or one whose player sends nothing more for a period,
    // starts all the same. Returns what to wait for where the round ends
    // here: a start that failed, or a stream that ran dry at once.
    std::optional<Wait> start_if_needed() {
        if (snd_pcm_state(pcm_) != SND_PCM_STATE_PREPARED) return std::nullopt;
        const auto now = std::chrono::steady_clock::now();
        bool go = false;
        {
            std::lock_guard lock(queue_.mutex());
            if (written_ == accounted_) return std::nullopt;  // nothing to play yet
            if (!start_waits_since_) start_waits_since_ = now;
            // (A full PCM always starts: a device may hold less than two periods.)
            go = written_ - accounted_ >= std::min(kStartPeriods * setup_.period, setup_.buffer) ||
                 source_dry_ || now - *start_waits_since_ >= std::chrono::milliseconds(period_ms_);
        }
        if (!go) return std::nullopt;
        // One that failed is tried again in the next round, not after
        // another period.
        const auto asked = std::chrono::steady_clock::now();
        if (const int started = snd_pcm_start(pcm_); started < 0) return start_failed(started);
        starts_failed_ = 0;
        {
            // Dated as the call ended, unless it took long enough that the
            // process may have stood still inside it while the device played:
            // a call's own microseconds are less than a frame, and left out,
            // a device that ran dry at its start has played nothing.
            const auto ended = std::chrono::steady_clock::now();
            std::lock_guard lock(queue_.mutex());
            started_at_ = ended - asked < kCallMoment ? ended : asked;
            start_waits_since_.reset();
            report_moved_ = false;
        }
        // Looked at once: a stream that ran dry at its start is met while
        // the time since bounds what it played to nothing, and its failure
        // falls in the round of the start.
        if (const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_); avail < 0)
            return recover(static_cast<int>(avail));
        return std::nullopt;
    }

    void stop_writer() {
        {
            std::lock_guard lock(queue_.mutex());
            quit_ = true;
        }
        wake();
        if (writer_.joinable()) writer_.join();
    }

    static constexpr auto kStallLimit = std::chrono::milliseconds(500);
    // Longer than an ALSA call takes when the process runs.
    static constexpr auto kCallMoment = std::chrono::microseconds(500);
    // How long a started stream may play nothing before its device is taken
    // for gone: longer than a healthy server takes to start a new stream
    // (PulseAudio's null sink: up to 1.96 s measured).
    static constexpr auto kQuietStartLimit = std::chrono::seconds(3);
    // Periods a prepared stream holds before it is started.
    static constexpr snd_pcm_uframes_t kStartPeriods = 2;
    // How long a PCM may go on failing, with no round between in which
    // nothing failed, before its device is taken for gone, where it does not
    // say so itself.
    static constexpr auto kGoneAfter = std::chrono::seconds(1);
    // How long a pause leaves a running stream running, for a restart that
    // follows at once (a seek's hold) to find it never stopped: longer than
    // the player's holds for a Fwd or Rew (up to 15 ms measured on an idle
    // machine, 24 ms with every core busy). Heard as that much more sound
    // after a real pause, well within what a sound server itself adds.
    static constexpr auto kBriefHold = std::chrono::milliseconds(30);
    // The longest a report may stand still after a stream has played before
    // the writer feeds silence behind it, whatever rests it showed: longer
    // than a sound server's quantum (1024 frames is 32 ms at 32 kHz).
    static constexpr auto kFeedWhenStill = std::chrono::milliseconds(80);
    // What a drain waits beyond what the stream holds: a sound server late by
    // a few periods of its own.
    static constexpr auto kDrainMargin = std::chrono::milliseconds(100);

    snd_pcm_t* pcm_;  // guarded by pcm_mutex_
    const PcmSetup setup_;
    const PcmFormat format_;
    const std::shared_ptr<PcmPark> park_;  // where close() leaves a healthy PCM
    WaveOutQueue queue_;
    const uint32_t align_;
    const int period_ms_;
    const int room_ms_;
    const uint32_t rate_;
    snd_pcm_uframes_t room_short_ = 0;  // writer thread only: frames of room still missing
    // Guarded by pcm_mutex_: since when the writer's calls fail, with no
    // round between in which none did (see pump()).
    std::optional<std::chrono::steady_clock::time_point> failing_since_;
    bool round_failed_ = false;  // writer thread only: a call failed in this round
    // Guarded by pcm_mutex_: starts that failed since the last that worked.
    int starts_failed_ = 0;
    const std::vector<char> silence_;
    const int wake_fd_;  // eventfd: new buffers, restart, the end
    std::mutex pcm_mutex_;
    std::thread writer_;
    bool hw_paused_ = false;  // guarded by pcm_mutex_: the PCM itself is paused
    // Guarded by queue_.mutex():
    bool paused_ = false;
    // While paused: when a brief hold of a running stream becomes a real one.
    std::optional<std::chrono::steady_clock::time_point> hold_at_;
    bool hold_back_done_ = false;  // a brief hold began this pause: headers come back after it
    bool closed_ = false;
    bool gone_ = false;  // the device failed past recovery: writes and drains fail
    bool quit_ = false;
    bool waiting_for_room_ = false;  // the writer's next wait is on the PCM's room
    bool draining_ = false;          // drain() waits for the last audio frame to play
    uint64_t cuts_ = 0;              // resets, pauses and the close: each ends a drain
    uint64_t restarts_ = 0;          // prepares after a recovery or a rewind
    uint64_t drain_mark_ = 0;        // written_ when the drain began
    uint64_t played_ = 0;            // audio frames played since open or reset
    // The account of the stream since its last prepare (see the header);
    // every decision of the writer reads it. In device frames:
    uint64_t written_ = 0;    // written into the PCM
    uint64_t accounted_ = 0;  // surely played, by the report
    uint64_t taken_ = 0;      // out of the PCM's buffer: may have been heard
    // When the stream was started (see start_if_needed()),
    // which bounds what it can have played; and since when nothing moved.
    std::optional<std::chrono::steady_clock::time_point> started_at_;
    // Since when the device holds the stream paused (its start's time moves on by the hold).
    std::optional<std::chrono::steady_clock::time_point> held_at_;
    std::optional<std::chrono::steady_clock::time_point> stalled_since_;
    // Since when a prepared stream holds audio and waits for more to start.
    std::optional<std::chrono::steady_clock::time_point> start_waits_since_;
    // The report moved since the last start or resume (which silence is fed
    // behind only then).
    bool report_moved_ = false;
    bool fed_while_still_ = false;                        // silence was fed during the current rest
    bool source_dry_ = false;                             // no_more(): nothing follows what was written
    std::chrono::steady_clock::duration longest_rest_{};  // of the report while playing
    std::deque<Chunk> chunks_;                            // written, not yet played
    std::deque<Chunk> taken_chunks_;                      // written, not yet taken by the device
    uint64_t gone_unplayed_ = 0;                          // bytes of headers reported done, not yet played
};

class AlsaBackend : public WaveOutBackend {
  public:
    explicit AlsaBackend(AlsaOptions options)
        : options_(std::move(options)), park_(std::make_shared<PcmPark>(options_.keep_open)) {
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
        // Asked again while none was found: a sound server that starts after
        // the player is found once it runs. A device found is never asked
        // for again (each question makes a stream and takes it down).
        std::lock_guard lock(count_mutex_);
        if (count_ == 0) {
            snd_pcm_t* pcm = nullptr;
            const int err = open_pcm(&pcm);
            if (err == 0) snd_pcm_close(pcm);
            // A busy device is still a device.
            count_ = (err == 0 || err == -EBUSY || err == -EAGAIN) ? 1 : 0;
        }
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
        // The player asks before every open. Asking the device each time
        // costs a stream made and taken down again, which on PipeWire's ALSA
        // route held a second cart's sound back by 0.2-0.35 s on a busy
        // machine; a format the device took once is answered from memory
        // (the open that follows still tells if the device has gone since).
        if (query && confirmed(*format)) return mm::MMSYSERR_NOERROR;
        PcmSetup setup;
        // A parked PCM of another format is closed first: a device may take
        // one stream at a time.
        snd_pcm_t* pcm = park_->take(format_of(*format), &setup);
        // One a device left is set up again as a new one is (the question's
        // is set up already): after a prepare alone, PulseAudio's plugin now
        // and then played 512 frames of the next cart and then stood still.
        if (pcm && snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED &&
            configure(pcm, *format, options_, &setup)) {
            snd_pcm_close(pcm);
            pcm = nullptr;
        }
        if (!pcm) {
            const uint64_t closes = park_->closes_ended();
            int err = open_pcm(&pcm);
            // A device of one stream, busy with the kept stream's close (some
            // answer EAGAIN then).
            if ((err == -EBUSY || err == -EAGAIN) && park_->closed_since(closes)) err = open_pcm(&pcm);
            if (err < 0) return map_open_error(err);
            if (mm::MMRESULT r = configure(pcm, *format, options_, &setup)) {
                snd_pcm_close(pcm);
                return r;
            }
        }
        confirm(*format);
        if (query) {
            // The open that follows the question finds the stream set up.
            park_->park(pcm, format_of(*format), setup);
            return mm::MMSYSERR_NOERROR;
        }
        const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd < 0) {
            snd_pcm_close(pcm);
            return mm::MMSYSERR_NOMEM;
        }
        auto dev = std::make_unique<AlsaDevice>(pcm, *format, setup, cb, instance, wake_fd, park_);
        dev->send_open_notice();
        *device = std::move(dev);
        return mm::MMSYSERR_NOERROR;
    }

  private:
    bool confirmed(const mm::WAVEFORMATEX& f) {
        std::lock_guard lock(formats_mutex_);
        return std::find(confirmed_.begin(), confirmed_.end(), format_of(f)) != confirmed_.end();
    }
    void confirm(const mm::WAVEFORMATEX& f) {
        std::lock_guard lock(formats_mutex_);
        if (std::find(confirmed_.begin(), confirmed_.end(), format_of(f)) == confirmed_.end())
            confirmed_.push_back(format_of(f));
    }

    int open_pcm(snd_pcm_t** pcm) {
        if (config_)
            return snd_pcm_open_lconf(pcm, options_.pcm_name.c_str(), SND_PCM_STREAM_PLAYBACK,
                                      SND_PCM_NONBLOCK, config_);
        if (!options_.config_text.empty()) return -EINVAL;  // the configuration did not load
        return snd_pcm_open(pcm, options_.pcm_name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    }

    const AlsaOptions options_;
    const std::shared_ptr<PcmPark> park_;
    snd_config_t* config_ = nullptr;
    std::mutex count_mutex_;
    std::mutex formats_mutex_;
    std::vector<PcmFormat> confirmed_;  // formats the device took
    uint32_t count_ = 0;                // guarded by count_mutex_
};

}  // namespace

std::shared_ptr<WaveOutBackend> make_alsa_backend(AlsaOptions options) {
    return std::make_shared<AlsaBackend>(std::move(options));
}

AlsaCounters alsa_counters() {
    return AlsaCounters{g_underruns.load(), g_silence.load(), g_wakeups.load(), g_drain_timeouts.load(),
                        g_silence_between.load()};
}

}  // namespace quelmo::platform
