// The ALSA wave output backend: one device, ALSA's "default" PCM (which reaches
// PipeWire or PulseAudio where they run), for ids 0 and -1.
//
// Each open device has its own writer thread that moves queued headers into
// the PCM in periods of about 20 ms, with up to 200 ms in the device (a sound
// server that is late by a few periods still finds audio). The PCM
// is opened non-blocking. While the PCM is running and still holds most of its
// buffer, the writer waits until about four periods are free (the time that
// takes at the stream's rate) and fills them in one round; a PCM with no room
// at all is waited on through its poll descriptors, a stream running dry for
// one period, and otherwise only an eventfd that write, restart and close
// signal (write does not while the writer waits for room). Every wait is
// bounded, so the writer wakes a few times per buffer of the device and never
// blocks in ALSA.
//
// The writer keeps one account of the stream since its last prepare, and
// reads every decision from it:
// - written: the frames put into the PCM;
// - surely played: by the stream's report, written less what the PCM has
//   not played (the larger of its delay and what its buffer still holds);
// - taken: what left the PCM's buffer by its pointer; it may have been
//   heard. Where the pointer fails (the stream ran dry, was suspended), its
//   status has it where the writer last read it (ALSA's pulse plugin), so
//   then what may have been heard is bounded by time instead: what the rate
//   allows since the start, a device never playing faster;
// - when the stream was started (dated before the call where the process may
//   have stood still inside it), and since when its report has not moved.
// From it:
// - Played: the position counts what surely played; a header is done once
//   its last frame was taken (a sound server holds it then).
// - Heard, and rewinds: whenever the stream is dropped (a stall, a pause
//   where the device cannot hold it, an underrun, a failed call), what may
//   have been heard counts as played and is never written again; the rest is
//   written again. A gap is risked rather than a repeat.
// - Every recovery (an underrun, a suspend, a failed call) is a failure,
//   and a run of failures ends with the next round that does all it was
//   asked: after a busy machine's underrun (a process stopped, a starved
//   server) the stream plays on. A stream is looked at once right after its
//   start, so one that runs dry at every start fails in the very round of
//   each start, is found before it could play anything, and has nothing
//   counted played.
// - Given up on, so that every queued header comes back and write and drain
//   fail with MMSYSERR_NODRIVER until the close: a device that says it is
//   gone (ENODEV or its DISCONNECTED state: a card unplugged); one whose
//   calls go on failing for a second with no round between in which it did
//   all it was asked (a start that keeps failing counts however many writes
//   it takes); a started stream that never moved in the 3 s since its start
//   (a healthy server may start a new stream late: PulseAudio's null sink,
//   its "Dummy Output", only at its next render, up to 2 s later, so such a
//   stream is waited on, neither started afresh nor counted played; holds
//   and pauses leave that wait as it stands). Restart and reset count
//   failures afresh.
// - A stream that moved and then stands still for 500 ms is started afresh
//   from the first frame it did not take (a starved server, or a device that
//   stopped); the restarted stream then counts as one that never moved.
// - A start that fails is tried again in the next round, and nothing the
//   PCM holds is lost to it; from the second failed start in a row, the
//   stream is dropped, prepared again and written again from its first
//   frame not played (a device may make its stream anew only at a prepare).
// Beside the account, silence: the writer keeps a running stream going with
// counted silence when the queue runs dry (never before the report has moved
// since a start or a resume), also behind a stream whose report rests for
// longer than it did while playing once the PCM's own buffer is low: a
// server may hold back a stream's tail until more comes and update its
// report only when written to (pipewire-pulse does both). Behind the last
// buffer (no_more()), two periods of silence always follow in the PCM, so
// that such a server plays a stream's tail at once. With everything
// written, a report that stands still for longer than what is outstanding
// takes to play has played out: what the PCM took is counted played.
// Pause holds the PCM where it can pause (snd_pcm_hw_params_can_pause),
// counts what played once the stream stands, and plays what it held at the
// restart; elsewhere it drops what ALSA holds and rewinds past what may have
// been heard, as the stall restart does. A running stream that holds enough is held so only
// after a brief moment (30 ms), in which nothing is written: a restart within
// it (the player's hold for a reader's seek) finds the stream never stopped,
// so a sound server never restarts it. Buffers taken in that moment come back
// after the restart, not while paused. Pause, restart, reset and a second
// close after close() fail with MMSYSERR_INVALHANDLE.
// drain() at the end of a playback waits, polling every 2 ms without a lock
// held between polls and without touching the PCM, until the writer has
// counted every frame written before it as played; the writer goes on
// meanwhile. It is bounded by what was written (never by the report) and ends
// at once on a write, reset, pause or close.
//
// Thread contract: see platform/waveout.h. Inside a device, the PCM lock
// serialises every ALSA call; the queue lock guards the bookkeeping; the PCM
// lock is always taken first. The writer thread calls no engine code except
// the completion callback, with neither lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/waveout.h"

namespace quelmo::platform {

struct AlsaOptions {
    std::string pcm_name = "default";
    // When not empty: an ALSA configuration used instead of the system's
    // (tests write one with a null or file PCM).
    std::string config_text;
    // Not shorter: through pipewire-pulse a stream of 10 ms periods lost a
    // 256-frame quantum in about one play of 20 s in three (aplay too, given
    // the same period), with nothing written twice or late; at 20 ms, in
    // none of 30.
    unsigned period_us = 20000;
    unsigned buffer_us = 200000;
    // How long a closed device's PCM stays open for the next open of the same
    // format (the next cart's stream is then set up on the server already).
    // Never where the PCM plays into a sound card directly. An open does not
    // wait for a kept stream's close, unless the device answers busy (EBUSY
    // or EAGAIN) while one is under way (a device of one stream): then it
    // waits for the close (2 s at most) and tries once more. A kept stream
    // that an open of another format finds is closed on the backend's own
    // thread.
    std::chrono::milliseconds keep_open{2000};
};

struct AlsaCounters {
    uint64_t underruns = 0;       // times the device ran dry or overran
    uint64_t silence_frames = 0;  // frames of silence written to keep it running
    uint64_t writer_wakeups = 0;  // rounds of the writer threads
    uint64_t drain_timeouts = 0;  // drains that gave up before the stream played out
    // Of silence_frames, those fed while more buffers were to follow (not
    // behind the last one, no_more()): heard between two buffers.
    uint64_t silence_between_frames = 0;
};

std::shared_ptr<WaveOutBackend> make_alsa_backend(AlsaOptions options = {});

// Totals over every device the process opened through ALSA.
AlsaCounters alsa_counters();

}  // namespace quelmo::platform
