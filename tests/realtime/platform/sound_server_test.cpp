// The private sound server the real-time tests judge by: what `aplay` plays
// through the server's ALSA route is what its pipe sink renders, bit for bit,
// at each rate a road plays (a resampled or dropped frame would make every
// real-time test judge the server instead of the player), and the sink keeps
// writing silence while nothing plays, as a sound card does. On a desktop it
// keeps off the machine's devices and the user's sound settings.
#include "tests/support/sound_server.h"

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/cart_fixtures.h"
#include "tests/support/heard_audio.h"

extern char** environ;

namespace {

using quelmo::fixtures::HeardPiece;
using quelmo::fixtures::SoundRecorder;
using quelmo::fixtures::SoundServer;

std::vector<uint8_t> wave_file(const std::vector<int16_t>& audio, int rate) {
    std::vector<uint8_t> b;
    auto put = [&](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    const auto data = static_cast<uint32_t>(audio.size() * 2);
    for (char c : std::string("RIFF")) b.push_back(static_cast<uint8_t>(c));
    put(36 + data, 4);
    for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<uint8_t>(c));
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(static_cast<uint32_t>(rate), 4);
    put(static_cast<uint32_t>(rate) * 4, 4);
    put(4, 2);
    put(16, 2);
    for (char c : std::string("data")) b.push_back(static_cast<uint8_t>(c));
    put(data, 4);
    for (int16_t s : audio) put(static_cast<uint16_t>(s), 2);
    return b;
}

// Runs aplay on the server's route (at most 10 s); its exit status, or -1.
int aplay(const SoundServer& server, const std::string& wav) {
    return quelmo::fixtures::aplay_on_route(server, wav, std::chrono::seconds(10));
}

bool wait_for_silence(const SoundRecorder& rec, size_t frames) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (rec.trailing_silence() <= frames) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct SoundServerRates : ::testing::TestWithParam<int> {};

TEST_P(SoundServerRates, RendersWhatAplayPlaysBitForBitAndSilenceWhileIdle) {
    const int rate = GetParam();
    SoundServer server(rate);
    ASSERT_TRUE(server.ok()) << server.error();
    quelmo::fixtures::TempFolder folder;
    const std::vector<int16_t> audio = quelmo::fixtures::noise_pcm(static_cast<size_t>(rate), 2, 5);
    const std::string wav = folder.file("noise.wav");
    quelmo::fixtures::write_file(wav, wave_file(audio, rate));

    SoundRecorder rec(server);
    ASSERT_TRUE(rec.ok()) << rec.error();
    // Idle: the sink writes silence all the same.
    ASSERT_TRUE(wait_for_silence(rec, static_cast<size_t>(rate / 10)))
        << server.name() << " wrote " << rec.frames() << " frames while idle: " << server.log();
    ASSERT_EQ(aplay(server, wav), 0) << server.log();
    ASSERT_TRUE(wait_for_silence(rec, static_cast<size_t>(rate / 5)));
    const auto recording = rec.stop();
    const auto heard = quelmo::fixtures::heard_between(quelmo::fixtures::locate_heard(recording, {audio}, 2));
    const std::string text = quelmo::fixtures::describe(heard, rate);
    ASSERT_EQ(heard.size(), 1u) << server.name() << "\n" << text;
    EXPECT_EQ(heard[0].kind, HeardPiece::Kind::Audio) << text;
    EXPECT_EQ(heard[0].from, 0u) << text;
    EXPECT_EQ(heard[0].end(), audio.size() / 2) << text;
    // Silence before the sound and after it: the sink ran while nothing played.
    EXPECT_GT(quelmo::fixtures::first_sound(recording, 2), static_cast<size_t>(rate / 10));
}

INSTANTIATE_TEST_SUITE_P(Rates, SoundServerRates, ::testing::Values(48000, 32000),
                         [](const auto& info) { return "At" + std::to_string(info.param); });

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A process's name, its open files and the libraries it mapped.
struct ProcessView {
    std::string name;
    std::vector<std::string> files;
    std::string maps;
};

ProcessView view_of(pid_t pid) {
    namespace fs = std::filesystem;
    const std::string proc = "/proc/" + std::to_string(pid) + "/";
    ProcessView v;
    v.name = read_all(proc + "comm");
    if (!v.name.empty() && v.name.back() == '\n') v.name.pop_back();
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(proc + "fd", ec)) {
        const auto target = fs::read_symlink(fd.path(), ec);
        if (!ec) v.files.push_back(target.string());
    }
    v.maps = read_all(proc + "maps");
    return v;
}

