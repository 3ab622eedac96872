// Dropouts and repeats of the real player on each sound server a desktop may
// run: the main window (offscreen) plays noise carts of every road (PCM and
// MPEG Layer II at 48 kHz, apt-X at 32 kHz) through ALSA's "default" routed to
// a private server with a clocked pipe sink, and what the sink rendered is
// told in pieces of the cart's decoded audio. A dropout is a silence inside
// the cart's audio (the noise never holds a zero frame, so any is the
// player's or the server's); a repeat is audio heard again, a skip audio
// never heard. Beside each, `aplay` of the same decoded audio on the same
// server, as the figure the server itself gives. Goal: 0 dropouts and 0
// repeats on an idle machine.
//   bench_dropouts [runs] [seconds] [pulseaudio|pipewire-pulse|pipewire-alsa ...]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/main_window.h"
#include "app/message_service.h"
#include "app/playback_controls.h"
#include "codecs/aptx/aptx100.h"
#include "codecs/mpeg/mmmpeg32.h"
#include "platform/file_names.h"
#include "platform/profile.h"
#include "platform/waveout.h"
#include "platform/waveout_alsa.h"
#include "tests/support/aptx_fixtures.h"
#include "tests/support/cart_fixtures.h"
#include "tests/support/heard_audio.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/reference_audio.h"
#include "tests/support/road_carts.h"
#include "tests/support/sound_server.h"

extern char** environ;

namespace {

using quelmo::fixtures::HeardPiece;
using quelmo::fixtures::SoundServer;
using quelmo::fixtures::SoundServerKind;
using Clock = std::chrono::steady_clock;

using Road = quelmo::fixtures::CartRoad;
using quelmo::fixtures::road_rate;
constexpr Road kRoads[] = {Road::PCM, Road::MPEG, Road::AptX};

const char* road_name(Road r) {
    return r == Road::PCM ? "PCM 48k" : r == Road::MPEG ? "MPEG-II 48k" : "apt-X 32k";
}

// What one or more plays showed.
struct Tally {
    int plays = 0;
    int failed = 0;  // did not start, or did not end in time
    int dropouts = 0;
    size_t silent_frames = 0;
    int repeats = 0;
    size_t repeated_frames = 0;
    int skips = 0;
    size_t other_frames = 0;  // frames found nowhere in the cart
    std::string worst;        // the description of the first play with a fault

