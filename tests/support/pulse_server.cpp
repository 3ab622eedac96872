#include "tests/support/pulse_server.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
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

// A record stream on the sink's monitor with reads of about 10 ms; null and
// the reason when the server does not take it.
pa_simple* open_monitor(const std::string& server, const std::string& sink, int rate, int channels,
                        std::string* why) {
    const pa_sample_spec ss = sample_spec(rate, channels);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(rate / 100 * channels * 2);
    int err = 0;
    const std::string monitor = sink + ".monitor";
    pa_simple* s = pa_simple_new(server.c_str(), "quelmo-tests", PA_STREAM_RECORD, monitor.c_str(), "monitor",
                                 &ss, nullptr, &attr, &err);
    if (!s && why) *why = pa_strerror(err);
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
    std::string templ = (std::filesystem::temp_directory_path() / "quelmo-pulse-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
        error_ = "cannot make the server's folder";
        return;
    }
    folder_ = templ + "/";
    const std::string socket = folder_ + "native";
    std::ostringstream script;
    script << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=" << sink() << " rate=" << rate_
           << " channels=" << channels_ << "\n"
           << "set-default-sink " << sink() << "\n";
    const std::string alsa = "pcm.!default { type pulse server \"unix:" + socket + "\" }\n" +
                             "ctl.!default { type pulse server \"unix:" + socket + "\" }\n";
    if (!write_text(folder_ + "default.pa", script.str()) || !write_text(folder_ + "asound.conf", alsa)) {
        error_ = "cannot write the server's configuration";
        return;
    }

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
    std::vector<std::string> env = {"HOME=" + folder_, "PULSE_RUNTIME_PATH=" + folder_,
                                    "XDG_RUNTIME_DIR=" + folder_};
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (v.starts_with("HOME=") || v.starts_with("PULSE_") || v.starts_with("XDG_RUNTIME_DIR=")) continue;
        env.emplace_back(v);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string binary = "/usr/bin/pulseaudio";
    if (::access(binary.c_str(), X_OK) != 0) {
        error_ = binary + " is missing (scripts/setup.sh installs pulseaudio)";
        return;
    }

    pid_ = ::fork();
    if (pid_ < 0) {
        error_ = std::string("fork failed: ") + std::strerror(errno);
        return;
    }
    if (pid_ == 0) {
        // The server goes with the test process, however that ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execve(binary.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string why;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "pulseaudio ended at its start (status " + std::to_string(status) + "): " + log();
            return;
        }
        if (pa_simple* s = open_monitor(server(), sink(), rate_, channels_, &why)) {
            pa_simple_free(s);
            return;
        }
        if (std::chrono::steady_clock::now() > end) {
            error_ = "pulseaudio did not take a recording within 10 s (" + why + "): " + log();
            stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void PulseServer::stop() {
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
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }
}

// ---- recorder ------------------------------------------------------------------

PulseRecorder::PulseRecorder(const PulseServer& server) : channels_(server.channels()) {
    if (!server.ok()) {
        error_ = "no server: " + server.error();
        return;
    }
    pa_simple* s = open_monitor(server.server(), server.sink(), server.rate(), server.channels(), &error_);
    if (!s) {
        error_ = "cannot record the sink's monitor: " + error_;
        return;
    }
    // One read before the sound starts: the recording runs from then on.
    std::vector<int16_t> piece(static_cast<size_t>(server.rate() / 100 * channels_));
    int err = 0;
    if (pa_simple_read(s, piece.data(), piece.size() * 2, &err) < 0) {
        error_ = std::string("the first read of the monitor failed: ") + pa_strerror(err);
        pa_simple_free(s);
        return;
    }
    reader_ = std::thread([this, s, n = piece.size()] {
        std::vector<int16_t> buf(n);
        int e = 0;
        while (!quit_.load()) {
            if (pa_simple_read(s, buf.data(), buf.size() * 2, &e) < 0) break;
            std::lock_guard lock(mutex_);
            for (size_t i = 0; i < buf.size(); i += static_cast<size_t>(channels_)) {
                bool zero = true;
                for (int c = 0; c < channels_; ++c) zero = zero && buf[i + static_cast<size_t>(c)] == 0;
                silent_frames_ = zero ? silent_frames_ + 1 : 0;
            }
            samples_.insert(samples_.end(), buf.begin(), buf.end());
        }
        pa_simple_free(s);
    });
}

PulseRecorder::~PulseRecorder() {
    stop();
}

size_t PulseRecorder::frames() const {
    std::lock_guard lock(mutex_);
    return samples_.size() / static_cast<size_t>(channels_);
}

size_t PulseRecorder::trailing_silence() const {
    std::lock_guard lock(mutex_);
    return silent_frames_;
}

std::vector<int16_t> PulseRecorder::samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

std::vector<int16_t> PulseRecorder::stop() {
    quit_ = true;
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    return samples_;
}

}  // namespace quelmo::fixtures
