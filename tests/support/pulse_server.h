// A private PulseAudio server with one null sink, for tests that need a sound
// device paced by a real clock, and a recorder of what that sink plays.
//
// The server runs from a folder of its own (socket, log, scripts), loads only
// the native protocol on a socket in that folder and a null sink at the rate
// asked for, and is stopped by its own process id. route_alsa_default()
// points this process's ALSA "default" PCM at it through ALSA_CONFIG_PATH.
//
// Thread contract: PulseServer is used by one thread. PulseRecorder reads on
// a thread of its own; its public operations are for the thread that made it.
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
    // Starts the server and waits (at most 10 s) until its sink can be recorded.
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
    std::string sink() const { return "quelmo_null"; }
    // The ALSA configuration path that routes "default" to this server.
    std::string alsa_config_path() const;
    // Sets ALSA_CONFIG_PATH for this process (before any PCM is opened).
    void route_alsa_default() const;
    // The server's log (for failure messages).
    std::string log() const;

  private:
    void start();
    void stop();

    int rate_;
    int channels_;
    std::string folder_;
    pid_t pid_ = -1;
    std::string error_;
};

// Records the monitor of the server's sink in 10 ms pieces, from construction
// until stop(), as interleaved 16-bit samples at the sink's rate.
class PulseRecorder {
  public:
    explicit PulseRecorder(const PulseServer& server);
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
    // Ends the recording (bounded: the reads come every 10 ms) and returns it.
    std::vector<int16_t> stop();

  private:
    int channels_;
    std::string error_;
    mutable std::mutex mutex_;
    std::vector<int16_t> samples_;  // guarded by mutex_
    size_t silent_frames_ = 0;      // guarded by mutex_
    std::atomic<bool> quit_{false};
    std::thread reader_;
};

}  // namespace quelmo::fixtures
