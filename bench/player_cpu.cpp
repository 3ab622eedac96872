// The processor time the whole player uses while it plays: the main window
// runs offscreen and plays a PCM stereo cart at 48 kHz, into the capture sink
// on its real-time clock, and through ALSA's "default" routed to each sound
// server a desktop may run, each the tests' private server with its clocked
// pipe sink: PulseAudio (with shared memory, as a desktop runs it), and
// PipeWire reached through pipewire-pulse and through PipeWire's own ALSA
// plugin, which runs inside the player's process. Reports the process's CPU over the measured
// seconds of play, per thread too (the user-interface thread, the wave
// output's callback thread and the others by name), and the same for a
// stretch of idle before the play; and the server's own CPU meanwhile.
//   bench_player_cpu [seconds] [clocked|pulse|pipewire-pulse|pipewire-alsa|both|all]
// ("both": the capture sink and PulseAudio; "all", the default: every one.)
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/main_window.h"
#include "app/message_service.h"
#include "app/playback.h"
#include "app/playback_controls.h"
#include "platform/file_names.h"
#include "platform/profile.h"
#include "platform/waveout.h"
#include "platform/waveout_capture.h"
#include "tests/support/cart_fixtures.h"
#include "tests/support/sound_server.h"

namespace {

using quelmo::fixtures::CartSpec;
using quelmo::fixtures::TempFolder;

pid_t gettid_() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

double process_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double rusage_cpu() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Seconds on the processor of one thread (or, with task == 0, of a process).
double schedstat_seconds(const std::string& path) {
    std::ifstream in(path);
    unsigned long long ns = 0;
    in >> ns;
    return static_cast<double>(ns) / 1e9;
}

// Seconds on the processor of every thread of another process (its
// schedstat alone counts the main thread, and servers mix on others).
double process_seconds(pid_t pid) {
    double s = 0;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(base.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') s += schedstat_seconds(base + "/" + e->d_name + "/schedstat");
        closedir(d);
    }
    return s;
}

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
}

struct ThreadSample {
    std::string name;
    double seconds = 0;
    long wakeups = 0;  // voluntary context switches: how often it slept and woke
};

long voluntary_switches(const std::string& status_path) {
    std::ifstream in(status_path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    return 0;
}

std::map<pid_t, ThreadSample> sample_threads() {
    std::map<pid_t, ThreadSample> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        out[tid] = {read_line(base + "/comm"), schedstat_seconds(base + "/schedstat"),
                    voluntary_switches(base + "/status")};
    }
    closedir(d);
    return out;
}

std::atomic<pid_t> g_callback_tid{0};

// Runs the event loop for the given time; the loop sleeps in the dispatcher
// as the program's own would.
void run_for(QApplication& app, double seconds) {
    QTimer::singleShot(std::chrono::milliseconds(static_cast<int>(seconds * 1000)), &app,
                       [&app] { app.quit(); });
    app.exec();
}

struct Figures {
    double wall = 0, cpu = 0, rusage = 0;
    std::map<pid_t, ThreadSample> before, after;
};

Figures measure(QApplication& app, double seconds) {
    Figures f;
    f.before = sample_threads();
    const double c0 = process_cpu(), r0 = rusage_cpu();
    QElapsedTimer t;
    t.start();
    run_for(app, seconds);
    f.wall = static_cast<double>(t.nsecsElapsed()) / 1e9;
    f.cpu = process_cpu() - c0;
    f.rusage = rusage_cpu() - r0;
    f.after = sample_threads();
    return f;
}

// The thread of the PipeWire fixture that reads its sink's FIFO: in this
// process, but no part of the player.
bool fixture_thread(const ThreadSample& s) {
    return s.name == quelmo::fixtures::kSoundFifoThreadName;
}

void report(const char* what, const Figures& f, pid_t server) {
    double fixture = 0;
    for (const auto& [tid, s] : f.after) {
        const auto b = f.before.find(tid);
        if (fixture_thread(s)) fixture += s.seconds - (b == f.before.end() ? 0.0 : b->second.seconds);
    }
    std::printf("%s: %.2f s wall, process %.3f%% of one core (getrusage %.3f%%)", what, f.wall,
                100.0 * (f.cpu - fixture) / f.wall, 100.0 * (f.rusage - fixture) / f.wall);
    if (fixture > 0)
        std::printf(", leaving out the fixture's FIFO reader (which used %.3f%%)", 100.0 * fixture / f.wall);
    std::printf("\n");
    std::vector<std::tuple<double, long, std::string>> rows;
    const pid_t pid = getpid();
    for (const auto& [tid, s] : f.after) {
        const auto b = f.before.find(tid);
        const double used = s.seconds - (b == f.before.end() ? 0.0 : b->second.seconds);
        const long woke = s.wakeups - (b == f.before.end() ? 0 : b->second.wakeups);
        std::string label = s.name;
        if (tid == pid) label = "user-interface (" + s.name + ")";
        if (tid == g_callback_tid.load()) label = "wave output callback";
        rows.emplace_back(used, woke, label + " [" + std::to_string(tid) + "]");
    }
    std::sort(rows.rbegin(), rows.rend());
    for (const auto& [used, woke, label] : rows)
        if (100.0 * used / f.wall >= 0.005)
            std::printf("    %7.3f%%  %6.0f wake-ups/s  %s\n", 100.0 * used / f.wall, woke / f.wall,
                        label.c_str());
    (void)server;
}

