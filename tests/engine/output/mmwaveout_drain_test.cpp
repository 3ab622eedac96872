// The end of a playback that runs out: the device is drained of what it still
// holds without holding up the owner thread, in both modes, and a stop, a
// close or destruction on the owner thread cuts the drain short.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <ostream>

#include "tests/engine/output/waveout_fixture.h"

using namespace wotest;
using quelmo::platform::CaptureDrainEnd;

namespace quelmo::platform {
// Readable drain ends in the failure messages.
void PrintTo(CaptureDrainEnd end, std::ostream* os) {
    *os << (end == CaptureDrainEnd::Cut ? "Cut" : end == CaptureDrainEnd::Bound ? "Bound" : "AtOnce");
}
}  // namespace quelmo::platform

namespace {

// Far longer than any wait of these tests: a drain that ends by its bound
// instead of a cut shows in the sink's log.
constexpr auto kHeldDrain = std::chrono::seconds(10);

class WaveOutDrain : public WaveOutFixture, public ::testing::WithParamInterface<TMMCBMode> {
  protected:
    // A short playback whose buffers have all come back; the device still
    // holds their audio, so the end waits in its drain.
    void run_out(std::chrono::milliseconds hold = kHeldDrain) {
        make(CaptureCompletion::Manual);
        wave->SetCallBackMode(GetParam());
        sink->hold_drains(hold);
        source->total = 3;
        wave->Start();
        ASSERT_EQ(sink->complete(3), 3u);
    }

    // Serves the owner thread's events until the drain waits. A drain on the
    // owner thread would wait inside this loop, unseen, until its bound.
    bool drain_seen_waiting() {
        return pump_until([&] { return sink->draining(); });
    }

    std::vector<std::string> end_ops() const {
        std::vector<std::string> ops;
        for (const auto& c : sink->calls())
            if (c.op == "drain" || c.op == "pause" || c.op == "reset") ops.push_back(c.op);
        return ops;
    }

    const std::thread::id me = std::this_thread::get_id();
};

std::string mode_name(const ::testing::TestParamInfo<TMMCBMode>& info) {
    return info.param == TMMCBMode::cmThread ? "CallbackThread" : "HiddenWindow";
}

}  // namespace

TEST_P(WaveOutDrain, TheOwnerThreadServesItsEventsDuringTheDrainAndAStopCutsIt) {
    run_out();
    ASSERT_TRUE(drain_seen_waiting());
    EXPECT_TRUE(wave->StopPending());
    EXPECT_EQ(wave->State(), wosOpen | wosPlay);
    // A user's action while the device drains: it runs, and its Stop ends
    // the drain at once.
    bool ran = false;
    bool ran_during_drain = false;
    QTimer::singleShot(0, QCoreApplication::instance(), [&] {
        ran = true;
        ran_during_drain = sink->draining();
        wave->Stop();
    });
    ASSERT_TRUE(pump_until([&] { return ran; }));
    EXPECT_TRUE(ran_during_drain);
    ASSERT_TRUE(pump_until([&] { return events.count("stop") == 1; }));
    EXPECT_EQ(sink->drain_ends(), std::vector<CaptureDrainEnd>{CaptureDrainEnd::Cut});
    EXPECT_EQ(wave->State(), wosOpen);
    EXPECT_FALSE(wave->StopPending());
    EXPECT_TRUE(events.all_on(me, "stop"));
    EXPECT_EQ(events.count("error"), 0);
    // Every buffer came back, played, and none is left in the device.
    EXPECT_EQ(sink->queued(), 0u);
    EXPECT_EQ(sink->played().size(), 3u * 1024);
    // The ring is free for the next playback.
    source->total = 2;
    source->served = 0;
    sink->hold_drains(std::chrono::milliseconds(0));
    wave->Start();
    EXPECT_EQ(sink->complete(2), 2u);
    ASSERT_TRUE(pump_until([&] { return events.count("stop") == 2; }));
    EXPECT_EQ(events.count("error"), 0);
}

