// The buffer ring and the delivery of played buffers: refills off the owner
// thread, the end of a playback, stops that meet a refill, position wrap,
// loop marks, failing loads and destruction while playing.
#include <gtest/gtest.h>

#include <set>

#include "tests/engine/output/waveout_fixture.h"

using namespace wotest;

namespace {

// cmThread is the player's road; cmWindow refills on the owner thread.
class WaveOutRing : public WaveOutFixture, public ::testing::WithParamInterface<TMMCBMode> {
  protected:
    void use(CaptureCompletion mode) {
        make(mode);
        wave->SetCallBackMode(GetParam());
    }
};

std::string mode_name(const ::testing::TestParamInfo<TMMCBMode>& info) {
    return info.param == TMMCBMode::cmThread ? "CallbackThread" : "HiddenWindow";
}

}  // namespace

TEST_P(WaveOutRing, ShortSourceEndsOnceOnTheOwnerThread) {
    use(CaptureCompletion::Instant);
    source->total = 10;
    wave->Start();
    EXPECT_EQ(sink->count("write"), 10u);
    ASSERT_TRUE(pump_until([&] { return events.count("stop") == 1; }));
    EXPECT_EQ(source->load_count(), 10);  // no eleventh load
    EXPECT_EQ(wave->State(), wosOpen);
    EXPECT_TRUE(events.all_on(std::this_thread::get_id(), "stop"));
    pump_until([] { return false; }, 30);
    EXPECT_EQ(events.count("stop"), 1);
    EXPECT_EQ(events.count("error"), 0);
    EXPECT_FALSE(wave->StopPending());
}

