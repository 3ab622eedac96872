// A private sound server with one clocked pipe sink, for tests that need a
// sound device paced by a real clock, and a recorder of what that sink
// rendered. Three kinds, as the program meets them on a desktop:
//   - PulseAudio, with ALSA's "default" through ALSA's pulse plugin;
//   - PipeWire (with WirePlumber and pipewire-pulse), ALSA's "default" through
//     the pulse plugin to pipewire-pulse;
//   - the same PipeWire, ALSA's "default" through PipeWire's own ALSA plugin.
// The kind comes from QUELMO_TEST_SOUND_SERVER (pulseaudio, pipewire-pulse or
// pipewire-alsa; PulseAudio when unset), so that CTest runs one test binary
// on each.
//
// The servers are the ones scripts/sound-servers.sh unpacked into
// build-servers/ (never installed: they would change the machine's sound
// setup), else the machine's own. Each runs from a folder of its own
// (sockets, logs, configuration, FIFO) and is ended with all it started,
// also when the test process dies (a parent-death signal, and for PipeWire a
// watch on the test's process id by the group's shell).
// route_alsa_default() points this process's ALSA "default" PCM at it.
//
// The FIFO is what the server mixed, sample for sample, also at a stream's
// start or resume (a sink's monitor misses what the server mixes into audio it
// had already rendered). It is read from the server's start to its end by a
// reader thread: a FIFO nobody reads fills up and holds stale audio, so
// between recordings the reader discards, during one it records. PipeWire's
// pipe sink writes nothing while no stream plays, so the fixture keeps a
// stream of zeros playing into it for the server's life: silence is then
// written as a sound card plays it, and zeros mix in exactly.
//
// A PulseAudio server can also be given a null sink as its default sink
// (make_null_sink_default()), the sink PulseAudio loads as its "Dummy Output"
// on a machine without a sound card. It has no clock of a device: while no
// stream plays it renders ahead in blocks of up to 2 s, and a new stream is
// played only at its next render. What it renders is recorded from its
// monitor (a SoundRecorder on SoundTap::NullSinkMonitor). A monitor misses
// what the sink mixes into audio it had rendered before the recorder
// started (the first 0.1 to 0.2 s of a stream then), so its recorder waits
// for the sink's next render; from then on every stream's first and last
// frames were recorded (50 of 50 runs). The pipe sink stays loaded and goes
// on writing into its FIFO.
//
// A user's sound settings never reach a test: the servers read configuration
// files of their own (no /etc/pulse/daemon.conf, no /etc/wireplumber), and the
// test process and its aplay have the user's PULSE_* and PIPEWIRE_* variables
// cleared and a client.conf of the server's own. WirePlumber's device
// monitors (ALSA, V4L2, libcamera, bluez) are off: the pipe sink is the only
// device, and the machine's cards and cameras are left alone.
//
// Thread contract: SoundServer and SoundRecorder are used by one thread (the
// test's). The FIFO's reader runs on a thread of the server's own, a monitor's
// on the thread of libpulse's main loop that its recorder starts; what each
// records is guarded by a lock of its own (RecordedSamples), and every wait
// on it is bounded (the FIFO is read at least every 20 ms, a monitor as the
// server sends it; connecting to it waits at most 5 s for each step).
// Stopping the server waits at most 5 s; a monitor's recorder stops at once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelmo::fixtures {

// The name of the thread that reads the sink's FIFO (benchmarks of a
// process's CPU leave it out).
inline constexpr const char* kSoundFifoThreadName = "sound-fifo";

enum class SoundServerKind { PulseAudio, PipeWirePulse, PipeWireAlsa };

// What a recorder records: the pipe sink's FIFO, or the null sink's monitor.
enum class SoundTap { PipeSink, NullSinkMonitor };

// The samples a reader keeps while a recording runs, and the run of silence
// at their end. The reader adds; the test's thread begins, reads and ends.
// Every member takes the lock.
class RecordedSamples {
  public:
    explicit RecordedSamples(int channels) : channels_(channels) {}
    // Clears the samples and keeps what is added from here on.
    void begin();
    // Ends the recording and returns it.
    std::vector<int16_t> end();
    // `count` interleaved samples of whole frames; dropped unless recording.
    void add(const int16_t* samples, size_t count);
    size_t frames() const;
    size_t trailing_silence() const;
    std::vector<int16_t> samples() const;

  private:
    const int channels_;
    mutable std::mutex mutex_;
    bool recording_ = false;        // guarded by mutex_
    std::vector<int16_t> samples_;  // guarded by mutex_
    size_t silent_frames_ = 0;      // guarded by mutex_
};

// "pulseaudio", "pipewire-pulse", "pipewire-alsa".
const char* sound_server_name(SoundServerKind kind);
// The kind of that name; none for another name.
std::optional<SoundServerKind> sound_server_named(std::string_view name);
// The kind QUELMO_TEST_SOUND_SERVER names (PulseAudio when unset); false in
// `known` when it names none (the kind is then PulseAudio).
SoundServerKind sound_server_from_environment(bool* known = nullptr);

