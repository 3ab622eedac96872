// Many playbacks in a row against the instant sink, with every control
// operation while the callback thread refills at full speed: no deadlock, no
// lost or doubled event, nothing left open.
#include <gtest/gtest.h>

#include "tests/engine/output/waveout_fixture.h"

using namespace wotest;

using WaveOutStress = WaveOutFixture;

TEST_F(WaveOutStress, ThousandControlCycles) {
    wave->SetNumBuffers(8);
    wave->SetBufferSize(256);
    constexpr int kCycles = 1000;
    int natural_ends = 0;
    for (int i = 0; i < kCycles; ++i) {
        const bool finite = i % 10 == 9;
        {
            std::lock_guard lock(source->mutex);
            source->total = finite ? source->served + 20 : -1;
        }
        wave->Start();
        ASSERT_EQ(wave->State() & wosPlay, wosPlay) << i;
        if (finite) {
            // Let it run dry and end by itself.
            ASSERT_TRUE(pump_until([&] { return !(wave->State() & wosPlay); }, 5000)) << i;
            ++natural_ends;
        } else {
            wave->Pause();
            wave->Restart();
            wave->Reset();
            if (i % 3 == 0) wave->Pause();
            wave->Stop();
        }
        ASSERT_TRUE(wave->WaitForStop(5000)) << i;
        ASSERT_EQ(wave->State(), wosOpen) << i;
        if (i % 7 == 0) wave->Close();
    }
    wave->Close();
    EXPECT_EQ(events.count("start"), kCycles);
    EXPECT_EQ(events.count("stop"), kCycles);
    EXPECT_EQ(events.count("error"), 0);
    EXPECT_EQ(events.count("open"), events.count("close"));
    EXPECT_EQ(natural_ends, kCycles / 10);
    EXPECT_FALSE(sink->is_open());
    // Every block went back to the pool.
    EXPECT_LE(wave->Allocator().Count(), 8u);
}
