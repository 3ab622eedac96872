/*
 * Starts a private PulseAudio daemon as a child process and reads what its pipe sink renders.
 * start() writes a startup script and an ALSA configuration into a fresh temporary folder, makes
 * the FIFO and starts the reader thread before forking the server, then polls until bytes arrive
 * in the FIFO and a monitor record stream opens. The reader thread (read_fifo) runs until stop()
 * sets quit_, keeping whole frames in samples_ under mutex_ only while recording_ is set.
 * PulseRecorder drives a recording through the friend methods begin_recording and end_recording
 * and keeps the result once stopped.
 */
#include "tests/support/pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quelmo::fixtures {

namespace {

// Returns false when the file cannot be opened or written, since the stream's state after flush
// reflects both.
bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

pa_sample_spec sample_spec(int rate, int channels) {
    pa_sample_spec ss{};
    ss.format = PA_SAMPLE_S16LE;
    ss.rate = static_cast<uint32_t>(rate);
    ss.channels = static_cast<uint8_t>(channels);
    return ss;
}

// A record stream on the sink's monitor opens once the server takes
// clients; false, with the reason, while it does not (yet).
bool takes_clients(const std::string& server, const std::string& sink, int rate, int channels,
                   std::string* why) {
    const pa_sample_spec ss = sample_spec(rate, channels);
    int err = 0;
    // Opening a record stream on the sink's monitor shows both that the socket accepts clients and
    // that the named sink exists; the stream is freed at once.
    const std::string monitor = sink + ".monitor";
    pa_simple* s = pa_simple_new(server.c_str(), "quelmo-tests", PA_STREAM_RECORD, monitor.c_str(), "probe",
                                 &ss, nullptr, nullptr, &err);
    if (!s) {
        if (why) *why = pa_strerror(err);
        return false;
    }
    pa_simple_free(s);
    return true;
}

struct PrivateServer {
    std::string binary;     // empty when none was unpacked
    std::string modules;    // its module folder
    std::string libraries;  // LD_LIBRARY_PATH for it
};

// The module folder is the "modules" subfolder of a usr/lib entry whose name starts with "pulse-"
// (the last one listed if several match); the library path joins the arch's pulseaudio folder, the
// arch folder and that module folder.
PrivateServer private_pulseaudio() {
    namespace fs = std::filesystem;
    const fs::path root = QUELMO_SOUND_SERVERS_DIR;
    const fs::path binary = root / "usr/bin/pulseaudio";
    std::error_code ec;
    // An empty binary makes start() fall back to /usr/bin/pulseaudio.
    if (!fs::exists(binary, ec)) return {};
    PrivateServer s;
    s.binary = binary.string();
    for (const auto& e : fs::directory_iterator(root / "usr/lib", ec))
        if (e.path().filename().string().starts_with("pulse-")) s.modules = (e.path() / "modules").string();
    const fs::path lib = root / "usr/lib" / QUELMO_LIBRARY_ARCH;
    s.libraries = (lib / "pulseaudio").string() + ":" + lib.string() + ":" + s.modules;
    return s;
}

}  // namespace

PulseServer::PulseServer(int rate, int channels) : rate_(rate), channels_(channels) {
    start();
}

PulseServer::~PulseServer() {
    stop();
}

std::string PulseServer::alsa_config_path() const {
    // The system's alsa.conf comes first, so the folder's asound.conf, which redefines the default
    // PCM and control, is read after it and overrides them.
    return "/usr/share/alsa/alsa.conf:" + folder_ + "asound.conf";
}

void PulseServer::route_alsa_default() const {
    ::setenv("ALSA_CONFIG_PATH", alsa_config_path().c_str(), 1);
}