TEST_P(WaveOutRing, LongSourceIsPlayedWithoutGapOrRepeat) {
    use(CaptureCompletion::Instant);
    constexpr int kBuffers = 100;  // more than three rings of 30
    source->total = kBuffers;
    wave->OnStop = [&](TObject*) {
        events.add("stop");
        wave->Close();
    };
    wave->Start();
    ASSERT_TRUE(pump_until([&] { return events.count("close") == 1; }));
    const size_t samples = size_t{kBuffers} * 1024 / 2;
    EXPECT_EQ(sink->written().size(), samples * 2);
    EXPECT_TRUE(sink->written() == source->expected(samples));
    EXPECT_EQ(source->load_count(), kBuffers);  // the last buffer is not reloaded
    // The first 30 loads ran here, in Start; in cmThread every refill ran elsewhere.
    std::set<std::thread::id> refill_threads(source->load_threads.begin() + 30, source->load_threads.end());
    for (int i = 0; i < 30; ++i) EXPECT_EQ(source->load_threads[i], std::this_thread::get_id());
    if (GetParam() == TMMCBMode::cmThread) {
        EXPECT_EQ(refill_threads.count(std::this_thread::get_id()), 0u);
        EXPECT_EQ(refill_threads.size(), 1u);
    } else {
        EXPECT_EQ(refill_threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
    EXPECT_EQ(events.names(), (std::vector<std::string>{"open", "start", "stop", "close"}));
}

TEST_P(WaveOutRing, LastBufferWithoutMoreIsPlayedThenEnds) {
    use(CaptureCompletion::Manual);
    source->total = 3;
    wave->Start();
    EXPECT_EQ(sink->queued(), 3u);
    sink->complete(2);
    pump_until([] { return false; }, 30);
    EXPECT_EQ(events.count("stop"), 0);  // one still in the device
    sink->complete(1);
    ASSERT_TRUE(pump_until([&] { return events.count("stop") == 1; }));
    EXPECT_EQ(sink->played().size(), 3u * 1024);
}

// The device may still hold the last buffers' audio when they come back (a
// sound server's buffer): an end drains it before it is paused and reset. A
// Stop cuts without waiting.
TEST_P(WaveOutRing, AnEndDrainsTheDeviceFirstAndAStopDoesNot) {
    use(CaptureCompletion::Manual);
    const auto ends = [&] {
        std::vector<std::string> ops;
        for (const auto& c : sink->calls())
            if (c.op == "drain" || c.op == "pause" || c.op == "reset") ops.push_back(c.op);
        return ops;
    };
    source->total = 3;
    wave->Start();
    sink->clear_record();
    sink->complete(3);
    ASSERT_TRUE(pump_until([&] { return events.count("stop") == 1; }));
    EXPECT_EQ(ends(), (std::vector<std::string>{"drain", "pause", "reset"}));

    source->total = -1;
    wave->Start();
    sink->complete(2);
    pump_until([] { return false; }, 30);
    sink->clear_record();
    wave->Stop();
    ASSERT_TRUE(pump_until([&] { return events.count("stop") == 2; }));
    EXPECT_EQ(ends(), (std::vector<std::string>{"reset"}));
}

TEST_P(WaveOutRing, OverReportedBytesAreClampedToTheBuffer) {
    use(CaptureCompletion::Instant);
    source->total = 4;
    source->over_report = true;
    size_t data_offset = 0;
    wave->OnBufferFilled = [&](TObject*, TMMWaveHdr* h) {
        data_offset = size_t(h->WaveHdr.lpData - reinterpret_cast<char*>(h));
        EXPECT_LE(h->WaveHdr.dwBytesRecorded, 1024u);
        EXPECT_EQ(h->WaveHdr.dwBufferLength, h->WaveHdr.dwBytesRecorded);
    };
    wave->Start();
    ASSERT_TRUE(pump_until([&] { return events.count("stop") == 1; }));
    EXPECT_EQ(sink->written().size(), 4u * 1024);
    // The audio data never lies over the header's own fields.
    EXPECT_GE(data_offset, sizeof(TMMWaveHdr));
    EXPECT_EQ(data_offset % 16, 0u);
}

TEST_P(WaveOutRing, ZeroBytesAfterMoreBuffersIsAnError) {
    use(CaptureCompletion::Instant);
    source->total = 35;
    source->zero_keeps_more = true;  // and then loads nothing
    std::vector<std::string> shown;
    std::vector<std::thread::id> shown_on;
    SetWaveOutHooks({nullptr,
                     [&](TObject*, const std::string& text) {
                         shown.push_back(text);
                         shown_on.push_back(std::this_thread::get_id());
                     },
                     nullptr});
    wave->Start();
    ASSERT_TRUE(pump_until([&] { return events.count("close") == 1; }));
    pump_until([] { return false; }, 30);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Error filling wave buffer");
    EXPECT_EQ(shown_on[0], std::this_thread::get_id());
    EXPECT_EQ(events.count("close"), 1);
    EXPECT_GE(events.count("error"), 1);
    EXPECT_TRUE(events.all_on(std::this_thread::get_id(), "error"));
    EXPECT_TRUE(events.all_on(std::this_thread::get_id(), "close"));
    EXPECT_EQ(wave->State(), wosClose);
}

// The position heard, against a device that plays in real time: each buffer
// carries where its source says it begins, and what the output answers is
// that of the buffer the device plays now. It never goes back, never passes
// what the source has read, and reaches the end once all has played; the
// lead of what the Output is handed is never negative.
TEST_P(WaveOutRing, TheHeardPositionFollowsTheDeviceAndEndsAtTheEnd) {
    use(CaptureCompletion::Clocked);
    source->total = 60;
    constexpr double kBufferMs = 256 * 1000.0 / 44100;  // 1024 bytes of 16-bit stereo
    const auto read_ms = [&] {
        std::lock_guard lock(source->mutex);
        return static_cast<int64_t>(source->served * kBufferMs);
    };
    wave->OnStreamPosition = read_ms;
    int64_t ms = -1;
    EXPECT_FALSE(wave->GetHeardPosition(ms));  // closed
    wave->Start();
    int64_t last = 0, heard = 0;
    int answers = 0;
    ASSERT_TRUE(pump_until([&] {
        int64_t lead = -1;
        if (wave->GetHeardPosition(heard)) {
            ++answers;
            EXPECT_GE(heard, last);
            EXPECT_LE(heard, read_ms());
            last = heard;
        }
        if (wave->GetOutputLead(lead)) {
            EXPECT_GE(lead, 0);
        }
        return events.count("stop") == 1;
    }));
    EXPECT_GT(answers, 10);
    EXPECT_NEAR(static_cast<double>(last), 60 * kBufferMs, kBufferMs + 1);
    EXPECT_FALSE(wave->GetHeardPosition(ms));
    wave->OnStreamPosition = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Modes, WaveOutRing, ::testing::Values(TMMCBMode::cmThread, TMMCBMode::cmWindow),
                         mode_name);

using WaveOutThreadRing = WaveOutFixture;

TEST_F(WaveOutThreadRing, StopDuringABlockedLoadCompletesAfterIt) {
    make(CaptureCompletion::Manual);
    source->block_at = 31;  // the first refill
    wave->Start();
    sink->complete(1);
    ASSERT_TRUE(source->wait_blocked());
    wave->Stop();
    EXPECT_TRUE(wave->StopPending());
    EXPECT_EQ(events.count("stop"), 0);
    wave->Close();
    EXPECT_EQ(events.count("close"), 0);
    EXPECT_EQ(wave->State() & wosOpen, wosOpen);
    source->release();
    ASSERT_TRUE(pump_until([&] { return events.count("close") == 1; }));
    EXPECT_EQ(events.names(), (std::vector<std::string>{"open", "start", "stop", "close"}));
    EXPECT_EQ(wave->State(), wosClose);
    EXPECT_FALSE(sink->is_open());
}

TEST_F(WaveOutThreadRing, WaitForStopServesThePendingStop) {
    make(CaptureCompletion::Manual);
    source->block_at = 31;
    wave->Start();
    sink->complete(1);
    ASSERT_TRUE(source->wait_blocked());
    wave->Stop();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        source->release();
    });
    EXPECT_TRUE(wave->WaitForStop(3000));
    releaser.join();
    EXPECT_EQ(events.count("stop"), 1);
    EXPECT_EQ(wave->State(), wosOpen);
}

