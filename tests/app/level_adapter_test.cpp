// The level bar fed by the connector through its adapter.
#include "app/widgets/level_adapter.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <memory>
#include <thread>
#include <vector>

#include "engine/output/mmconnect.h"

namespace {

using namespace mm;

TEST(LevelAdapter, ConnectorDrivesTheBarAndStopClearsIt) {
    uint64_t now = 1'000'000;
    SetConnectorClock([&now] { return now; });
    quelmo::LevelBar left, right;
    right.setChannel(quelmo::LevelBar::Channel::Right);
    quelmo::LevelAdapter a(&left), b(&right);
    {
        TMMConnector c;
        c.SetLevel(0, &a);
        c.SetLevel(1, &b);
        const WAVEFORMATEX w{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
        c.SetPWaveFormat(&w);
        c.Opened();
        c.Started();
        ASSERT_TRUE(c.IsConnectorStarted());
        EXPECT_EQ(a.BytesPerRefresh(), 200);
        c.HandleStart();
        // Left at full scale, right silent.
        std::vector<int16_t> frames(1024);
        for (size_t i = 0; i < frames.size(); i += 2) frames[i] = (i / 2) % 2 ? 32767 : -32768;
        c.NewBuffer(frames.data(), 2048);
        c.ProcessData();
        EXPECT_EQ(left.level(), 100);
        EXPECT_EQ(right.level(), 0);
        c.Stopped();
        EXPECT_EQ(left.level(), 0);
    }
    SetConnectorClock(nullptr);
}

// A slice reaches the bar when it is heard: as the connector hands it on
// when the adapter has no lead (or a lead of 0), that much later with one. A
// stop drops what still waits.
TEST(LevelAdapter, ASliceReachesTheBarWhenItIsHeard) {
    const WAVEFORMATEX w{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
    const std::vector<int16_t> loud(4096, 32767);
    const auto after = [](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    for (const int64_t lead : {-1, 0, 150}) {
        SCOPED_TRACE(lead);
        quelmo::LevelBar bar;
        quelmo::LevelAdapter a(&bar);
        if (lead >= 0) a.setLead([lead] { return lead; });
        a.SetPCMWaveFormat(&w);
        a.RefreshPCMData(loud.data());
        if (lead <= 0) {
            EXPECT_EQ(bar.level(), 100);
            continue;
        }
        EXPECT_EQ(bar.level(), 0);
        after(static_cast<int>(lead) - 60);
        EXPECT_EQ(bar.level(), 0);
        after(120);
        EXPECT_EQ(bar.level(), 100);
        EXPECT_EQ(a.waiting(), 0u);
        // What waits when the playback stops never shows.
        bar.resetData();
        a.RefreshPCMData(loud.data());
        a.ResetData();
        after(static_cast<int>(lead) + 60);
        EXPECT_EQ(bar.level(), 0);
    }
}

TEST(LevelAdapter, BarThatHasGoneIsSkipped) {
    auto bar = std::make_unique<quelmo::LevelBar>();
    quelmo::LevelAdapter a(bar.get());
    bar.reset();
    const WAVEFORMATEX w{WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};
    a.SetPCMWaveFormat(&w);
    const uint8_t data[64] = {};
    a.RefreshPCMData(data);
    a.ResetData();
    EXPECT_EQ(a.BytesPerRefresh(), 0);
}

}  // namespace
