#include "tests/support/alsa/fake_pcm.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "tests/support/process_stop.h"

namespace quelmo::fixtures {

namespace {

struct State {
    std::mutex mutex;
    FakePcmOptions options;
    std::deque<int16_t> held;   // interleaved frames in the PCM's buffer
    std::deque<int16_t> taken;  // interleaved frames out of it, not yet played
    std::vector<int16_t> heard;
    snd_pcm_uframes_t hw = 0;  // frames taken out of the PCM's buffer since the last prepare
    bool running = false;
    bool paused = false;
    bool underrun = false;
    bool gone = false;
    bool card_gone = false;  // unplugged as a card: the pointer still answers
    bool suspend_next = false;
    bool suspended = false;
    size_t drops = 0;
    size_t play_when_read = 0;      // frames played at each delay query while it moves
    size_t play_budget = SIZE_MAX;  // of those, frames still to play
    size_t closing = 0;             // closes under way
    size_t opens = 0;
    size_t opens_while_closing = 0;
    size_t open_now = 0;                             // not reset by a setup: a PCM may outlive it
    std::chrono::steady_clock::time_point clock_at;  // played by the clock up to here
    size_t fail_starts = 0;                          // starts still to fail
    int start_error = 0;
    bool fail_starts_until_prepare = false;
    size_t underrun_starts = 0;  // starts that work still to underrun at once
    bool underrun_told = false;  // the underrun was counted among the failures
    size_t fail_writes = 0;      // writes still to fail
    int write_error = 0;
    unsigned fail_every_ms = 0;  // writes fail this far apart (0: not so)
    std::chrono::steady_clock::time_point failed_at;
    size_t failures = 0;
    // Since the last start: when it was, and the frames played since.
    std::chrono::steady_clock::time_point started_at;
    size_t played_since_start = 0;
    std::chrono::steady_clock::duration start_left{};  // of a late start, while paused
    unsigned stop_at_start_ms = 0;                     // the process is stopped at the next start
    bool disconnect_next = false;
    bool disconnected = false;
    snd_pcm_uframes_t avail_min = 1;
    snd_pcm_uframes_t buffer_frames = 0;
    unsigned rate = 0;
    int poll_fd = -1;  // the open PCM's timer, which wakes the writer when room comes
};

State& state() {
    static State s;
    return s;
}

constexpr unsigned kChannels = 2;

struct Plugin {
    snd_pcm_ioplug_t io{};
    int fd = -1;
};

// Under the lock: counts a failure on demand and returns its error.
int fail_locked(State& s, int err) {
    ++s.failures;
    s.failed_at = std::chrono::steady_clock::now();
    return err;
}

// Without the lock: a failure on demand takes its time.
int failure_returned(int err) {
    unsigned ms = 0;
    {
        std::lock_guard lock(state().mutex);
        ms = state().options.failure_takes_ms;
    }
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return err;
}

using fixtures::stop_process;

void arm_locked(State& s);

int on_start(snd_pcm_ioplug_t*) {
    int err = 0;
    unsigned stop_ms = 0;
    {
        std::lock_guard lock(state().mutex);
        State& s = state();
        if (s.gone || s.card_gone) return -ENODEV;
        if (s.fail_starts > 0 || s.fail_starts_until_prepare) {
            if (s.fail_starts != SIZE_MAX && s.fail_starts > 0) --s.fail_starts;
            err = fail_locked(s, s.start_error);
        } else {
            s.running = true;
            s.started_at = std::chrono::steady_clock::now();
            s.played_since_start = 0;
            s.clock_at = s.started_at + std::chrono::milliseconds(s.options.starts_after_ms);
            if (s.underrun_starts > 0) {
                if (s.underrun_starts != SIZE_MAX) --s.underrun_starts;
                s.underrun = true;
                s.underrun_told = false;
            }
            stop_ms = std::exchange(s.stop_at_start_ms, 0);
            arm_locked(s);
        }
    }
    if (stop_ms > 0) stop_process(stop_ms);
    return err ? failure_returned(err) : 0;
}

int on_stop(snd_pcm_ioplug_t*) {
    // A drop: what the device held is lost, never heard.
    std::lock_guard lock(state().mutex);
    state().held.clear();
    state().taken.clear();
    state().running = false;
    state().paused = false;
    state().suspended = false;
    ++state().drops;
    arm_locked(state());
    if (state().options.play_when_read_after_drop > 0) {
        state().play_when_read = state().options.play_when_read_after_drop;
        state().play_budget = SIZE_MAX;
    }
    return 0;
}

int on_prepare(snd_pcm_ioplug_t*) {
    std::lock_guard lock(state().mutex);
    if (state().gone || state().card_gone) return -ENODEV;
    if (state().disconnected) return -EIO;
    state().held.clear();
    state().taken.clear();
    state().hw = 0;
    state().running = false;
    state().paused = false;
    state().underrun = false;
    state().suspended = false;
    state().fail_starts_until_prepare = false;
    arm_locked(state());
    return 0;
}

bool moving(const State& s);
size_t play_locked(State& s, size_t frames);

// Under the lock: a device that plays by the clock plays what is due.
void play_by_the_clock_locked(State& s, const snd_pcm_ioplug_t* io) {
    if (!s.options.plays_in_real_time || io->rate == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < s.clock_at) return;  // a start the device has not acted on yet
    if (!moving(s)) {
        s.clock_at = now;
        return;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - s.clock_at).count();
    const auto frames = static_cast<uint64_t>(ns) * io->rate / 1000000000u;
    if (frames == 0) return;
    s.clock_at += std::chrono::nanoseconds(frames * 1000000000u / io->rate);
    size_t due = static_cast<size_t>(frames);
    const size_t after = s.options.underrun_after_frames;
    if (after > 0) due = std::min(due, after - std::min(after, s.played_since_start));
    // What was due while it held nothing is not made up for.
    const size_t played = play_locked(s, due);
    if ((after > 0 && s.played_since_start >= after) || (s.options.underrun_when_dry && played < frames)) {
        s.underrun = true;
        s.underrun_told = false;
    }
}

snd_pcm_sframes_t on_pointer(snd_pcm_ioplug_t* io) {
    std::lock_guard lock(state().mutex);
    State& s = state();
    if (s.gone) return -ENODEV;
    if (s.disconnect_next) {
        // Called by ALSA with the PCM's own lock held, so its state may
        // change here; the pointer still answers, as a card's does.
        s.disconnect_next = false;
        s.disconnected = true;
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_DISCONNECTED);
    }
    play_by_the_clock_locked(s, io);
    if (s.underrun) {
        if (!s.underrun_told) {
            s.underrun_told = true;
            ++s.failures;
        }
        return -EPIPE;
    }
    return static_cast<snd_pcm_sframes_t>(s.hw % io->buffer_size);
}

snd_pcm_sframes_t on_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                              snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    const auto* from = reinterpret_cast<const int16_t*>(static_cast<const char*>(areas[0].addr) +
                                                        (areas[0].first + areas[0].step * offset) / 8);
    (void)io;
    int err = 0;
    {
        std::lock_guard lock(state().mutex);
        State& s = state();
        if (s.gone || s.card_gone) return -ENODEV;
        if (s.disconnected) return -EIO;
        // `offset` is into the writer's buffer: a write fails whole, never
        // after a part of it went in (ALSA would report that part taken).
        const bool due = s.fail_every_ms > 0 && std::chrono::steady_clock::now() - s.failed_at >=
                                                    std::chrono::milliseconds(s.fail_every_ms);
        if (offset == 0 && (s.fail_writes > 0 || due)) {
            if (s.fail_writes > 0 && s.fail_writes != SIZE_MAX) --s.fail_writes;
            err = fail_locked(s, s.write_error);
        } else {
            s.held.insert(s.held.end(), from, from + size * kChannels);
            arm_locked(s);
            return static_cast<snd_pcm_sframes_t>(size);
        }
    }
    return failure_returned(err);
}

