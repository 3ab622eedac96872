// The ALSA wave output backend: one device, ALSA's "default" PCM (which reaches
// PipeWire or PulseAudio where they run), for ids 0 and -1.
//
// Each open device has its own writer thread that moves queued headers into
// the PCM in periods of about 10 ms, with about 50 ms in the device. It sleeps
// between periods (it never blocks in ALSA and never polls without a pause),
// keeps the stream going with counted silence when the queue runs dry, and
// recovers from an underrun without ending the stream. A header is reported
// done when its last frame has been played (frames written less the PCM's
// delay). Pause drops what ALSA holds and rewinds to the played frame.
//
// Thread contract: see platform/waveout.h. Inside a device, the PCM lock
// serialises every ALSA call; the queue lock guards the bookkeeping; the PCM
// lock is always taken first. The writer thread calls no engine code except
// the completion callback, with neither lock held.
#pragma once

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
    unsigned period_us = 10000;
    unsigned buffer_us = 50000;
};

struct AlsaCounters {
    uint64_t underruns = 0;       // times the device ran dry or overran
    uint64_t silence_frames = 0;  // frames of silence written to keep it running
};

std::shared_ptr<WaveOutBackend> make_alsa_backend(AlsaOptions options = {});

// Totals over every device the process opened through ALSA.
AlsaCounters alsa_counters();

}  // namespace quelmo::platform
