#include "tests/support/sound_server.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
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
#include <functional>
#include <sstream>

extern char** environ;

namespace quelmo::fixtures {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

pa_sample_spec sample_spec(int rate, int channels) {
    pa_sample_spec ss{};
    ss.format = PA_SAMPLE_S16LE;
    ss.rate = static_cast<uint32_t>(rate);
    ss.channels = static_cast<uint8_t>(channels);
    return ss;
}

// A record stream on the sink's monitor opens once the server takes
// clients and has the sink; false, with the reason, while it does not (yet).
bool takes_clients(const std::string& server, const std::string& sink, int rate, int channels,
                   std::string* why) {
    const pa_sample_spec ss = sample_spec(rate, channels);
    int err = 0;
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

bool has_prefix(std::string_view v, std::initializer_list<const char*> prefixes) {
    for (const char* p : prefixes)
        if (v.starts_with(p)) return true;
    return false;
}

// A sound client's setting from the user's session: a server, a sink or a
// PipeWire target, a latency, a client.conf, stream properties. Any of them
// would change where or how a test plays. Only the libraries' log settings are
// left, for whoever debugs a test.
bool user_sound_setting(std::string_view entry) {
    if (!has_prefix(entry, {"PULSE_", "PIPEWIRE_"})) return false;
    return !has_prefix(entry, {"PULSE_LOG", "PIPEWIRE_DEBUG", "PIPEWIRE_LOG"});
}

// This process's environment without the entries a private server or its
// clients would otherwise take from the user's session, and with `add`.
std::vector<std::string> child_environment(const std::vector<std::string>& add) {
    std::vector<std::string> env = add;
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (has_prefix(v, {"HOME=", "PULSE_", "XDG_", "PIPEWIRE_", "SPA_", "WIREPLUMBER_",
                           "LD_LIBRARY_PATH=", "DBUS_SESSION_BUS_ADDRESS=", "ALSA_CONFIG_PATH="}))
            continue;
        env.emplace_back(v);
    }
    return env;
}

struct Argv {
    explicit Argv(std::vector<std::string>& strings) {
        for (auto& s : strings) ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    char** get() { return ptrs.data(); }
    std::vector<char*> ptrs;
};

// Starts `binary` with the arguments and environment given, its output into
// `log`, in a process group of its own when `group` (else the caller's), and
// killed when this process ends. Everything the child needs is made before
// the fork: only system calls safe after a fork in a threaded process follow.
pid_t spawn(const std::string& binary, std::vector<std::string> args, std::vector<std::string> env,
            const std::string& log, bool group) {
    Argv argv(args), envp(env);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const pid_t pid = ::fork();
    if (pid != 0) {
        if (out >= 0) ::close(out);
        return pid;
    }
    if (group) ::setpgid(0, 0);
    // Gone with the test process, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    ::execve(binary.c_str(), argv.get(), envp.get());
    ::_exit(127);
}

// Waits for a child, at most `limit`, then kills it; its exit status, or -1
// when it had to be killed.
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Ends a child (and, with `group`, every process of its group): SIGTERM,
// then SIGKILL after `grace`.
void end_child(pid_t pid, bool group, std::chrono::milliseconds grace) {
    const pid_t target = group ? -pid : pid;
    ::kill(target, SIGTERM);
    const auto end = Clock::now() + grace;
    int status = 0;
    bool reaped = false;
    for (;;) {
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
        // The group's other processes are not our children: they are gone
        // once no process is left in the group.
        const bool gone = group ? ::kill(target, 0) != 0 && errno == ESRCH : reaped;
        if (gone && reaped) return;
        if (Clock::now() > end) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(target, SIGKILL);
    if (!reaped) ::waitpid(pid, &status, 0);
}

// Where the servers are: unpacked beside the project (never installed: that
// would change the machine's sound setup), else the machine's own.
struct PulseAudioFiles {
    std::string binary;
    std::string modules;    // when unpacked: its module folder
    std::string libraries;  // when unpacked: LD_LIBRARY_PATH for it
};

PulseAudioFiles pulseaudio_files() {
    const fs::path root = QUELMO_SOUND_SERVERS_DIR;
    const fs::path binary = root / "usr/bin/pulseaudio";
    std::error_code ec;
    if (!fs::exists(binary, ec)) return {"/usr/bin/pulseaudio", {}, {}};
    PulseAudioFiles s;
    s.binary = binary.string();
    for (const auto& e : fs::directory_iterator(root / "usr/lib", ec))
        if (e.path().filename().string().starts_with("pulse-")) s.modules = (e.path() / "modules").string();
    const fs::path lib = root / "usr/lib" / QUELMO_LIBRARY_ARCH;
    s.libraries = (lib / "pulseaudio").string() + ":" + lib.string() + ":" + s.modules;
    return s;
}

// An ALSA plugin: the unpacked copy where there is one, else the machine's.
// Named by path, so that the machine's plugin folder is not needed.
std::string alsa_plugin(const char* file) {
    const fs::path unpacked =
        fs::path(QUELMO_SOUND_SERVERS_DIR) / "usr/lib" / QUELMO_LIBRARY_ARCH / "alsa-lib" / file;
    std::error_code ec;
    if (fs::exists(unpacked, ec)) return unpacked.string();
    return (fs::path("/usr/lib") / QUELMO_LIBRARY_ARCH / "alsa-lib" / file).string();
}

// ALSA's "default" (PCM and control) through the plugin of `type`, each
// named by path.
std::string alsa_default(const std::string& type, const std::string& options) {
    std::string conf;
    for (const char* kind : {"pcm", "ctl"})
        conf += std::string(kind) + "_type." + type + " { lib \"" +
                alsa_plugin(("libasound_module_" + std::string(kind) + "_" + type + ".so").c_str()) +
                "\" }\n";
    for (const char* kind : {"pcm", "ctl"})
        conf += std::string(kind) + ".!default { type " + type + options + " }\n";
    return conf;
}

// A value in a module's arguments, quoted: the folder is under TMPDIR, which
// may hold a space.
std::string quoted(const std::string& value) {
    return "\"" + value + "\"";
}

struct PipeWireFiles {
    bool unpacked = false;
    fs::path bin;          // pipewire, wireplumber, pipewire-pulse
    fs::path lib;          // libpipewire, libwireplumber and what they need
    fs::path configs;      // pipewire.conf, client-rt.conf, ...
    fs::path wireplumber;  // WirePlumber's configuration and scripts
};

PipeWireFiles pipewire_files() {
    const fs::path root = QUELMO_SOUND_SERVERS_DIR;
    std::error_code ec;
    PipeWireFiles f;
    f.unpacked = fs::exists(root / "usr/bin/pipewire", ec);
    const fs::path base = f.unpacked ? root : fs::path("/");
    f.bin = base / "usr/bin";
    f.lib = base / "usr/lib" / QUELMO_LIBRARY_ARCH;
    f.configs = base / "usr/share/pipewire";
    f.wireplumber = base / "usr/share/wireplumber";
    return f;
}

// PipeWire reads these (0.3.65; it has no data folder of its own to point
// at, and the ALSA card profiles are not used without a card). The module
// folders are set only for an unpacked PipeWire: an installed one finds its
// own. The configuration folders are always the server's own: WirePlumber's
// replaces the machine's (/etc/wireplumber) and the user's.
std::vector<std::string> pipewire_dirs(const PipeWireFiles& f, const std::string& configs,
                                       const std::string& wireplumber_configs) {
    std::vector<std::string> dirs = {"PIPEWIRE_CONFIG_DIR=" + configs,
                                     "WIREPLUMBER_CONFIG_DIR=" + wireplumber_configs,
                                     "WIREPLUMBER_DATA_DIR=" + f.wireplumber.string()};
    if (!f.unpacked) return dirs;
    for (auto& e : {"PIPEWIRE_MODULE_DIR=" + (f.lib / "pipewire-0.3").string(),
                    "SPA_PLUGIN_DIR=" + (f.lib / "spa-0.2").string(),
                    "WIREPLUMBER_MODULE_DIR=" + (f.lib / "wireplumber-0.4").string()})
        dirs.push_back(e);
    return dirs;
}

// WirePlumber's packaged configuration with its device monitors off: the pipe
// sink is the only device. Left on, it would open the machine's cards and
// cameras, and since its device reservation runs over the private session bus
// it cannot see the desktop server's claim on a card. The packaged files are
// linked in; a file of our own, read after the packaged settings and before
// the monitors are enabled, turns them off.
bool write_wireplumber_config(const fs::path& packaged, const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (const auto& e : fs::directory_iterator(packaged, ec)) {
        const std::string name = e.path().filename().string();
        if (name != "main.lua.d" && name != "bluetooth.lua.d")
            fs::create_symlink(e.path(), folder / name, ec);
    }
    const std::pair<const char*, const char*> parts[] = {
        {"main.lua.d",
         "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n"},
        {"bluetooth.lua.d", "bluez_monitor.enabled = false\n"}};
    for (const auto& [part, settings] : parts) {
        fs::create_directories(folder / part, ec);
        for (const auto& e : fs::directory_iterator(packaged / part, ec))
            fs::create_symlink(e.path(), folder / part / e.path().filename(), ec);
        if (!write_text((folder / part / "60-no-devices.lua").string(),
                        std::string("-- The tests' server: no device but its pipe sink.\n") + settings))
            return false;
    }
    return fs::exists(folder / "main.lua.d/50-alsa-config.lua", ec);
}

}  // namespace

const char* sound_server_name(SoundServerKind kind) {
    switch (kind) {
        case SoundServerKind::PulseAudio:
            return "pulseaudio";
        case SoundServerKind::PipeWirePulse:
            return "pipewire-pulse";
        case SoundServerKind::PipeWireAlsa:
            return "pipewire-alsa";
    }
    return "?";
}

std::optional<SoundServerKind> sound_server_named(std::string_view name) {
    for (auto k :
         {SoundServerKind::PulseAudio, SoundServerKind::PipeWirePulse, SoundServerKind::PipeWireAlsa})
        if (name == sound_server_name(k)) return k;
    return std::nullopt;
}

SoundServerKind sound_server_from_environment(bool* known) {
    const char* v = ::getenv("QUELMO_TEST_SOUND_SERVER");
    const auto kind = v && *v ? sound_server_named(v) : SoundServerKind::PulseAudio;
    if (known) *known = kind.has_value();
    return kind.value_or(SoundServerKind::PulseAudio);
}

SoundServer::SoundServer(int rate, int channels, SoundServerKind kind, bool shared_memory)
    : kind_(kind), shared_memory_(shared_memory), rate_(rate), channels_(channels), fifo_samples_(channels) {
    start();
}

SoundServer::~SoundServer() {
    stop();
}

std::string SoundServer::server() const {
    return "unix:" + spaceless_folder() + (pipewire() ? "pulse/native" : "native");
}

std::string SoundServer::spaceless_folder() const {
    // libpulse splits a server address at spaces (it takes a list of
    // servers), ALSA its configuration path too, and neither has quoting:
    // under a TMPDIR with a space the folder is named through this process's
    // handle on it.
    if (folder_.find_first_of(" \t\n") == std::string::npos) return folder_;
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(folder_fd_) + "/";
}

std::string SoundServer::alsa_config_path() const {
    // Our configuration alone: the machine's own (/usr/share/alsa/alsa.conf
    // and what its hooks load after everything else, /etc/alsa/conf.d,
    // /etc/asound.conf, ~/.asoundrc) would put its own default over ours
    // where pipewire-alsa is installed. Its plugins are named by path (the
    // unpacked copies), so that the machine's plugin folder is not needed.
    return spaceless_folder() + "asound.conf";
}

std::vector<std::string> SoundServer::alsa_environment() const {
    std::vector<std::string> env = {"ALSA_CONFIG_PATH=" + alsa_config_path()};
    for (auto& e : client_environment()) env.push_back(e);
    if (kind_ != SoundServerKind::PipeWireAlsa) return env;
    const PipeWireFiles f = pipewire_files();
    env.push_back("PIPEWIRE_RUNTIME_DIR=" + folder_);
    if (f.unpacked) env.push_back("LD_LIBRARY_PATH=" + f.lib.string());
    for (auto& e : pipewire_dirs(f, folder_ + "pipewire", folder_ + "wireplumber"))
        if (!e.starts_with("WIREPLUMBER_")) env.push_back(e);
    return env;
}

std::vector<std::string> SoundServer::client_environment() const {
    // The server by its address (which also outranks one that a desktop
    // publishes on its X display), and a client.conf of the server's own in
    // place of ~/.config/pulse/client.conf and /etc/pulse/client.conf. No
    // sink is named: a stream goes to the server's default, as a desktop
    // player's does.
    return {"PULSE_SERVER=" + server(), "PULSE_CLIENTCONFIG=" + folder_ + "client.conf"};
}

void SoundServer::use_own_client_settings() const {
    std::vector<std::string> names;
    for (char** e = environ; *e; ++e)
        if (user_sound_setting(*e)) names.emplace_back(*e, std::strcspn(*e, "="));
    for (const auto& n : names) ::unsetenv(n.c_str());
    for (const auto& e : client_environment()) {
        const size_t eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
}

void SoundServer::route_alsa_default() const {
    use_own_client_settings();
    // The plugin is loaded into this process, and PipeWire's reads where its
    // modules and the server are when the PCM opens.
    for (const auto& e : alsa_environment()) {
        const size_t eq = e.find('=');
        if (!e.starts_with("LD_LIBRARY_PATH=")) ::setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    if (kind_ != SoundServerKind::PipeWireAlsa) return;
    // The plugin and PipeWire's client modules need libpipewire (and the
    // client node the native protocol's module) by name, and the loader's
    // search path is fixed at the process's start: loaded here by path,
    // they are found by name when ALSA opens the plugin.
    const PipeWireFiles f = pipewire_files();
    if (!f.unpacked) return;
    for (const fs::path& lib :
         {f.lib / "libpipewire-0.3.so.0", f.lib / "pipewire-0.3/libpipewire-module-protocol-native.so"})
        ::dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
}

std::vector<pid_t> SoundServer::server_pids() const {
    if (!pipewire()) return pid_ > 0 ? std::vector<pid_t>{pid_} : std::vector<pid_t>{};
    std::vector<pid_t> pids;
    for (const char* name : {"pipewire", "pipewire-pulse"}) {
        const std::string pid = read_text(folder_ + name + ".pid");
        if (!pid.empty()) pids.push_back(static_cast<pid_t>(std::atoi(pid.c_str())));
    }
    return pids;
}

std::vector<pid_t> SoundServer::processes() const {
    if (pid_ <= 0) return {};
    if (!pipewire()) return {pid_};
    // The session's process group.
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid pgrp ...": the command may hold spaces and parentheses.
        const std::string stat = read_text((e.path() / "stat").string());
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0, pgrp = 0;
        if (fields >> state >> ppid >> pgrp && pgrp == pid_) pids.push_back(std::atoi(name.c_str()));
    }
    return pids;
}

std::string SoundServer::log() const {
    if (!pipewire()) {
        const std::string tools = read_text(folder_ + "tools.log");
        return read_text(folder_ + "log") + (tools.empty() ? "" : "[pactl]\n" + tools);
    }
    std::string all;
    for (const char* name : {"pipewire", "wireplumber", "pipewire-pulse", "session", "tools"}) {
        const std::string text = read_text(folder_ + name + ".log");
        if (!text.empty()) all += std::string("[") + name + "]\n" + text;
    }
    return all;
}

void SoundServer::start() {
    std::string templ = (fs::temp_directory_path() / "quelmo-sound-XXXXXX").string();
    // mkdtemp makes it 0700, as a runtime folder must be.
    if (!::mkdtemp(templ.data())) {
        error_ = "cannot make the server's folder";
        return;
    }
    folder_ = templ + "/";
    folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The clients' settings are the server's own from here on: this process
    // probes the server with libpulse, and its children take its environment.
    if (!write_text(folder_ + "client.conf",
                    "; The test server's clients: none of the user's settings, and no server of their own.\n"
                    "autospawn = no\n")) {
        error_ = "cannot write the clients' configuration";
        return;
    }
    use_own_client_settings();

    // The FIFO is ours, and read from before the server opens it, so that not
    // a byte of what the sink writes is lost or left to grow stale.
    const std::string fifo = folder_ + "cap.fifo";
    if (::mkfifo(fifo.c_str(), 0600) != 0 ||
        (fifo_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        error_ = std::string("cannot make the sink's FIFO: ") + std::strerror(errno);
        return;
    }
    reader_ = std::thread([this] { read_fifo(); });
    ::pthread_setname_np(reader_.native_handle(), kSoundFifoThreadName);
    if (pipewire())
        start_pipewire();
    else
        start_pulseaudio();
}

void SoundServer::start_pulseaudio() {
    const std::string socket = folder_ + "native";
    std::ostringstream script;
    script << "load-module module-native-protocol-unix socket=" << quoted(socket) << " auth-anonymous=1\n"
           << "load-module module-pipe-sink file=" << quoted(folder_ + "cap.fifo") << " sink_name=" << sink()
           << " format=s16le rate=" << rate_ << " channels=" << channels_
           << " use_system_clock_for_timing=yes\n"
           << "set-default-sink " << sink() << "\n";
    // Its own daemon.conf in place of /etc/pulse/daemon.conf and its
    // daemon.conf.d (a machine's settings there would change the server under
    // test): PulseAudio's own defaults, the ones the tests rely on stated.
    const std::string daemon_conf =
        "; The test server's own: PulseAudio's defaults.\n"
        "flat-volumes = no\n"
        "avoid-resampling = no\n"
        "enable-remixing = yes\n"
        "default-sample-format = s16le\n"
        "default-fragments = 4\n"
        "default-fragment-size-msec = 25\n";
    const std::string alsa = alsa_default("pulse", " server \"" + server() + "\"");
    if (!write_text(folder_ + "default.pa", script.str()) ||
        !write_text(folder_ + "daemon.conf", daemon_conf) || !write_text(folder_ + "asound.conf", alsa)) {
        error_ = "cannot write the server's configuration";
        return;
    }
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "-F",
                                     folder_ + "default.pa",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--disallow-exit",
                                     "--use-pid-file=no",
                                     shared_memory_ ? "--disable-shm=no" : "--disable-shm=yes",
                                     "--log-target=file:" + folder_ + "log"};
    const PulseAudioFiles files = pulseaudio_files();
    if (::access(files.binary.c_str(), X_OK) != 0) {
        error_ =
            files.binary + " is missing (scripts/sound-servers.sh unpacks PulseAudio into build-servers/)";
        return;
    }
    std::vector<std::string> add = {"HOME=" + folder_,
                                    "PULSE_RUNTIME_PATH=" + folder_,
                                    "PULSE_STATE_PATH=" + folder_,
                                    "PULSE_CONFIG_PATH=" + folder_,
                                    "PULSE_CONFIG=" + folder_ + "daemon.conf",
                                    "PULSE_CLIENTCONFIG=" + folder_ + "client.conf",
                                    "XDG_RUNTIME_DIR=" + folder_};
    if (!files.modules.empty()) {
        args.push_back("--dl-search-path=" + files.modules);
        add.push_back("LD_LIBRARY_PATH=" + files.libraries);
    }
    pid_ = spawn(files.binary, args, child_environment(add), "/dev/null", false);
    if (pid_ < 0) {
        error_ = std::string("fork failed: ") + std::strerror(errno);
        return;
    }
    wait_until_ready("pulseaudio");
}

// PipeWire as a desktop runs it: the graph, WirePlumber (without which
// nothing links a stream to a sink) and pipewire-pulse, on a private session
// bus, all in one process group that stop() ends at once. The group's shell
// watches the test process and kills the group when that is gone, since a
// parent-death signal reaches only the bus's launcher.
void SoundServer::start_pipewire() {
    const PipeWireFiles f = pipewire_files();
    std::error_code ec;
    for (const char* b : {"pipewire", "wireplumber", "pipewire-pulse"})
        if (::access((f.bin / b).c_str(), X_OK) != 0) {
            error_ = (f.bin / b).string() +
                     " is missing (scripts/sound-servers.sh unpacks PipeWire into build-servers/)";
            return;
        }
    // A configuration folder of its own: the packaged files, and the graph's
    // rates. The graph runs at 48 kHz and resamples a 32 kHz sink unless
    // 32 kHz is allowed, and it takes the rate of the first stream into the
    // idle graph (the stream of zeros, at the sink's rate).
    const fs::path configs = folder_ + "pipewire";
    fs::create_directories(configs / "pipewire.conf.d", ec);
    fs::create_directories(folder_ + "home", ec);
    fs::create_directories(folder_ + "config", ec);
    fs::create_directories(folder_ + "state", ec);
    for (const auto& e : fs::directory_iterator(f.configs, ec))
        if (e.path().extension() == ".conf") fs::create_symlink(e.path(), configs / e.path().filename(), ec);
    const std::string rates = "context.properties = {\n    default.clock.allowed-rates = [ 48000 " +
                              (rate_ == 48000 ? std::string() : std::to_string(rate_)) + " ]\n}\n";
    // PipeWire's ALSA plugin is unpacked even where PipeWire is installed:
    // installed, it would make PipeWire the whole machine's ALSA default.
    const std::string pcm_plugin = alsa_plugin("libasound_module_pcm_pipewire.so");
    const std::string alsa = kind_ == SoundServerKind::PipeWirePulse
                                 ? alsa_default("pulse", " server \"" + server() + "\"")
                                 : alsa_default("pipewire", "");
    if (!write_text((configs / "pipewire.conf.d/rates.conf").string(), rates) ||
        !write_text(folder_ + "asound.conf", alsa)) {
        error_ = "cannot write the server's configuration";
        return;
    }
    if (!write_wireplumber_config(f.wireplumber, folder_ + "wireplumber")) {
        error_ = "cannot write WirePlumber's configuration from " + f.wireplumber.string();
        return;
    }
    if (kind_ == SoundServerKind::PipeWireAlsa && ::access(pcm_plugin.c_str(), R_OK) != 0) {
        error_ =
            pcm_plugin + " is missing (scripts/sound-servers.sh unpacks pipewire-alsa into build-servers/)";
        return;
    }

    const std::string d = folder_;
    std::ostringstream sh;
    sh << "exec </dev/null\n"
       << "'" << (f.bin / "pipewire").string() << "' >>'" << d << "pipewire.log' 2>&1 &\n"
       << "echo $! >'" << d
       << "pipewire.pid'\n"
       // WirePlumber and pipewire-pulse end at once when the graph does not listen yet.
       << "i=0; while [ ! -S '" << d << "pipewire-0' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
       << "'" << (f.bin / "wireplumber").string() << "' >>'" << d << "wireplumber.log' 2>&1 &\n"
       << "echo $! >'" << d << "wireplumber.pid'\n"
       << "'" << (f.bin / "pipewire-pulse").string() << "' >>'" << d << "pipewire-pulse.log' 2>&1 &\n"
       << "echo $! >'" << d << "pipewire-pulse.pid'\n"
       << "while kill -0 " << ::getpid()
       << " 2>/dev/null; do sleep 0.5; done\n"
       // The test process is gone without its clean-up: the folder too.
       << "rm -rf '" << d << "'\n"
       << "kill -KILL 0\n";
    std::vector<std::string> add = {"XDG_RUNTIME_DIR=" + d, "HOME=" + d + "home",
                                    "XDG_CONFIG_HOME=" + d + "config", "XDG_STATE_HOME=" + d + "state"};
    if (f.unpacked) add.push_back("LD_LIBRARY_PATH=" + f.lib.string());
    for (auto& e : pipewire_dirs(f, configs.string(), folder_ + "wireplumber")) add.push_back(e);
    pid_ = spawn("/usr/bin/dbus-run-session", {"dbus-run-session", "--", "/bin/sh", "-c", sh.str()},
                 child_environment(add), folder_ + "session.log", true);
    if (pid_ < 0) {
        error_ = std::string("fork failed: ") + std::strerror(errno);
        return;
    }

    // pipewire-pulse takes clients; then the sink, made the default, and the
    // stream of zeros that keeps it writing.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!pactl({"info"})) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "PipeWire's session ended at its start: " + log();
            return;
        }
        if (Clock::now() > end) {
            error_ = "pipewire-pulse did not take clients within 10 s: " + log();
            stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!pactl({"load-module", "module-pipe-sink", "file=" + quoted(folder_ + "cap.fifo"),
                "sink_name=" + sink(), "format=s16le", "rate=" + std::to_string(rate_),
                "channels=" + std::to_string(channels_)})) {
        error_ = "cannot load PipeWire's pipe sink: " + log();
        stop();
        return;
    }
    // The default sink is kept in WirePlumber's metadata, which may not be
    // there yet on a busy machine ("Not supported").
    const auto default_end = Clock::now() + std::chrono::seconds(10);
    while (!pactl({"set-default-sink", sink()})) {
        if (Clock::now() > default_end) {
            error_ = "cannot make the pipe sink PipeWire's default within 10 s: " + log();
            stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!start_zero_stream()) {
        error_ = "cannot set up PipeWire's pipe sink: " + log();
        stop();
        return;
    }
    wait_until_ready("PipeWire");
}

bool SoundServer::pactl(std::vector<std::string> args) const {
    args.insert(args.begin(), "pactl");
    const pid_t p =
        spawn("/usr/bin/pactl", args, child_environment(client_environment()), folder_ + "tools.log", false);
    return p > 0 && wait_child(p, std::chrono::seconds(5)) == 0;
}

std::string SoundServer::make_null_sink_default() {
    if (!ok()) return "no server: " + error_;
    if (pipewire())
        return std::string("a null sink that renders ahead while idle is PulseAudio's; this server is ") +
               name();
    if (null_sink_loaded_) return {};
    // At the server's rate and format, so that the monitor holds the streams'
    // samples as they were written.
    if (!pactl({"load-module", "module-null-sink", "sink_name=" + null_sink(), "format=s16le",
                "rate=" + std::to_string(rate_), "channels=" + std::to_string(channels_)}))
        return "cannot load PulseAudio's null sink: " + log();
    null_sink_loaded_ = true;
    if (!pactl({"set-default-sink", null_sink()})) return "cannot make the null sink the default: " + log();
    std::string why;
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (!takes_clients(server(), null_sink(), rate_, channels_, &why)) {
        if (Clock::now() > end) return "the null sink's monitor cannot be recorded within 5 s (" + why + ")";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

bool SoundServer::start_zero_stream() {
    std::vector<std::string> args = {"pacat",
                                     "--playback",
                                     "--device=" + sink(),
                                     "--raw",
                                     "--format=s16le",
                                     "--rate=" + std::to_string(rate_),
                                     "--channels=" + std::to_string(channels_),
                                     "--client-name=quelmo-silence",
                                     "/dev/zero"};
    zeros_pid_ =
        spawn("/usr/bin/pacat", args, child_environment(client_environment()), folder_ + "tools.log", false);
    return zeros_pid_ > 0;
}

void SoundServer::wait_until_ready(const char* what) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    std::string why;
    for (;;) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ =
                std::string(what) + " ended at its start (status " + std::to_string(status) + "): " + log();
            return;
        }
        if (bytes_read_.load() > 0 && takes_clients(server(), sink(), rate_, channels_, &why)) return;
        if (Clock::now() > end) {
            error_ = std::string(what) + " did not write into its FIFO and take clients within 10 s (" + why +
                     ", " + std::to_string(bytes_read_.load()) + " bytes read): " + log();
            stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SoundServer::stop() {
    if (zeros_pid_ > 0) {
        end_child(zeros_pid_, false, std::chrono::seconds(2));
        zeros_pid_ = -1;
    }
    if (pid_ > 0) {
        end_child(pid_, pipewire(), std::chrono::seconds(3));
        pid_ = -1;
    }
    quit_ = true;
    if (reader_.joinable()) reader_.join();
    if (fifo_ >= 0) {
        ::close(fifo_);
        fifo_ = -1;
    }
    if (folder_fd_ >= 0) {
        ::close(folder_fd_);
        folder_fd_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        folder_.clear();
    }
}
// ---- the FIFO's reader and the recorder -------------------------------------------

void SoundServer::read_fifo() {
    const size_t frame = static_cast<size_t>(channels_) * 2;
    std::vector<char> buf(16384);
    size_t held = 0;  // bytes of a frame that a read split
    while (!quit_.load()) {
        pollfd p{fifo_, POLLIN, 0};
        ::poll(&p, 1, 20);
        const ssize_t n = ::read(fifo_, buf.data() + held, buf.size() - held);
        if (n <= 0) {
            // No writer yet (end of file), or nothing written since the last read.
            if (n == 0 || errno == EAGAIN || errno == EINTR) {
                if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            break;
        }
        bytes_read_ += static_cast<uint64_t>(n);
        const size_t have = held + static_cast<size_t>(n);
        const size_t whole = have / frame * frame;
        fifo_samples_.add(reinterpret_cast<const int16_t*>(buf.data()), whole / 2);
        held = have - whole;
        if (held) std::memmove(buf.data(), buf.data() + whole, held);
    }
}

void RecordedSamples::begin() {
    std::lock_guard lock(mutex_);
    samples_.clear();
    silent_frames_ = 0;
    recording_ = true;
}

std::vector<int16_t> RecordedSamples::end() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    silent_frames_ = 0;
    return std::move(samples_);
}

void RecordedSamples::add(const int16_t* s, size_t count) {
    std::lock_guard lock(mutex_);
    if (!recording_) return;
    const auto ch = static_cast<size_t>(channels_);
    for (size_t i = 0; i + ch <= count; i += ch) {
        bool zero = true;
        for (size_t c = 0; c < ch; ++c) zero = zero && s[i + c] == 0;
        silent_frames_ = zero ? silent_frames_ + 1 : 0;
    }
    samples_.insert(samples_.end(), s, s + count);
}

size_t RecordedSamples::frames() const {
    std::lock_guard lock(mutex_);
    return samples_.size() / static_cast<size_t>(channels_);
}

size_t RecordedSamples::trailing_silence() const {
    std::lock_guard lock(mutex_);
    return silent_frames_;
}

std::vector<int16_t> RecordedSamples::samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

// A record stream on a sink's monitor, run by a threaded main loop of
// libpulse's: what the server sends is added on the loop's thread as it comes,
// and stopping ends the stream at once. A blocking read would wait for the
// sink's next render, up to 2 s on a null sink while no stream plays.
// The stream asks for no latency of its own, so that the sink renders in the
// blocks it would without a recorder: a monitor that asked for 10 ms would
// make an idle null sink render every 10 ms and start new streams at once.
class MonitorReader {
  public:
    MonitorReader(const std::string& server, const std::string& source, int rate, int channels,
                  RecordedSamples& into)
        : into_(into), frame_(static_cast<size_t>(channels) * 2) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) {
            error_ = "no main loop for the monitor";
            return;
        }
        pa_threaded_mainloop_set_name(loop_, "sound-monitor");
        if (pa_threaded_mainloop_start(loop_) < 0) {
            error_ = "cannot start the monitor's main loop";
            return;
        }
        pa_threaded_mainloop_lock(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quelmo-tests");
        if (!context_ || pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error_ = "cannot connect to " + server + why();
            pa_threaded_mainloop_unlock(loop_);
            return;
        }
        if (!locked_wait([this] { return ended(pa_context_get_state(context_)); },
                         "connecting to " + server)) {
            pa_threaded_mainloop_unlock(loop_);
            return;
        }
        const pa_sample_spec ss = sample_spec(rate, channels);
        stream_ = pa_stream_new(context_, "monitor", &ss, nullptr);
        if (!stream_) {
            error_ = "cannot make the monitor's stream" + why();
            pa_threaded_mainloop_unlock(loop_);
            return;
        }
        pa_stream_set_read_callback(stream_, &MonitorReader::on_read, this);
        // Sent in pieces of about 10 ms as the sink renders; see above for
        // why no latency is asked of the source.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(static_cast<size_t>(rate) / 100 * frame_);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
        if (pa_stream_connect_record(stream_, source.c_str(), &attr, PA_STREAM_NOFLAGS) < 0) {
            error_ = "cannot record " + source + why();
            pa_threaded_mainloop_unlock(loop_);
            return;
        }
        locked_wait([this] { return ended(pa_stream_get_state(stream_)); }, "recording " + source);
        pa_threaded_mainloop_unlock(loop_);
    }
    ~MonitorReader() { stop(); }
    MonitorReader(const MonitorReader&) = delete;
    MonitorReader& operator=(const MonitorReader&) = delete;

    const std::string& error() const { return error_; }

    void stop() {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

  private:
    // States that end a wait: ready, or failed.
    static bool ended(pa_context_state_t state) {
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }
    static bool ended(pa_stream_state_t state) {
        return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    }
    std::string why() const {
        return context_ ? std::string(": ") + pa_strerror(pa_context_errno(context_)) : "";
    }

    // With the loop locked: waits until `done`, letting the loop run between
    // looks, at most 5 s. False, with the reason in error_, on a failure or
    // the time-out.
    bool locked_wait(const std::function<bool()>& done, const std::string& what) {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (Clock::now() > end) {
                error_ = what + " took longer than 5 s";
                return false;
            }
            pa_threaded_mainloop_unlock(loop_);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            pa_threaded_mainloop_lock(loop_);
        }
        const bool ready = pa_context_get_state(context_) == PA_CONTEXT_READY &&
                           (!stream_ || pa_stream_get_state(stream_) == PA_STREAM_READY);
        if (!ready) error_ = what + " failed" + why();
        return ready;
    }

    // The loop's thread.
    static void on_read(pa_stream* s, size_t, void* instance) {
        auto* self = static_cast<MonitorReader*>(instance);
        const void* data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &bytes) == 0 && bytes > 0) {
            // A hole in the record is kept as silence of its length, so that
            // what follows stays where it was rendered.
            const size_t at = self->held_.size();
            self->held_.resize(at + bytes);
            if (data)
                std::memcpy(self->held_.data() + at, data, bytes);
            else
                std::memset(self->held_.data() + at, 0, bytes);
            pa_stream_drop(s);
            const size_t whole = self->held_.size() / self->frame_ * self->frame_;
            std::vector<int16_t> samples(whole / 2);
            std::memcpy(samples.data(), self->held_.data(), whole);
            self->into_.add(samples.data(), samples.size());
            self->held_.erase(self->held_.begin(), self->held_.begin() + static_cast<long>(whole));
        }
    }

    RecordedSamples& into_;
    const size_t frame_;
    std::vector<char> held_;  // the loop's thread: bytes of a frame a piece split
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;  // under the loop's lock
    pa_stream* stream_ = nullptr;    // under the loop's lock
    std::string error_;
};

SoundRecorder::SoundRecorder(SoundServer& server, SoundTap tap) : server_(&server) {
    if (!server.ok()) {
        error_ = "no server: " + server.error();
        return;
    }
    if (tap == SoundTap::PipeSink) {
        samples_ = &server.fifo_samples_;
        samples_->begin();
        return;
    }
    if (!server.has_null_sink()) {
        error_ = "the server has no null sink to record (make_null_sink_default())";
        return;
    }
    own_ = std::make_unique<RecordedSamples>(server.channels());
    samples_ = own_.get();
    samples_->begin();
    monitor_ = std::make_unique<MonitorReader>(server.server(), server.null_sink() + ".monitor",
                                               server.rate(), server.channels(), *own_);
    if (!monitor_->error().empty()) {
        error_ = monitor_->error();
        monitor_.reset();
        return;
    }
    // The monitor sends what the sink renders from the recorder's start on,
    // and an idle null sink rendered up to 2 s ahead before it: a stream that
    // starts before its next render is mixed by a rewind into audio the
    // recorder never had, and its first 0.1 to 0.2 s go unrecorded (measured
    // with no wait, 3 of 3 times). From that render on, a stream's start is
    // recorded whole.
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (samples_->frames() == 0) {
        if (Clock::now() > end) {
            error_ = "the null sink's monitor sent nothing within 5 s: " + server.log();
            monitor_.reset();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

SoundRecorder::~SoundRecorder() {
    stop();
}

size_t SoundRecorder::frames() const {
    return stopped_ || !ok() ? result_.size() / static_cast<size_t>(server_->channels()) : samples_->frames();
}

size_t SoundRecorder::trailing_silence() const {
    return stopped_ || !ok() ? 0 : samples_->trailing_silence();
}

std::vector<int16_t> SoundRecorder::samples() const {
    return stopped_ || !ok() ? result_ : samples_->samples();
}

std::vector<int16_t> SoundRecorder::stop() {
    if (!stopped_ && ok()) {
        stopped_ = true;
        if (monitor_) monitor_->stop();
        result_ = samples_->end();
    }
    return result_;
}

int aplay_on_route(const SoundServer& server, const std::string& wav, std::chrono::milliseconds limit) {
    std::vector<std::string> env = server.alsa_environment();
    for (char** e = environ; *e; ++e) {
        const std::string_view v(*e);
        if (!v.starts_with("ALSA_CONFIG_PATH=") && !v.starts_with("LD_LIBRARY_PATH=") &&
            !user_sound_setting(v))
            env.emplace_back(v);
    }
    std::vector<std::string> args = {"aplay", "-q", wav};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execve("/usr/bin/aplay", argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return -1;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quelmo::fixtures