std::chrono::steady_clock::duration playable_in_locked(const State& s, size_t frames, unsigned rate);

int on_pause(snd_pcm_ioplug_t* io, int enable) {
    std::unique_lock lock(state().mutex);
    State& s = state();
    if (!s.options.can_pause) return -ENOSYS;
    if (enable && s.options.underrun_on_pause) {
        // No sooner than it could have played what it played.
        const auto wait = playable_in_locked(s, 0, io->rate);
        lock.unlock();
        std::this_thread::sleep_for(wait);
        lock.lock();
        s.underrun = true;
        s.underrun_told = true;  // a failure of the pause, not on demand
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_XRUN);
        return -EPIPE;
    }
    const auto now = std::chrono::steady_clock::now();
    if (enable) {
        // A start it has not acted on yet stays that late past the pause.
        s.start_left = s.clock_at > now ? s.clock_at - now : std::chrono::steady_clock::duration{};
        s.clock_at = now;
    } else {
        s.clock_at = now + s.start_left;
        s.start_left = {};
    }
    s.paused = enable != 0;
    arm_locked(s);
    return 0;
}

int on_delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay) {
    std::lock_guard lock(state().mutex);
    State& s = state();
    if (s.gone) return -ENODEV;
    if (s.suspend_next && s.running) {
        // Called by ALSA with the PCM's own lock held, so its state may
        // change here; this query is still answered.
        s.suspend_next = false;
        s.suspended = true;
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
    }
    play_by_the_clock_locked(s, io);
    if (s.play_when_read > 0 && s.play_budget > 0 && moving(s))
        s.play_budget -= play_locked(s, std::min(s.play_when_read, s.play_budget));
    size_t d = (s.held.size() + s.taken.size()) / kChannels;
    // The estimate runs ahead only while there is something left to play.
    if (d > 0 && s.running && !s.paused) d += s.options.running_delay_excess;
    if (d == 0 && s.running && !s.paused) d = s.options.dry_delay;
    *delay = static_cast<snd_pcm_sframes_t>(d);
    return 0;
}

