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
// A header is reported done when its last frame has been played: frames
// written less what the PCM has not played, the larger of its delay and what
// its buffer still holds. Sound servers estimate that delay, and the writer
// trusts it only as far as it goes:
// - It keeps a running stream going with counted silence when the queue runs
//   dry (never before the report has moved since a start or a resume), also
//   behind a stream whose report rests for longer than it did while playing
//   once the PCM's own buffer is low: a server may hold back a stream's tail
//   until more comes and update its report only when written to
//   (pipewire-pulse does both).
// - Behind the last buffer (no_more()), two periods of silence always follow
//   in the PCM, so that such a server plays a stream's tail at once.
// - With everything written, a report that stands still for longer than what
//   is outstanding takes to play has played out: what the PCM took is counted
//   played, whatever the report says.
// - A stream that stopped moving for 500 ms after it played, while audio
//   waits for room, is started afresh from the first frame still in the
//   PCM's buffer: what the device took may have been heard, so it is never
//   written again, and a gap is risked rather than a repeat. An underrun is
//   recovered without ending the stream: after the stream has played (a busy
//   machine), what the PCM held counts as played.
// - A start that fails is tried again in the next round, and nothing the
//   PCM holds is lost to it; from the second failed start in a row, the
//   stream is dropped, prepared again and written again from its first
//   frame not played (a device may make its stream anew only at a prepare).
// - An underrun of a stream that has played nothing since its start (its
//   report never moved, its device took no frame) is a failure counted from
//   that start, and what the PCM held is written again. Such a stream that
//   merely stands still is waited on, for 3 s from its start: a healthy
//   server may start a new stream late (PulseAudio's null sink, its "Dummy
//   Output", only at its next render, up to 2 s later).
// - A device that reports itself gone (ENODEV or its DISCONNECTED state: a
//   card unplugged), or whose writes, prepare or start go on failing for a
//   second with no round between in which it did all it was asked (a start
//   that keeps failing counts however many writes it takes; a device that
//   runs dry at every start, from the start after which it played nothing),
//   or whose stream has played nothing for 3 s since its start, is taken
//   for gone: every queued header comes back, and write and drain fail with
//   MMSYSERR_NODRIVER until the close. Restart and reset count afresh.
// Pause holds the PCM where it can pause (snd_pcm_hw_params_can_pause),
// counts what played once the stream stands, and plays what it held at the
// restart; elsewhere it drops what ALSA holds and rewinds to the first frame
// the device did not take, as the stall restart does (a stream that ran dry
// has played everything). A running stream that holds enough is held so only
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