std::string PulseServer::log() const {
    std::ifstream in(folder_ + "log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void PulseServer::start() {
    // mkdtemp replaces the XXXXXX in place, so templ holds the new folder's path afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "quelmo-pulse-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
        error_ = "cannot make the server's folder";
        return;
    }
    folder_ = templ + "/";
    const std::string socket = folder_ + "native";
    const std::string fifo = folder_ + "cap.fifo";
    std::ostringstream script;
    // The script loads only the native protocol on the folder's socket with anonymous access and a
    // pipe sink at the test's rate and channels paced by the system clock, then makes that sink
    // the default so clients naming no sink reach it.
    script << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n"
           << "load-module module-pipe-sink file=" << fifo << " sink_name=" << sink()
           << " format=s16le rate=" << rate_ << " channels=" << channels_
           << " use_system_clock_for_timing=yes\n"
           << "set-default-sink " << sink() << "\n";
    const std::string alsa = "pcm.!default { type pulse server \"unix:" + socket + "\" }\n" +
                             "ctl.!default { type pulse server \"unix:" + socket + "\" }\n";
    if (!write_text(folder_ + "default.pa", script.str()) || !write_text(folder_ + "asound.conf", alsa)) {
        error_ = "cannot write the server's configuration";
        return;
    }

    // The FIFO is ours, and read from before the server opens it, so that not
    // a byte of what the sink writes is lost or left to grow stale.
    if (::mkfifo(fifo.c_str(), 0600) != 0 ||
        (fifo_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        error_ = std::string("cannot make the sink's FIFO: ") + std::strerror(errno);
        return;
    }
    // The reader starts before any server exists; until a writer opens the FIFO its reads return 0
    // and it sleeps briefly between them.
    reader_ = std::thread([this] { read_fifo(); });

    // Everything the child needs is made before the fork: only exec follows it.
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "-F",
                                     folder_ + "default.pa",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=no",
                                     "--disable-shm=yes",
                                     "--log-target=file:" + folder_ + "log"};
    // The inherited HOME, PULSE_* and XDG_RUNTIME_DIR entries are dropped and replaced by the
    // folder, so the server reads no setup of the user's and its runtime files stay in the folder.
    std::vector<std::string> env = {"HOME=" + folder_, "PULSE_RUNTIME_PATH=" + folder_,
                                    "XDG_RUNTIME_DIR=" + folder_};
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("HOME=") || v.starts_with("PULSE_") || v.starts_with("XDG_RUNTIME_DIR=")) continue;
        env.emplace_back(v);
    }
    // The server unpacked beside the project (never installed: it would
    // change the machine's sound setup), else the machine's own.
    const PrivateServer unpacked = private_pulseaudio();
    const std::string binary = unpacked.binary.empty() ? "/usr/bin/pulseaudio" : unpacked.binary;
    if (::access(binary.c_str(), X_OK) != 0) {
        error_ = binary + " is missing (scripts/sound-servers.sh unpacks PulseAudio into build-servers/)";
        return;
    }
    if (!unpacked.binary.empty()) {
        args.push_back("--dl-search-path=" + unpacked.modules);
        // An inherited LD_LIBRARY_PATH is replaced, not extended, so the unpacked libraries are
        // the ones searched.
        std::erase_if(env, [](const std::string& e) { return e.starts_with("LD_LIBRARY_PATH="); });
        env.push_back("LD_LIBRARY_PATH=" + unpacked.libraries);
    }
    // argv and envp point into the strings of args and env, which stay alive through the fork and
    // exec.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        error_ = std::string("fork failed: ") + std::strerror(errno);
        return;
    }
    // Only prctl, execve and _exit run in the child; exit code 127 marks an execve that failed.
    if (pid_ == 0) {
        // The server goes with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }

    // Polls every 50 ms for up to 10 s; readiness needs both bytes from the sink in the FIFO and a
    // monitor stream that opens.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string why;
    for (;;) {
        int status = 0;
        // A server that already exited is reaped here and pid_ is cleared, so stop() will not
        // signal that id.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "pulseaudio ended at its start (status " + std::to_string(status) + "): " + log();
            return;
        }
        if (bytes_read_.load() > 0 && takes_clients(server(), sink(), rate_, channels_, &why)) return;
        if (std::chrono::steady_clock::now() > end) {
            error_ = "pulseaudio did not write into its FIFO and take clients within 10 s (" + why + ", " +
                     std::to_string(bytes_read_.load()) + " bytes read): " + log();
            // The log was read into error_ above, before stop() removes the folder that holds it.
            stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void PulseServer::stop() {
    // Gives the server 3 s to end on SIGTERM, polling every 10 ms, then sends SIGKILL and waits
    // for it.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
    }
    // The reader notices quit_ within about one poll timeout of 20 ms, so the join returns soon.
    quit_ = true;
    if (reader_.joinable()) reader_.join();
    // The FIFO is closed only after the join, so the reader never reads a descriptor that is
    // already closed.
    if (fifo_ >= 0) {
        ::close(fifo_);
        fifo_ = -1;
    }
    // Removing the folder deletes the socket, FIFO, scripts and log; log() returns empty text
    // afterwards.
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }
}

