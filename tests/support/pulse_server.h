// A private PulseAudio server with one clocked pipe sink, for tests that need
// a sound device paced by a real clock, and a recorder of what that sink
// rendered.
//
// The server runs from a folder of its own (socket, log, scripts, FIFO),
// loads only the native protocol on a socket in that folder and a pipe sink
// at the rate asked for, which writes what it renders into a FIFO at the pace
// of the system clock, and is stopped by its own process id.
// route_alsa_default() points this process's ALSA "default" PCM at it
// through ALSA_CONFIG_PATH.
//
// The FIFO is what the server mixed, sample for sample, also at a stream's
// start or resume (a sink's monitor misses what the server mixes into audio it
// had already rendered). It is read from the server's start to its end by a
// reader thread: a FIFO nobody reads fills up and holds stale audio, so
// between recordings the reader discards, during one it records.
//
// Thread contract: PulseServer and PulseRecorder are used by one thread (the
// test's). The reader runs on a thread of the server's own; what it records is
// guarded by a lock, and every wait on it is bounded (it reads at least every
// 20 ms).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quelmo::fixtures {

class PulseServer {
  public:
    // Starts the server and waits (at most 10 s) until it takes clients and
    // its sink writes into the FIFO.
    explicit PulseServer(int rate = 48000, int channels = 2);
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // False with the reason in error() when the server could not be started.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    int rate() const { return rate_; }
    int channels() const { return channels_; }
    // "unix:<folder>/native"
    std::string server() const { return "unix:" + folder_ + "native"; }
    std::string sink() const { return "quelmo_pipe"; }
    // The ALSA configuration path that routes "default" to this server.
    std::string alsa_config_path() const;
    // Sets ALSA_CONFIG_PATH for this process (before any PCM is opened).
    void route_alsa_default() const;
    // The server's log (for failure messages).
    std::string log() const;

  private:
    friend class PulseRecorder;

    void start();
    void stop();
    void read_fifo();
    // The recording: begin() clears it and keeps what is read from then on.
    void begin_recording();
    std::vector<int16_t> end_recording();
    size_t recorded_frames() const;
    size_t recorded_trailing_silence() const;
    std::vector<int16_t> recorded() const;

    int rate_;
    int channels_;
    std::string folder_;
    pid_t pid_ = -1;
    int fifo_ = -1;
    std::string error_;
    std::atomic<bool> quit_{false};
    std::atomic<uint64_t> bytes_read_{0};
    std::thread reader_;
    mutable std::mutex mutex_;
    bool recording_ = false;        // guarded by mutex_
    std::vector<int16_t> samples_;  // guarded by mutex_
    size_t silent_frames_ = 0;      // guarded by mutex_
};

// Records what the server's sink renders, from construction until stop(), as
// interleaved 16-bit samples at the sink's rate. One recorder at a time per
// server.
class PulseRecorder {
  public:
    explicit PulseRecorder(PulseServer& server);
    ~PulseRecorder();
    PulseRecorder(const PulseRecorder&) = delete;
    PulseRecorder& operator=(const PulseRecorder&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Frames recorded so far.
    size_t frames() const;
    // Frames recorded since the last sound (a run of zero frames at the end).
    size_t trailing_silence() const;
    // A copy of what was recorded so far.
    std::vector<int16_t> samples() const;
    // Ends the recording and returns it.
    std::vector<int16_t> stop();

  private:
    PulseServer* server_;
    std::string error_;
    bool stopped_ = false;
    std::vector<int16_t> result_;
};

}  // namespace quelmo::fixtures
