// An ALSA playback PCM for tests whose "device" plays only when the test says
// so, and whose report of the frames still to play can lag behind the truth
// the way a sound server's estimate does on a busy machine. Like a sound
// server, it can take frames out of the PCM's buffer into its own before it
// plays them, and it can be made to vanish (a device unplugged) or suspend.
// It can also play by itself at its rate, fail its starts and writes on
// demand, and run dry (a device with transient errors, or one that fails
// for ever). It never plays faster than its rate: an underrun is told no
// sooner than it could have played what it played since its start. After
// an underrun its pointer fails, so ALSA's status has it where it was last
// read, as the pulse plugin's does. Its poll descriptor wakes the writer
// when the PCM has room (avail_min), as a device's does. It can stop the
// whole process for a moment (a busy machine) at a start or at once.
//
// It is an ALSA external plugin (type "quelmofake"), loaded by ALSA from this
// library; the test links the same library and steers the one PCM open at a
// time through these calls. fake_pcm_config() is an ALSA configuration that
// defines the PCM "quelmofake". 16-bit stereo interleaved only.
//
// Thread contract: every call is safe from any thread; one lock guards the
// state that ALSA's callbacks and the test share.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quelmo::fixtures {

struct FakePcmOptions {
    bool can_pause = true;
    // Frames the delay reports beyond what the PCM still holds while it runs
    // and holds anything (a sound server's estimate lagging behind what it
    // played); while paused the report is exact.
    size_t running_delay_excess = 0;
    // The stream runs dry just as it is paused: the pause fails and the PCM is
    // left in an underrun.
    bool underrun_on_pause = false;
    // Frames the delay reports while it runs and holds nothing: a server that
    // stops updating its report once the stream has run out.
    size_t dry_delay = 0;
    // A device that takes one stream at a time (a card opened directly): an
    // open fails with `busy_error` while another PCM is open, or still closing.
    bool one_open = false;
    // How long a close takes (a device that lets go of its stream slowly).
    unsigned close_ms = 0;
    // Once a stream was dropped, the running device plays this many frames at
    // each query of its delay (see fake_pcm_play_when_read()).
    size_t play_when_read_after_drop = 0;
    // The running device plays at its rate by the clock, whatever the test
    // does: what is due is played at each query of its pointer or delay.
    bool plays_in_real_time = false;
    // Such a device plays nothing for this long after each start, then at
    // its rate: a sound server that starts a new stream late (PulseAudio's
    // null sink plays one only at its next render, up to 2 s later).
    unsigned starts_after_ms = 0;
    // Such a device runs dry when it has played everything written: its
    // pointer reports -EPIPE until the next prepare (the pulse plugin and a
    // card do so).
    bool underrun_when_dry = false;
    // Such a device runs dry after playing this many frames from each start
    // (0: not so).
    size_t underrun_after_frames = 0;
    // How long a call failed on demand takes before it returns, so that the
    // test can act while the writer is still in it.
    unsigned failure_takes_ms = 0;
    // What an open of a device of one stream answers while it is taken
    // (some answer EAGAIN).
    int busy_error = -EBUSY;
};

std::string fake_pcm_config();

// Resets the state for the next open.
void fake_pcm_setup(const FakePcmOptions& options);

// Plays up to `frames` of what the device holds, what it took first (never
// while paused or stopped); returns how many were played.
size_t fake_pcm_play(size_t frames);
// From here on the running device plays `frames` at each query of its delay,
// so its report moves in every round of the writer, however late the test's
// own thread runs; `budget` frames in all, then it stands still.
void fake_pcm_play_when_read(size_t frames, size_t budget = SIZE_MAX);
// Takes up to `frames` out of the PCM's buffer into the device's own without
// playing them: the PCM has room for them, and the delay still counts them.
// Returns how many were taken.
size_t fake_pcm_take(size_t frames);
// Frames written and not yet played or dropped (taken ones too).
size_t fake_pcm_held();
// Every frame played since the setup, interleaved, in the order played.
std::vector<int16_t> fake_pcm_heard();
bool fake_pcm_paused();
// The stream was started and is not stopped.
bool fake_pcm_running();
// Times the PCM was opened since the setup.
size_t fake_pcm_opens();
// PCMs open now (opened and not yet closed).
size_t fake_pcm_open_now();
// Times what the PCM held was dropped since the setup.
size_t fake_pcm_drops();
// Opens that came while another PCM's close was under way, since the setup.
size_t fake_pcm_opens_while_closing();

// Failures on demand, each with its error (a negative errno). The next
// `count` starts fail (SIZE_MAX: every one from here on).
void fake_pcm_fail_starts(size_t count, int err);
// The next `count` writes fail (SIZE_MAX: every one from here on).
void fake_pcm_fail_writes(size_t count, int err);
// A write fails once at least `every_ms` have passed since this call or the
// last failure it made, and the writes between are taken.
void fake_pcm_fail_writes_every(unsigned every_ms, int err);
// Every start fails until the next prepare (ALSA's pulse plugin makes a new
// stream only in its prepare).
void fake_pcm_fail_starts_until_prepare(int err);
// The next `count` starts that work (SIZE_MAX: every one from here on) are
// each followed at once by an underrun: the device takes and plays nothing,
// and its pointer reports -EPIPE.
void fake_pcm_underrun_at_starts(size_t count);
// The running device plays everything it holds and runs dry: its pointer
// reports -EPIPE until the next prepare (the writer has not seen it play).
void fake_pcm_underrun();
// Calls failed on demand since the setup (an underrun counts once, at the
// first pointer query that reports it).
size_t fake_pcm_failures();

// How a device goes away.
enum class Unplug {
    // Through a sound server's plugin: from here on every pointer query and
    // every prepare fails with ENODEV, so the PCM never recovers.
    Server,
    // A card opened directly (hw, plughw, dmix): its pointer still answers,
    // while every transfer, prepare and start fails with ENODEV.
    Card,
    // A card whose driver tells it in the PCM's state (DISCONNECTED) from the
    // next pointer query on; the pointer still answers, and every transfer
    // and prepare fails with EIO.
    Disconnected,
};
// The device is gone (unplugged); it plays nothing more.
void fake_pcm_unplug(Unplug how = Unplug::Server);
// The whole process is stopped for `ms` from a child, just after the next
// start that works; or at once.
void fake_pcm_stop_process_at_start(unsigned ms);
void fake_pcm_stop_process(unsigned ms);
// A close is under way (see FakePcmOptions::close_ms).
bool fake_pcm_closing();
// The running stream is suspended (the machine went to sleep) at the next
// delay query; what the device held stays unplayed.
void fake_pcm_suspend();
bool fake_pcm_suspended();

}  // namespace quelmo::fixtures
