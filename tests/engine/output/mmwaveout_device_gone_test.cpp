// A sound device that goes away in the middle of a playback (unplugged):
// the play stops, the device is closed and the user is told why, in both
// callback modes, through the ALSA writer on the steerable ALSA plugin, as a
// sound server's device or as a card opened directly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>

#include "platform/waveout_alsa.h"
#include "tests/engine/output/waveout_fixture.h"
#include "tests/support/alsa/fake_pcm.h"

using namespace wotest;

namespace {

using quelmo::fixtures::Unplug;

class WaveOutOnAGoneDevice : public ::testing::TestWithParam<std::tuple<TMMCBMode, Unplug>> {};

TEST_P(WaveOutOnAGoneDevice, ThePlayStopsWithTheDevicesError) {
    quelmo::fixtures::fake_pcm_setup({});
    quelmo::platform::AlsaOptions opts;
    opts.pcm_name = "quelmofake";
    opts.config_text = quelmo::fixtures::fake_pcm_config();
    auto scope =
        std::make_unique<quelmo::platform::ScopedWaveOutBackend>(quelmo::platform::make_alsa_backend(opts));
    std::string shown;
    struct ResetHooks {
        ~ResetHooks() { SetWaveOutHooks({}); }
    } reset_hooks;
    TMMWaveOutHooks hooks;
    hooks.ShowException = [&](TObject*, const std::string& text) { shown += text; };
    SetWaveOutHooks(hooks);

    Recorder events;  // outlives the components, whose ends it records
    auto wave = MakeComponent<TMMWaveOut>();
    auto source = MakeComponent<NumberedSource>();
    wave->SetWaits(short_waits());
    wave->SetCallBackMode(std::get<0>(GetParam()));
    wave->SetNumBuffers(4);
    wave->SetBufferSize(4096);
    wave->SetInput(source.get());
    const auto f = stereo16(48000);
    source->SetPWaveFormat(&f);
    events.attach(*wave);
    scope.reset();

    // The device plays at about its rate until it is unplugged.
    std::atomic<bool> playing{true};
    std::thread device([&] {
        while (playing) {
            quelmo::fixtures::fake_pcm_play(480);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    wave->Start();
    ASSERT_TRUE(pump_until([&] { return source->load_count() > 8; }, 3000)) << "the device never played";
    quelmo::fixtures::fake_pcm_unplug(std::get<1>(GetParam()));
    const bool stopped = pump_until([&] { return !shown.empty() && !(wave->State() & wosPlay); }, 3000);
    playing = false;
    device.join();
    EXPECT_TRUE(stopped) << "still playing over a gone device";
    EXPECT_NE(shown.find("No sound device was found"), std::string::npos) << shown;
    EXPECT_GE(events.count("error"), 1);
    EXPECT_EQ(events.count("close"), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, WaveOutOnAGoneDevice,
                         ::testing::Combine(::testing::Values(TMMCBMode::cmThread, TMMCBMode::cmWindow),
                                            ::testing::Values(Unplug::Server, Unplug::Card)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == TMMCBMode::cmThread ? "CallbackThread"
                                                                                               : "HiddenWindow") +
                                    (std::get<1>(info.param) == Unplug::Server ? "ThroughAServer" : "ACard");
                         });

}  // namespace