int on_close(snd_pcm_ioplug_t* io) {
    auto* p = static_cast<Plugin*>(io->private_data);
    unsigned close_ms = 0;
    {
        std::lock_guard lock(state().mutex);
        if (state().poll_fd == p->fd) state().poll_fd = -1;
        ::close(p->fd);
        delete p;
        close_ms = state().options.close_ms;
        ++state().closing;
    }
    // The device is still taken while it lets go.
    if (close_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(close_ms));
    std::lock_guard lock(state().mutex);
    --state().closing;
    --state().open_now;
    return 0;
}

int on_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
    snd_pcm_uframes_t avail_min = 1;
    snd_pcm_sw_params_get_avail_min(params, &avail_min);
    std::lock_guard lock(state().mutex);
    state().avail_min = std::max<snd_pcm_uframes_t>(1, avail_min);
    state().buffer_frames = io->buffer_size;
    state().rate = io->rate;
    return 0;
}

// The writer polled the timer: it is cleared, and set again for the room
// still to come; room is told where the PCM has avail_min of it.
int on_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
    std::lock_guard lock(state().mutex);
    State& s = state();
    uint64_t ticks = 0;
    [[maybe_unused]] const ssize_t n = ::read(s.poll_fd, &ticks, sizeof ticks);
    play_by_the_clock_locked(s, io);
    (void)pfd;
    (void)nfds;
    const size_t held = s.held.size() / kChannels;
    *revents = s.buffer_frames >= held + s.avail_min || s.underrun ? POLLOUT : 0;
    arm_locked(s);
    return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = on_start;
    c.stop = on_stop;
    c.pointer = on_pointer;
    c.transfer = on_transfer;
    c.close = on_close;
    c.prepare = on_prepare;
    c.pause = on_pause;
    c.delay = on_delay;
    c.sw_params = on_sw_params;
    c.poll_revents = on_poll_revents;
    return c;
}();

int open_fake(snd_pcm_t** pcmp, const char* name, snd_pcm_stream_t stream, int mode) {
    if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
    {
        std::lock_guard lock(state().mutex);
        if (state().closing > 0) ++state().opens_while_closing;
        if (state().options.one_open && state().open_now > 0) return state().options.busy_error;
        ++state().opens;
    }
    auto* p = new Plugin;
    // Fires as room comes, as a device's descriptor does (see arm_locked()).
    p->fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "quelmo fake PCM";
    p->io.callback = &kCallbacks;
    p->io.private_data = p;
    p->io.poll_fd = p->fd;
    p->io.poll_events = POLLIN;
    p->io.mmap_rw = 0;
    int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        ::close(p->fd);
        delete p;
        return err;
    }
    {
        std::lock_guard lock(state().mutex);
        ++state().open_now;  // from here on a close comes through on_close()
        state().poll_fd = p->fd;
    }
    static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned format[] = {SND_PCM_FORMAT_S16_LE};
    if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, format)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, kChannels, kChannels)) <
            0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 1 << 22)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}

}  // namespace