TEST_P(WaveOutDrain, WaitForStopAfterAStopDuringTheDrainCompletesIt) {
    run_out();
    ASSERT_TRUE(drain_seen_waiting());
    wave->Stop();
    EXPECT_TRUE(wave->WaitForStop(5000));
    EXPECT_EQ(events.count("stop"), 1);
    EXPECT_EQ(wave->State(), wosOpen);
    EXPECT_EQ(sink->drain_ends(), std::vector<CaptureDrainEnd>{CaptureDrainEnd::Cut});
}

TEST_P(WaveOutDrain, CloseDuringTheDrainCutsItAndCloses) {
    run_out();
    ASSERT_TRUE(drain_seen_waiting());
    wave->Close();
    ASSERT_TRUE(pump_until([&] { return events.count("close") == 1; }));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"open", "start", "stop", "close"}));
    EXPECT_EQ(wave->State(), wosClose);
    EXPECT_FALSE(sink->is_open());
    EXPECT_EQ(sink->drain_ends(), std::vector<CaptureDrainEnd>{CaptureDrainEnd::Cut});
    EXPECT_TRUE(events.all_on(me, "close"));
}

TEST_P(WaveOutDrain, DestructionDuringTheDrainCutsItAndClosesTheDevice) {
    run_out();
    ASSERT_TRUE(drain_seen_waiting());
    wave.reset();
    EXPECT_FALSE(sink->is_open());
    EXPECT_FALSE(sink->draining());
    EXPECT_EQ(sink->drain_ends(), std::vector<CaptureDrainEnd>{CaptureDrainEnd::Cut});
    EXPECT_EQ(events.count("stop"), 0);  // no events from a component being destroyed
    pump_until([] { return false; }, 30);
    EXPECT_EQ(events.count("error"), 0);
}

TEST_P(WaveOutDrain, ADrainThatEndsByItselfStopsThePlaybackOnTheOwnerThread) {
    run_out(std::chrono::milliseconds(20));
    ASSERT_TRUE(pump_until([&] { return events.count("stop") == 1; }));
    EXPECT_EQ(sink->drain_ends(), std::vector<CaptureDrainEnd>{CaptureDrainEnd::Bound});
    EXPECT_EQ(end_ops(), (std::vector<std::string>{"pause", "drain", "pause", "reset"}));
    EXPECT_TRUE(events.all_on(me, "stop"));
    EXPECT_EQ(wave->State(), wosOpen);
    EXPECT_FALSE(wave->StopPending());
    EXPECT_EQ(events.count("error"), 0);
}

TEST_P(WaveOutDrain, AFailedDrainIsReportedOnTheOwnerThreadAndCloses) {
    std::vector<std::string> shown;
    std::vector<std::thread::id> shown_on;
    SetWaveOutHooks({nullptr,
                     [&](TObject*, const std::string& text) {
                         shown.push_back(text);
                         shown_on.push_back(std::this_thread::get_id());
                     },
                     nullptr});
    make(CaptureCompletion::Manual);
    wave->SetCallBackMode(GetParam());
    sink->fail("drain", MMSYSERR_NOMEM);
    source->total = 3;
    wave->Start();
    ASSERT_EQ(sink->complete(3), 3u);
    ASSERT_TRUE(pump_until([&] { return events.count("close") == 1; }));
    pump_until([] { return false; }, 30);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].rfind("WaveOutDrain:", 0), 0u) << shown[0];
    EXPECT_EQ(shown_on[0], me);
    EXPECT_GE(events.count("error"), 1);
    EXPECT_TRUE(events.all_on(me, "error"));
    EXPECT_EQ(wave->State(), wosClose);
    EXPECT_FALSE(wave->StopPending());
}

INSTANTIATE_TEST_SUITE_P(Modes, WaveOutDrain, ::testing::Values(TMMCBMode::cmThread, TMMCBMode::cmWindow),
                         mode_name);