    void add(const Tally& t) {
        plays += t.plays;
        failed += t.failed;
        dropouts += t.dropouts;
        silent_frames += t.silent_frames;
        repeats += t.repeats;
        repeated_frames += t.repeated_frames;
        skips += t.skips;
        other_frames += t.other_frames;
        if (worst.empty()) worst = t.worst;
    }
};

// The pieces of one play, between its first and last sound.
Tally judge(const std::vector<int16_t>& recording, const std::vector<int16_t>& audio, int rate) {
    Tally t;
    t.plays = 1;
    const auto pieces =
        quelmo::fixtures::heard_between(quelmo::fixtures::locate_heard(recording, {audio}, 2));
    // A silence counts as a dropout when the audio after it goes on forward;
    // one before audio heard again belongs to the repeat.
    size_t heard_to = 0;  // the first frame of the cart after all heard so far
    bool any = false;
    size_t silence = 0;
    for (const HeardPiece& p : pieces) {
        switch (p.kind) {
            case HeardPiece::Kind::Silence:
                silence = p.frames;
                break;
            case HeardPiece::Kind::Other:
                t.other_frames += p.frames;
                break;
            case HeardPiece::Kind::Audio:
                if (any && p.from < heard_to) {
                    ++t.repeats;
                    t.repeated_frames += std::min(heard_to, p.end()) - p.from;
                } else {
                    if (silence) {
                        ++t.dropouts;
                        t.silent_frames += silence;
                    }
                    if (any && p.from > heard_to) ++t.skips;
                }
                silence = 0;
                heard_to = std::max(heard_to, p.end());
                any = true;
                break;
        }
    }
    if (!any) ++t.failed;
    if (t.dropouts || t.repeats || t.skips || t.failed) t.worst = quelmo::fixtures::describe(pieces, rate);
    return t;
}

bool pump_until(const std::function<bool()>& done, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() > end) return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A noise cart of the road in the cart folder, and the audio it should play.
std::vector<int16_t> make_cart(Road road, const quelmo::fixtures::TempFolder& carts, const std::string& name,
                               double seconds, uint32_t seed) {
    quelmo::fixtures::RoadCart c =
        quelmo::fixtures::noise_road_cart(road, name, seconds, seed, carts.file(name + ".mp2"));
    quelmo::fixtures::write_cart_file(carts.file(name + ".daf"), c.spec);
    return std::move(c.audio);
}

// Waits until the sink has rendered `frames` of silence since the last sound:
// a second, since pipewire-pulse has been heard to play a stream's end again
// 0.54 s after it.
bool quiet(quelmo::fixtures::SoundRecorder& rec, size_t frames, int ms) {
    return pump_until([&] { return rec.trailing_silence() > frames; }, ms);
}

Tally play_in_player(quelmo::TZy2& w, SoundServer& server, const std::string& cart,
                     const std::vector<int16_t>& audio, double seconds) {
    auto& wave = w.playback()->player().WaveOut();
    quelmo::fixtures::SoundRecorder rec(server);
    w.PlayCart(QString::fromStdString(cart));
    const bool started = pump_until([&] { return (wave.State() & mm::wosPlay) != 0; }, 3000);
    const bool ended = started && pump_until([&] { return (wave.State() & mm::wosClose) != 0; },
                                             static_cast<int>(seconds * 1000) + 5000);
    quiet(rec, static_cast<size_t>(server.rate()), 3000);
    Tally t = judge(rec.stop(), audio, server.rate());
    if (!ended) ++t.failed;
    return t;
}

// aplay of the same audio, with the route of this process's ALSA default.
Tally play_in_aplay(SoundServer& server, const std::string& wav, const std::vector<int16_t>& audio,
                    double seconds) {
    quelmo::fixtures::SoundRecorder rec(server);
    const auto limit = std::chrono::milliseconds(static_cast<int>(seconds * 1000) + 5000);
    const bool ended = quelmo::fixtures::aplay_on_route(server, wav, limit) == 0;
    quiet(rec, static_cast<size_t>(server.rate()), 3000);
    Tally t = judge(rec.stop(), audio, server.rate());
    if (!ended) ++t.failed;
    return t;
}

void write_wave(const std::string& path, const std::vector<int16_t>& audio, int rate) {
    auto le32 = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto le16 = [](std::vector<uint8_t>& b, uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    const auto data = static_cast<uint32_t>(audio.size() * 2);
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
    le32(b, 36 + data);
    for (char c : std::string("WAVEfmt ")) b.push_back(static_cast<uint8_t>(c));
    le32(b, 16);
    le16(b, 1);
    le16(b, 2);
    le32(b, static_cast<uint32_t>(rate));
    le32(b, static_cast<uint32_t>(rate) * 4);
    le16(b, 4);
    le16(b, 16);
    for (char c : std::string("data")) b.push_back(static_cast<uint8_t>(c));
    le32(b, data);
    for (int16_t s : audio) le16(b, static_cast<uint16_t>(s));
    quelmo::fixtures::write_file(path, b);
}

struct Row {
    std::string server, road;
    Tally player, aplay;
};

std::string ms(size_t frames, int rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", 1000.0 * static_cast<double>(frames) / rate);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const double seconds = argc > 2 ? std::max(0.5, std::atof(argv[2])) : 4.0;
    std::vector<SoundServerKind> kinds;
    for (int i = 3; i < argc; ++i) {
        const auto kind = quelmo::fixtures::sound_server_named(argv[i]);
        if (!kind) {
            std::fprintf(stderr, "unknown server %s\n", argv[i]);
            return 2;
        }
        kinds.push_back(*kind);
    }
    if (kinds.empty())
        kinds = {SoundServerKind::PulseAudio, SoundServerKind::PipeWirePulse, SoundServerKind::PipeWireAlsa};

    QApplication app(argc, argv);
    quelmo::routeEngineMessages();
    quelmo::ScopedMessageRecorder messages;
    quelmo::fixtures::TempFolder program, carts;
    quelmo::ScopedExecutableFolder exe(program.path());
    quelmo::profile::write_values(program.file("quelmo.ini"), "Params",
                                  {{"VeskAudioDir", carts.path()}, {"InvFile", ""}});
    // The codec libraries beside the program, as the program is installed.
    const std::string built = std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
    for (const char* lib : {APTX_LIBRARY_NAME, MMMPEG_LIBRARY_NAME})
        std::filesystem::create_symlink(built + lib, program.file(lib));
    quelmo::platform::ScopedWaveOutBackend backend(quelmo::platform::make_alsa_backend());

    std::vector<Row> rows;
    for (const SoundServerKind kind : kinds) {
        for (const Road road : kRoads) {
            const int rate = road_rate(road);
            SoundServer server(rate, 2, kind);
            if (!server.ok()) {
                std::fprintf(stderr, "%s did not start: %s\n", quelmo::fixtures::sound_server_name(kind),
                             server.error().c_str());
                return 1;
            }
            server.route_alsa_default();
            auto w = std::make_unique<quelmo::TZy2>();
            w->show();
            pump_until([] { return false; }, 500);  // the list build and the first paints
            Row row{server.name(), road_name(road), {}, {}};
            for (int run = 0; run < runs; ++run) {
                const std::string name = std::to_string(1000 + run);
                const auto audio = make_cart(road, carts, name, seconds, static_cast<uint32_t>(100 + run));
                row.player.add(play_in_player(*w, server, carts.file(name + ".daf"), audio, seconds));
                const std::string wav = carts.file(name + ".wav");
                write_wave(wav, audio, rate);
                row.aplay.add(play_in_aplay(server, wav, audio, seconds));
            }
            std::fprintf(stderr, "%s, %s: %d dropout(s), %d repeat(s); aplay %d, %d\n", row.server.c_str(),
                         row.road.c_str(), row.player.dropouts, row.player.repeats, row.aplay.dropouts,
                         row.aplay.repeats);
            if (!row.player.worst.empty())
                std::fprintf(stderr, "  the player, heard:\n%s", row.player.worst.c_str());
            if (!row.aplay.worst.empty())
                std::fprintf(stderr, "  aplay, heard:\n%s", row.aplay.worst.c_str());
            rows.push_back(std::move(row));
            w.reset();
            pump_until([] { return false; }, 200);
        }
    }

    std::printf(
        "%d play(s) of %.1f s per cell; dropouts / silent ms / repeats / repeated ms / skips "
        "(failed plays)\n",
        runs, seconds);
    std::printf("%-15s %-12s | %-32s | %-32s\n", "server", "road", "player", "aplay");
    for (const Row& r : rows) {
        const int rate = r.road.find("32k") != std::string::npos ? 32000 : 48000;
        auto cell = [&](const Tally& t) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "%d / %s / %d / %s / %d (%d)", t.dropouts,
                          ms(t.silent_frames, rate).c_str(), t.repeats, ms(t.repeated_frames, rate).c_str(),
                          t.skips, t.failed);
            return std::string(buf);
        };
        std::printf("%-15s %-12s | %-32s | %-32s\n", r.server.c_str(), r.road.c_str(), cell(r.player).c_str(),
                    cell(r.aplay).c_str());
    }
    for (const auto& m : messages.service.shown) std::printf("message: %s\n", m.text.toStdString().c_str());
    return 0;
}