std::string fake_pcm_config() {
    return std::string("pcm_type.quelmofake { lib \"") + QUELMO_FAKE_PCM_LIB +
           "\" }\n"
           "pcm.quelmofake { type quelmofake }\n";
}

void fake_pcm_setup(const FakePcmOptions& options) {
    std::lock_guard lock(state().mutex);
    state().options = options;
    state().held.clear();
    state().taken.clear();
    state().heard.clear();
    state().hw = 0;
    state().running = state().paused = state().underrun = false;
    state().gone = state().card_gone = state().suspend_next = state().suspended = false;
    state().drops = 0;
    state().play_when_read = 0;
    state().play_budget = SIZE_MAX;
    state().opens = 0;
    state().opens_while_closing = 0;
    state().fail_starts = state().fail_writes = 0;
    state().fail_every_ms = 0;
    state().fail_starts_until_prepare = state().underrun_told = false;
    state().underrun_starts = 0;
    state().failures = 0;
    state().played_since_start = 0;
    state().start_left = {};
    state().stop_at_start_ms = 0;
    state().disconnect_next = state().disconnected = false;
}

namespace {

// Under the lock: whether the device plays or takes now.
bool moving(const State& s) {
    return s.running && !s.paused && !s.underrun && !s.gone && !s.card_gone && !s.suspended;
}

// Under the lock: moves up to `frames` from the front of `from` to the end of `to`.
size_t move_frames(std::deque<int16_t>& from, auto& to, size_t frames) {
    const size_t n = std::min(frames, from.size() / kChannels);
    to.insert(to.end(), from.begin(), from.begin() + static_cast<long>(n * kChannels));
    from.erase(from.begin(), from.begin() + static_cast<long>(n * kChannels));
    return n;
}

size_t play_locked(State& s, size_t frames) {
    const size_t from_taken = move_frames(s.taken, s.heard, frames);
    const size_t from_held = move_frames(s.held, s.heard, frames - from_taken);
    s.hw += from_held;
    s.played_since_start += from_taken + from_held;
    if (from_held > 0) arm_locked(s);
    return from_taken + from_held;
}

// Under the lock: how long until the device could have played what it
// played since its start and `more` frames beyond at `rate`: it never plays
// faster than that.
std::chrono::steady_clock::duration playable_in_locked(const State& s, size_t more, unsigned rate) {
    if (rate == 0) return {};
    const auto due =
        s.started_at + std::chrono::nanoseconds((s.played_since_start + more) * 1000000000ull / rate);
    const auto now = std::chrono::steady_clock::now();
    return due > now ? due - now : std::chrono::steady_clock::duration{};
}

// Under the lock: sets the PCM's timer to fire when the PCM has avail_min
// of room: at once where it has, when the device playing by the clock has
// played enough, and otherwise when the test plays or takes.
void arm_locked(State& s) {
    if (s.poll_fd < 0) return;
    itimerspec t{};
    const size_t held = s.held.size() / kChannels;
    if (s.buffer_frames >= held + s.avail_min || s.underrun || s.gone || s.card_gone || s.disconnect_next ||
        s.disconnected) {
        t.it_value.tv_nsec = 1;
    } else if (s.options.plays_in_real_time && moving(s) && s.rate > 0) {
        const size_t short_of = held + s.avail_min - s.buffer_frames;
        const auto now = std::chrono::steady_clock::now();
        const auto at =
            std::max(now, s.clock_at) + std::chrono::nanoseconds(short_of * 1000000000ull / s.rate);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at - now).count();
        t.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        t.it_value.tv_nsec = std::max<long>(1, static_cast<long>(ns % 1000000000));
    }
    ::timerfd_settime(s.poll_fd, 0, &t, nullptr);
}

}  // namespace

size_t fake_pcm_play(size_t frames) {
    std::lock_guard lock(state().mutex);
    State& s = state();
    return moving(s) ? play_locked(s, frames) : 0;
}