// ---- the player -------------------------------------------------------------

// The processor seconds of a server process so far.
using ServerCpu = std::function<double()>;

bool play_once(QApplication& app, const char* name, double seconds, const ServerCpu& server) {
    TempFolder program, carts;
    quelmo::ScopedExecutableFolder exe(program.path());
    quelmo::profile::write_values(program.file("quelmo.ini"), "Params",
                                  {{"VeskAudioDir", carts.path()}, {"InvFile", ""}});
    CartSpec cart;
    cart.format = quelmo::fixtures::format_byte(quelmo::CartAudioCode::PCM, true);
    cart.rate_code = 0;
    const int frames = static_cast<int>((seconds + 3.0) * 48000);
    cart.audio = quelmo::fixtures::pcm_tone_be(frames, 2, 48000, 440.0, 0.5);
    const std::string path = carts.file("1000.daf");
    quelmo::fixtures::write_cart_file(path, cart);

    auto w = std::make_unique<quelmo::TZy2>();
    w->show();
    run_for(app, 1.0);  // the list build and the first paints
    auto& wave = w->playback()->player().WaveOut();
    wave.OnBufferReady = [](mm::TObject*, mm::TMMWaveHdr*) {
        if (g_callback_tid.load() == 0) g_callback_tid = gettid_();
    };

    const Figures idle = measure(app, 2.0);
    w->PlayCart(QString::fromStdString(path));
    run_for(app, 0.5);
    if (!(wave.State() & mm::wosPlay)) {
        std::printf("%s: the cart did not start\n", name);
        return false;
    }
    const double server0 = server ? server() : 0;
    const Figures play = measure(app, seconds);
    const bool still = (wave.State() & mm::wosPlay) != 0;
    std::printf("== %s\n", name);
    report("idle before play", idle, 0);
    report("playing", play, 0);
    if (server)
        std::printf("    (the server meanwhile: %.3f%% of one core)\n",
                    100.0 * (server() - server0) / play.wall);
    if (!still) std::printf("    [the cart stopped before the end of the measurement]\n");
    wave.OnBufferReady = nullptr;
    g_callback_tid = 0;
    w.reset();
    run_for(app, 0.2);
    return still;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const std::string mode = argc > 2 ? argv[2] : "all";
    auto wanted = [&](const char* m) {
        return mode == m || mode == "all" ||
               (mode == "both" && (std::strcmp(m, "clocked") == 0 || std::strcmp(m, "pulse") == 0));
    };
    QApplication app(argc, argv);
    quelmo::routeEngineMessages();
    quelmo::ScopedMessageRecorder messages;
    bool ok = true;
    if (wanted("clocked")) {
        auto sink =
            std::make_shared<quelmo::platform::CaptureSink>(quelmo::platform::CaptureCompletion::Clocked);
        sink->set_recording(false);
        quelmo::platform::ScopedWaveOutBackend scope(sink);
        ok = play_once(app, "clocked capture sink", seconds, nullptr) && ok;
    }
    using quelmo::fixtures::SoundServerKind;
    for (const auto& [kind, name] :
         {std::pair{SoundServerKind::PulseAudio, "PulseAudio pipe sink"},
          std::pair{SoundServerKind::PipeWirePulse, "PipeWire pipe sink through pipewire-pulse"},
          std::pair{SoundServerKind::PipeWireAlsa, "PipeWire pipe sink through its ALSA plugin"}}) {
        if (!wanted(kind == SoundServerKind::PulseAudio ? "pulse"
                                                        : quelmo::fixtures::sound_server_name(kind)))
            continue;
        quelmo::fixtures::SoundServer server(48000, 2, kind, true);
        if (!server.ok()) {
            std::fprintf(stderr, "%s did not start: %s\n", server.name(), server.error().c_str());
            ok = false;
            continue;
        }
        server.route_alsa_default();
        const std::vector<pid_t> pids = server.server_pids();
        const auto cpu = [pids] {
            double s = 0;
            for (const pid_t p : pids) s += process_seconds(p);
            return s;
        };
        ok = play_once(app, name, seconds, cpu) && ok;
    }
    if (!messages.service.shown.empty())
        for (const auto& m : messages.service.shown)
            std::printf("message: %s\n", m.text.toStdString().c_str());
    return ok ? 0 : 1;
}