// ---- the FIFO's reader and the recorder -------------------------------------------

void PulseServer::read_fifo() {
    const size_t frame = static_cast<size_t>(channels_) * 2;
    std::vector<char> buf(16384);
    size_t held = 0;  // bytes of a frame that a read split
    while (!quit_.load()) {
        pollfd p{fifo_, POLLIN, 0};
        ::poll(&p, 1, 20);
        // New bytes land after the held part of a frame, so every pass sees whole frames starting
        // at the buffer's front.
        const ssize_t n = ::read(fifo_, buf.data() + held, buf.size() - held);
        // A nonblocking FIFO gives EAGAIN while a writer is open but idle and 0 while no writer
        // holds it; the short sleep on 0 keeps the loop from spinning. Any other error ends the
        // reader.
        if (n <= 0) {
            // No writer yet (end of file), or nothing written since the last read.
            if (n == 0 || errno == EAGAIN || errno == EINTR) {
                if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            break;
        }
        // Counts every byte, recording or not; start() uses it to see that the sink writes.
        bytes_read_ += static_cast<uint64_t>(n);
        const size_t have = held + static_cast<size_t>(n);
        // Example, stereo (frame 4): held 2 and n 4093 give have 4095 and whole 4092, so 3 bytes
        // are moved to the front for the next read.
        const size_t whole = have / frame * frame;
        {
            std::lock_guard lock(mutex_);
            // Outside a recording the bytes are read and dropped, which keeps the FIFO drained of
            // stale audio.
            if (recording_) {
                const auto* s = reinterpret_cast<const int16_t*>(buf.data());
                const size_t count = whole / 2;
                for (size_t i = 0; i < count; i += static_cast<size_t>(channels_)) {
                    bool zero = true;
                    for (int c = 0; c < channels_; ++c) zero = zero && s[i + static_cast<size_t>(c)] == 0;
                    // Counts consecutive all-zero frames up to the newest; any frame with a
                    // nonzero sample resets the count to 0.
                    silent_frames_ = zero ? silent_frames_ + 1 : 0;
                }
                samples_.insert(samples_.end(), s, s + count);
            }
        }
        held = have - whole;
        if (held) std::memmove(buf.data(), buf.data() + whole, held);
    }
}

void PulseServer::begin_recording() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    silent_frames_ = 0;
    recording_ = true;
}

std::vector<int16_t> PulseServer::end_recording() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    silent_frames_ = 0;
    // samples_ is left moved-from; begin_recording clears it before it is used again.
    return std::move(samples_);
}

size_t PulseServer::recorded_frames() const {
    std::lock_guard lock(mutex_);
    return samples_.size() / static_cast<size_t>(channels_);
}

size_t PulseServer::recorded_trailing_silence() const {
    std::lock_guard lock(mutex_);
    return silent_frames_;
}

std::vector<int16_t> PulseServer::recorded() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

// With a failed server the recorder keeps the error and never starts a recording, so the getters
// fall back to the empty result_.
PulseRecorder::PulseRecorder(PulseServer& server) : server_(&server) {
    if (!server.ok()) {
        error_ = "no server: " + server.error();
        return;
    }
    server.begin_recording();
}

PulseRecorder::~PulseRecorder() {
    stop();
}

size_t PulseRecorder::frames() const {
    // After stop() the count comes from the kept result; before it, from the server's live buffer
    // under its lock.
    return stopped_ || !ok() ? result_.size() / static_cast<size_t>(server_->channels())
                             : server_->recorded_frames();
}

size_t PulseRecorder::trailing_silence() const {
    return stopped_ || !ok() ? 0 : server_->recorded_trailing_silence();
}

std::vector<int16_t> PulseRecorder::samples() const {
    return stopped_ || !ok() ? result_ : server_->recorded();
}

std::vector<int16_t> PulseRecorder::stop() {
    // Only the first stop() takes the recording; later calls, the destructor's included, return
    // the same kept copy.
    if (!stopped_ && ok()) {
        stopped_ = true;
        result_ = server_->end_recording();
    }
    return result_;
}

}  // namespace quelmo::fixtures