// Nothing the server runs opens a sound card or a camera, nor loads a device
// monitor's plugin (WirePlumber's would open every card and camera the
// machine has, and take a card the desktop's server holds).
TEST(SoundServerOnADesktop, OpensNoDeviceButItsPipeSink) {
    SoundServer server(48000);
    ASSERT_TRUE(server.ok()) << server.error();
    const auto pids = server.processes();
    ASSERT_FALSE(pids.empty());
    std::vector<std::string> names;
    for (pid_t pid : pids) {
        const ProcessView v = view_of(pid);
        names.push_back(v.name);
        for (const auto& f : v.files)
            for (const char* device : {"/dev/snd/", "/dev/video", "/dev/media", "/dev/v4l"})
                EXPECT_FALSE(f.starts_with(device)) << v.name << " opened " << f;
        for (const char* plugin :
             {"libspa-alsa.so", "libspa-v4l2.so", "libspa-libcamera.so", "libspa-bluez5.so"})
            EXPECT_EQ(v.maps.find(plugin), std::string::npos) << v.name << " loaded " << plugin;
    }
    // The check saw the session manager, which is what loads the monitors.
    if (server.pipewire()) {
        EXPECT_NE(std::find(names.begin(), names.end(), "wireplumber"), names.end())
            << ::testing::PrintToString(names);
    }
}

// Sets environment variables for a scope and puts the old values back.
class ScopedEnvironment {
  public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, std::string>> values) {
        for (const auto& [name, value] : values) {
            const char* old = ::getenv(name);
            old_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : old_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> old_;
};

// Plays `audio` through this process's ALSA "default", as the player does.
std::string play_in_process(const std::vector<int16_t>& audio, int rate) {
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) return std::string("open: ") + snd_strerror(err);
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                             static_cast<unsigned>(rate), 1, 200000);
    for (size_t at = 0; err >= 0 && at < audio.size() / 2;) {
        const snd_pcm_sframes_t n =
            snd_pcm_writei(pcm, audio.data() + at * 2, static_cast<snd_pcm_uframes_t>(audio.size() / 2 - at));
        if (n < 0)
            err = static_cast<int>(n);
        else
            at += static_cast<size_t>(n);
    }
    if (err >= 0) err = snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
    return err < 0 ? std::string("play: ") + snd_strerror(err) : std::string();
}

// A user's session that names another sink, server and PipeWire target, asks
// for another latency, has a client.conf with a default sink of its own, and
// a TMPDIR with a space (where the server's folder goes): the player in this
// process and aplay both still play into the server's sink, exactly.
TEST(SoundServerOnADesktop, PlaysTheSameWhateverTheUsersSoundSettings) {
    const int rate = 48000;
    quelmo::fixtures::TempFolder user;
    const std::string config = user.file(".config");
    std::filesystem::create_directories(config + "/pulse");
    quelmo::fixtures::write_file(config + "/pulse/client.conf",
                                 "default-sink = nonexistent\ndefault-server = unix:/nonexistent/native\n");
    const std::string tmp = user.file("temporary files");
    std::filesystem::create_directories(tmp);
    ScopedEnvironment hostile{{"HOME", user.path()},
                              {"TMPDIR", tmp},
                              {"XDG_CONFIG_HOME", config},
                              {"PULSE_SINK", "nonexistent"},
                              {"PULSE_SERVER", "unix:/nonexistent/native"},
                              {"PULSE_LATENCY_MSEC", "1"},
                              {"PIPEWIRE_REMOTE", "nonexistent"},
                              {"PIPEWIRE_NODE", "nonexistent"},
                              {"PIPEWIRE_LATENCY", "16/48000"}};
    SoundServer server(rate);
    ASSERT_TRUE(server.ok()) << server.error();
    // The server's folder is there.
    ASSERT_FALSE(std::filesystem::is_empty(tmp));
    server.route_alsa_default();
    const std::vector<int16_t> audio = quelmo::fixtures::noise_pcm(static_cast<size_t>(rate / 2), 2, 11);
    const std::string wav = user.file("noise.wav");
    quelmo::fixtures::write_file(wav, wave_file(audio, rate));

    for (const char* player : {"this process", "aplay"}) {
        SoundRecorder rec(server);
        ASSERT_TRUE(rec.ok()) << rec.error();
        ASSERT_TRUE(wait_for_silence(rec, static_cast<size_t>(rate / 10))) << server.log();
        if (std::string(player) == "aplay") {
            ASSERT_EQ(aplay(server, wav), 0) << server.log();
        } else {
            const std::string error = play_in_process(audio, rate);
            ASSERT_EQ(error, "") << server.log();
        }
        ASSERT_TRUE(wait_for_silence(rec, static_cast<size_t>(rate / 5)));
        const auto heard =
            quelmo::fixtures::heard_between(quelmo::fixtures::locate_heard(rec.stop(), {audio}, 2));
        const std::string text = quelmo::fixtures::describe(heard, rate);
        ASSERT_EQ(heard.size(), 1u) << player << " on " << server.name() << "\n" << text;
        EXPECT_EQ(heard[0].from, 0u) << player << "\n" << text;
        EXPECT_EQ(heard[0].end(), audio.size() / 2) << player << "\n" << text;
    }
}

}  // namespace