TEST_F(WaveOutThreadRing, WaitForStopIsBounded) {
    make(CaptureCompletion::Manual);
    source->block_at = 31;
    wave->Start();
    sink->complete(1);
    ASSERT_TRUE(source->wait_blocked());
    wave->Stop();
    EXPECT_FALSE(wave->WaitForStop(20));
    source->release();
    EXPECT_TRUE(wave->WaitForStop(3000));
}

TEST_F(WaveOutThreadRing, StartDuringAPendingStopFinishesItFirst) {
    make(CaptureCompletion::Manual);
    source->block_at = 31;
    wave->Start();
    sink->complete(1);
    ASSERT_TRUE(source->wait_blocked());
    wave->Stop();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        source->release();
    });
    wave->Start();
    releaser.join();
    EXPECT_EQ(events.count("stop"), 1);
    EXPECT_EQ(events.count("start"), 2);
    EXPECT_EQ(int(wave->State()), int(wosOpen | wosPlay));
    EXPECT_EQ(sink->queued(), 30u);
}

TEST_F(WaveOutThreadRing, PositionCounterWrap) {
    struct Case {
        uint32_t first, second;
        int64_t want;
    };
    const Case cases[] = {
        {0x00FFF000u, 0x00000800u, 0x00000800 + 0x00FFFFFF},  // wrapped: size 0x00FFFFFF
        {0x00010000u, 0x00000002u, 2},                        // a drop of 0xFFFE is no wrap
    };
    for (const auto& c : cases) {
        make(CaptureCompletion::Manual);
        wave->TimeFormat = TMMTimeFormats::tfSample;
        wave->Start();
        sink->set_position(c.first);
        sink->complete(1);
        ASSERT_TRUE(sink->wait_writes(31, std::chrono::seconds(3)));
        sink->set_position(c.second);
        sink->complete(1);
        ASSERT_TRUE(sink->wait_writes(32, std::chrono::seconds(3)));
        EXPECT_EQ(wave->GetPosition(), c.want) << std::hex << c.first;
    }
}

TEST_F(WaveOutThreadRing, LoopMarksMoveTheLoopStart) {
    make(CaptureCompletion::Manual);
    wave->SetLooping(true);
    wave->TimeFormat = TMMTimeFormats::tfSample;
    source->loop_every = 3;  // buffers 3, 6, 9 ... carry the mark
    wave->Start();
    int done = 0;
    for (int i = 1; i <= 6; ++i) {
        sink->set_position(uint32_t(i) * 256);
        sink->complete(1);
        ++done;
        ASSERT_TRUE(sink->wait_writes(size_t(30 + done), std::chrono::seconds(3)));
    }
    // Buffers 3 and 6 came back marked: the position counts from the last mark.
    EXPECT_EQ(events.count("looping"), 2);
    sink->set_position(6 * 256 + 100);
    EXPECT_EQ(wave->GetPosition(), 100);
}

TEST_F(WaveOutThreadRing, PauseLetsQueuedRefillsEndFirst) {
    make(CaptureCompletion::Manual);
    wave->Start();
    sink->complete(10);
    wave->Pause();
    // Every played buffer was refilled before Pause returned; none after.
    EXPECT_EQ(source->load_count(), 40);
    pump_until([] { return false; }, 20);
    EXPECT_EQ(source->load_count(), 40);
    wave->Restart();
    sink->complete(1);
    ASSERT_TRUE(pump_until([&] { return source->load_count() == 41; }));
}

TEST_F(WaveOutThreadRing, DestroyWhilePlaying) {
    make(CaptureCompletion::Clocked);
    wave->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    wave.reset();
    EXPECT_FALSE(sink->is_open());
    EXPECT_EQ(events.count("stop"), 0);  // no events from a component being destroyed
}

TEST_F(WaveOutThreadRing, DestroyDuringABlockedLoadWithADeferredClose) {
    make(CaptureCompletion::Manual);
    source->block_at = 31;
    wave->Start();
    sink->complete(1);
    ASSERT_TRUE(source->wait_blocked());
    wave->Stop();
    wave->Close();  // deferred: the refill still runs
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        source->release();
    });
    wave.reset();
    releaser.join();
    EXPECT_FALSE(sink->is_open());
}

TEST_F(WaveOutThreadRing, NoticeAfterStopIsIgnored) {
    make(CaptureCompletion::Manual);
    wave->Start();
    wave->Stop();
    const int loads = source->load_count();
    EXPECT_EQ(sink->complete(5), 0u);  // the stop took every buffer back
    pump_until([] { return false; }, 20);
    EXPECT_EQ(source->load_count(), loads);
    EXPECT_EQ(events.count("stop"), 1);
}
