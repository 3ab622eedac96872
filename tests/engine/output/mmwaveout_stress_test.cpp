// Many playbacks in a row against the instant sink, with every control
// operation while the callback thread refills at full speed, and a buffer
// that comes back in the middle of every Reset: no deadlock, no lost or
// doubled event, no refill next to another, nothing left open.
#include <gtest/gtest.h>

#include "tests/engine/output/waveout_fixture.h"

using namespace wotest;

using WaveOutStress = WaveOutFixture;

TEST_F(WaveOutStress, ThousandControlCycles) {
    wave->SetNumBuffers(8);
    wave->SetBufferSize(256);
    constexpr int kCycles = 1000;
    int natural_ends = 0;
    const auto me = std::this_thread::get_id();
    std::atomic<bool> in_reset{false};
    std::atomic<int> reset_loads{0};
    // Loads run one at a time, each queued before the next: the source's
    // numbers reach the device in order (a buffer dropped by a stop or a
    // reset leaves a gap, never a step back).
    sink->set_recording(false);
    std::atomic<int> loads_elsewhere{0};
    std::atomic<bool> refilling{false};  // from Reset's first load to its last queueing
    std::mutex order_mutex;
    uint16_t next_sample = 0;
    std::atomic<int> out_of_order{0};
    wave->OnBufferFilled = [&](TObject*, TMMWaveHdr* h) {
        const auto* s = reinterpret_cast<const uint16_t*>(h->WaveHdr.lpData);
        std::lock_guard lock(order_mutex);
        if (uint16_t(s[0] - next_sample) >= 0x8000) ++out_of_order;
        next_sample = uint16_t(s[0] + h->WaveHdr.dwBytesRecorded / 2);
        if (std::this_thread::get_id() == me && reset_loads == 8) refilling = false;
    };
    source->on_load = [&] {
        if (!in_reset) return;
        if (std::this_thread::get_id() != me) {
            if (refilling) ++loads_elsewhere;  // a refill next to Reset's own
            return;
        }
        if (++reset_loads == 1) refilling = true;
        if (reset_loads != 3) return;
        sink->complete(1);
    };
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
            reset_loads = 0;
            in_reset = true;
            wave->Reset();
            in_reset = false;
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
    EXPECT_EQ(out_of_order.load(), 0);
    EXPECT_EQ(loads_elsewhere.load(), 0);
}
