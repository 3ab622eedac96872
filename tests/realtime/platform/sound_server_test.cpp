// The private sound server the real-time tests judge by: what `aplay` plays
// through the server's ALSA route is what its pipe sink renders, bit for bit,
// at each rate a road plays (a resampled or dropped frame would make every
// real-time test judge the server instead of the player), and the sink keeps
// writing silence while nothing plays, as a sound card does.
#include "tests/support/sound_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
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

}  // namespace