void fake_pcm_play_when_read(size_t frames, size_t budget) {
    std::lock_guard lock(state().mutex);
    state().play_when_read = frames;
    state().play_budget = budget;
}

size_t fake_pcm_take(size_t frames) {
    std::lock_guard lock(state().mutex);
    State& s = state();
    if (!moving(s)) return 0;
    const size_t n = move_frames(s.held, s.taken, frames);
    s.hw += n;
    if (n > 0) arm_locked(s);
    return n;
}

bool fake_pcm_running() {
    std::lock_guard lock(state().mutex);
    return state().running;
}

size_t fake_pcm_open_now() {
    std::lock_guard lock(state().mutex);
    return state().open_now;
}

size_t fake_pcm_held() {
    std::lock_guard lock(state().mutex);
    return (state().held.size() + state().taken.size()) / kChannels;
}

void fake_pcm_unplug(Unplug how) {
    std::lock_guard lock(state().mutex);
    if (how == Unplug::Disconnected)
        state().disconnect_next = true;
    else
        (how == Unplug::Card ? state().card_gone : state().gone) = true;
    arm_locked(state());
}

void fake_pcm_stop_process_at_start(unsigned ms) {
    std::lock_guard lock(state().mutex);
    state().stop_at_start_ms = ms;
}

void fake_pcm_stop_process(unsigned ms) {
    stop_process(ms);
}

bool fake_pcm_closing() {
    std::lock_guard lock(state().mutex);
    return state().closing > 0;
}

void fake_pcm_suspend() {
    std::lock_guard lock(state().mutex);
    state().suspend_next = true;
}

bool fake_pcm_suspended() {
    std::lock_guard lock(state().mutex);
    return state().suspended;
}

std::vector<int16_t> fake_pcm_heard() {
    std::lock_guard lock(state().mutex);
    return state().heard;
}

size_t fake_pcm_drops() {
    std::lock_guard lock(state().mutex);
    return state().drops;
}

size_t fake_pcm_opens() {
    std::lock_guard lock(state().mutex);
    return state().opens;
}

size_t fake_pcm_opens_while_closing() {
    std::lock_guard lock(state().mutex);
    return state().opens_while_closing;
}

void fake_pcm_fail_starts(size_t count, int err) {
    std::lock_guard lock(state().mutex);
    state().fail_starts = count;
    state().start_error = err;
}

void fake_pcm_fail_writes(size_t count, int err) {
    std::lock_guard lock(state().mutex);
    state().fail_writes = count;
    state().write_error = err;
}

void fake_pcm_fail_writes_every(unsigned every_ms, int err) {
    std::lock_guard lock(state().mutex);
    state().fail_every_ms = every_ms;
    state().write_error = err;
    state().failed_at = std::chrono::steady_clock::now();
}

void fake_pcm_fail_starts_until_prepare(int err) {
    std::lock_guard lock(state().mutex);
    state().fail_starts_until_prepare = true;
    state().start_error = err;
}

void fake_pcm_underrun_at_starts(size_t count) {
    std::lock_guard lock(state().mutex);
    state().underrun_starts = count;
}

void fake_pcm_underrun() {
    std::unique_lock lock(state().mutex);
    State& s = state();
    if (!moving(s)) return;
    // No sooner than the device could have played all it holds.
    const auto wait = playable_in_locked(s, (s.held.size() + s.taken.size()) / kChannels, s.rate);
    lock.unlock();
    std::this_thread::sleep_for(wait);
    lock.lock();
    if (!moving(s)) return;
    play_locked(s, SIZE_MAX);
    s.underrun = true;
    s.underrun_told = false;
}

size_t fake_pcm_failures() {
    std::lock_guard lock(state().mutex);
    return state().failures;
}

bool fake_pcm_paused() {
    std::lock_guard lock(state().mutex);
    return state().paused;
}

}  // namespace quelmo::fixtures

extern "C" {
SND_PCM_PLUGIN_DEFINE_FUNC(quelmofake) {
    (void)root;
    (void)conf;
    return quelmo::fixtures::open_fake(pcmp, name, stream, mode);
}
SND_PCM_PLUGIN_SYMBOL(quelmofake);
}