class SoundServer {
  public:
    // Starts the server and waits until it takes clients and its sink writes
    // into the FIFO (at most 10 s for each: PipeWire's pulse server first,
    // then the sink). PulseAudio's tests run it without shared
    // memory, so that a client's stall never holds a block the server waits
    // for; a benchmark of what a desktop's player costs runs it with.
    explicit SoundServer(int rate = 48000, int channels = 2,
                         SoundServerKind kind = sound_server_from_environment(), bool shared_memory = false);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // False with the reason in error() when the server could not be started.
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    SoundServerKind kind() const { return kind_; }
    const char* name() const { return sound_server_name(kind_); }
    bool pipewire() const { return kind_ != SoundServerKind::PulseAudio; }
    int rate() const { return rate_; }
    int channels() const { return channels_; }
    // The PulseAudio protocol's address: "unix:<folder>native" for
    // PulseAudio, "unix:<folder>pulse/native" for pipewire-pulse (the folder
    // named without a space).
    std::string server() const;
    std::string sink() const { return "quelmo_pipe"; }
    // PulseAudio only: loads a null sink at the server's rate and makes it
    // the default sink, so that streams opened from then on play into it.
    // Empty when done (also when it was already), else why not.
    std::string make_null_sink_default();
    bool has_null_sink() const { return null_sink_loaded_; }
    std::string null_sink() const { return "quelmo_null"; }
    // The ALSA configuration path that routes "default" to this server.
    std::string alsa_config_path() const;
    // Sets ALSA_CONFIG_PATH for this process (before any PCM is opened), the
    // clients' settings (see below), and for PipeWire's plugin what its
    // library needs to load and find the server.
    void route_alsa_default() const;
    // The environment a child process (aplay) needs for the same route, as
    // NAME=VALUE entries to add to its own (from which the user's sound
    // settings are left out).
    std::vector<std::string> alsa_environment() const;
    // The processes of the server, for their processor time: pulseaudio, or
    // PipeWire's graph (pipewire) and pipewire-pulse; not WirePlumber, which
    // only links streams, nor the fixture's stream of zeros.
    std::vector<pid_t> server_pids() const;
    // Every process the server runs: for PipeWire also WirePlumber, the
    // session's bus and the shell that started them.
    std::vector<pid_t> processes() const;
    // The server's logs (for failure messages).
    std::string log() const;

  private:
    friend class SoundRecorder;

    // The clients' settings: this server, and a client.conf of its own.
    std::vector<std::string> client_environment() const;
    // Clears this process's sound-client settings from the user's session
    // (PULSE_SINK, PULSE_LATENCY_MSEC, PIPEWIRE_REMOTE, PIPEWIRE_NODE,
    // PIPEWIRE_LATENCY, ...) and sets the clients' settings.
    void use_own_client_settings() const;
    // The folder, by a path without a space.
    std::string spaceless_folder() const;
    void start();
    void start_pulseaudio();
    void start_pipewire();
    bool start_zero_stream();
    // Runs pactl with `args` on this server (at most 5 s); true when it succeeded.
    bool pactl(std::vector<std::string> args) const;
    void wait_until_ready(const char* what);
    void stop();
    void read_fifo();

    SoundServerKind kind_;
    bool shared_memory_;
    int rate_;
    int channels_;
    std::string folder_;
    pid_t pid_ = -1;        // PipeWire: also the process group of all it started
    pid_t zeros_pid_ = -1;  // PipeWire: the stream of zeros
    int fifo_ = -1;
    int folder_fd_ = -1;  // the folder, for its address under a TMPDIR with a space
    std::string error_;
    std::atomic<bool> quit_{false};
    std::atomic<uint64_t> bytes_read_{0};
    std::thread reader_;
    RecordedSamples fifo_samples_;
    bool null_sink_loaded_ = false;
};

class MonitorReader;

// Records what the server's sink renders, from construction until stop(), as
// interleaved 16-bit samples at the sink's rate: the pipe sink's FIFO, or the
// null sink's monitor (once the server has one). One recorder of the pipe
// sink at a time per server.
class SoundRecorder {
  public:
    // A monitor's recorder is ready once the sink's first render since its
    // start has come (up to 2 s on an idle null sink, at most 5 s waited):
    // a stream that starts from then on is recorded from its first frame.
    explicit SoundRecorder(SoundServer& server, SoundTap tap = SoundTap::PipeSink);
    ~SoundRecorder();
    SoundRecorder(const SoundRecorder&) = delete;
    SoundRecorder& operator=(const SoundRecorder&) = delete;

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
    SoundServer* server_;
    std::unique_ptr<RecordedSamples> own_;  // the monitor's
    std::unique_ptr<MonitorReader> monitor_;
    RecordedSamples* samples_ = nullptr;  // the FIFO's or own_
    std::string error_;
    bool stopped_ = false;
    std::vector<int16_t> result_;
};

// Runs aplay of `wav` on the server's route, as a desktop's own player would
// play there, for at most `limit`: its exit status, or -1 when it could not
// run or was stopped at the limit.
int aplay_on_route(const SoundServer& server, const std::string& wav, std::chrono::milliseconds limit);

}  // namespace quelmo::fixtures
