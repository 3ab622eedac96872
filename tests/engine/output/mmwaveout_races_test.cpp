// Orders of calls that the player's main road never makes: a format that
// changes while the chain opens, a buffer that comes back in the middle of a
// Reset, a pause with another sound device upstream, stops, closes and
// destruction that meet a refill blocked in its load, and headers prepared at
// every queueing (FIX_BUFFERS off).
#include <gtest/gtest.h>

#include <set>

#include "engine/chain/mmdspinterface.h"
#include "engine/chain/mmrefill.h"
#include "tests/engine/output/waveout_fixture.h"

using namespace wotest;

using WaveOutRaces = WaveOutFixture;

// ---- the format while opening ---------------------------------------------------

TEST_F(WaveOutRaces, FormatChangedWhileOpeningIsTheOneTheDeviceGets) {
    // source -> stage -> wave output; the stage switches to mono 8-bit as it opens.
    auto stage = MakeComponent<TMMDSPInterface>();
    wave->SetInput(nullptr);
    stage->SetInput(source.get());
    wave->SetInput(stage.get());
    WAVEFORMATEX mono8{};
    pcmBuildWaveHeader(&mono8, 8, 1, 22050);
    stage->OnOpen = [&](TObject*) { stage->SetPWaveFormat(&mono8); };
    source->total = 3;
    wave->Start();
    const WAVEFORMATEX got = sink->last_format();
    EXPECT_EQ(got.nChannels, 1);
    EXPECT_EQ(got.wBitsPerSample, 8);
    EXPECT_EQ(got.nSamplesPerSec, 22050u);
    ASSERT_NE(wave->GetPWaveFormat(), nullptr);
    EXPECT_EQ(wave->GetPWaveFormat()->nChannels, 1);
    ASSERT_TRUE(pump_until([&] { return events.count("stop") == 1; }));
    EXPECT_EQ(events.count("error"), 0);
    wave->Close();
    wave->SetInput(nullptr);
}

// ---- a buffer that comes back during Reset --------------------------------------

TEST_F(WaveOutRaces, BufferBackDuringResetIsRefilledAfterTheReset) {
    make(CaptureCompletion::Manual);
    wave->Start();
    sink->complete(5);
    ASSERT_TRUE(sink->wait_writes(35, std::chrono::seconds(3)));
    const auto me = std::this_thread::get_id();
    const auto callback = wave->CallbackThreadId();
    std::atomic<bool> in_reset{false};
    std::atomic<int> reset_loads{0};
    std::atomic<int> loads_elsewhere{0};
    std::atomic<bool> refilling{false};  // from Reset's first load to its last queueing
    wave->OnBufferFilled = [&](TObject*, TMMWaveHdr*) {
        if (std::this_thread::get_id() == me && reset_loads == 30) refilling = false;
    };
    source->on_load = [&] {
        if (!in_reset) return;
        if (std::this_thread::get_id() != me) {
            if (refilling) ++loads_elsewhere;
            return;
        }
        if (++reset_loads == 1) refilling = true;
        if (reset_loads != 4) return;
        // The device hands back the first buffer of the new ring. A refill
        // of it now would run next to this one: give it the chance to show.
        EXPECT_EQ(sink->complete(1), 1u);
        for (int i = 0; i < 100 && loads_elsewhere == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    in_reset = true;
    wave->Reset();
    in_reset = false;
    EXPECT_EQ(loads_elsewhere.load(), 0);
    EXPECT_EQ(reset_loads.load(), 30);
    // The buffer that came back is refilled now, on the callback thread.
    ASSERT_TRUE(sink->wait_writes(35 + 30 + 1, std::chrono::seconds(3)));
    {
        std::lock_guard lock(source->mutex);
        ASSERT_EQ(source->load_threads.size(), 66u);
        EXPECT_EQ(source->load_threads[65], callback);
    }
    // The ring goes on in step: every buffer that comes back is refilled once,
    // and what plays is what the source gave, in order.
    for (int i = 0; i < 60; ++i) {
        ASSERT_EQ(sink->complete(1), 1u) << i;
        ASSERT_TRUE(sink->wait_writes(size_t(66 + i + 1), std::chrono::seconds(3))) << i;
        ASSERT_EQ(sink->queued(), 30u) << i;
    }
    EXPECT_EQ(events.count("error"), 0);
    const auto written = samples_of(sink->written());
    EXPECT_TRUE(in_order(written));
    wave->Stop();
    ASSERT_TRUE(wave->WaitForStop(3000));
}

// ---- pause with another sound device upstream -------------------------------------

namespace {

// A sound component at the head of the chain: a source that is itself a device.
class SoundSource : public TMMCustomSoundComponent {
  public:
    bool ExposesOutput() const override { return true; }
    void SetNumBuffers(int32_t) override {}
    int32_t GetNumBuffers() override { return 0; }
    void SetDeviceID(int32_t) override {}
    int32_t GetDeviceID() override { return 0; }
    void SetProductName(const std::string&) override {}
    std::string GetProductName() override { return {}; }
    void SetCallBackMode(TMMCBMode) override {}
    TMMCBMode GetCallBackMode() override { return TMMCBMode::cmThread; }
    void BufferLoad(TMMWaveHdr* h, bool& more) override { inner.BufferLoad(h, more); }
    NumberedSource inner;
};

}  // namespace

TEST_F(WaveOutRaces, PauseWithASoundDeviceUpstreamGoesOnAfterRestart) {
    make(CaptureCompletion::Manual);
    auto upstream = MakeComponent<SoundSource>();
    wave->SetInput(upstream.get());
    const auto f = stereo16();
    upstream->SetPWaveFormat(&f);
    upstream->inner.total = 40;
    wave->OnStop = [&](TObject*) {
        events.add("stop");
        wave->Close();
    };
    wave->Start();
    ASSERT_TRUE(wave->UpstreamSound());
    sink->complete(4);
    ASSERT_TRUE(sink->wait_writes(34, std::chrono::seconds(3)));
    wave->Pause();
    EXPECT_EQ(sink->queued(), 0u);  // the pause reset the device
    wave->Restart();
    // A new ring from where the source stands; it plays out and ends.
    EXPECT_EQ(sink->queued(), 6u);
    ASSERT_TRUE(pump_until([&] {
        sink->complete(1);
        return events.count("close") == 1;
    }));
    EXPECT_EQ(events.count("error"), 0);
    EXPECT_EQ(events.count("stop"), 1);
    EXPECT_EQ(upstream->inner.load_count(), 40);
    wave->SetInput(nullptr);
}

// ---- stop, close and destruction during a blocked refill -------------------------

TEST_F(WaveOutRaces, CloseEndsARefillBlockedInItsLoad) {
    make(CaptureCompletion::Manual);
    source->block_at = 31;
    source->give_up_on_cancel = true;
    wave->Start();
    sink->complete(1);
    ASSERT_TRUE(source->wait_blocked());
    wave->Close();
    // The load sees the request and gives up; the stop and the close follow
    // as soon as the owner serves its messages.
    ASSERT_TRUE(pump_until([&] { return events.count("close") == 1; }, 1000));
    EXPECT_TRUE(source->gave_up);
    EXPECT_FALSE(source->released);
    EXPECT_EQ(events.names(), (std::vector<std::string>{"open", "start", "stop", "close"}));
    EXPECT_FALSE(sink->is_open());
}

TEST_F(WaveOutRaces, DestructionEndsARefillBlockedInItsLoad) {
    make(CaptureCompletion::Manual);
    source->block_at = 31;
    source->give_up_on_cancel = true;
    wave->Start();
    sink->complete(1);
    ASSERT_TRUE(source->wait_blocked());
    wave.reset();
    EXPECT_TRUE(source->gave_up);
    EXPECT_FALSE(source->released);
    EXPECT_FALSE(sink->is_open());
}

// ---- headers prepared at each queueing -----------------------------------------

namespace {
struct FixBuffersOff {
    FixBuffersOff() { FIX_BUFFERS = false; }
    ~FixBuffersOff() { FIX_BUFFERS = true; }
};
}  // namespace

TEST_F(WaveOutRaces, WithoutFixedBuffersEachQueueingPreparesAndEachReturnUnprepares) {
    FixBuffersOff off;
    make(CaptureCompletion::Manual);
    source->total = 40;
    wave->Start();
    EXPECT_EQ(sink->count("write"), 30u);
    sink->clear_record();
    sink->complete(3);
    ASSERT_TRUE(sink->wait_writes(3, std::chrono::seconds(3)));
    // The header that came back is the one that is unprepared, refilled and
    // prepared again, in that order, every time.
    std::vector<std::string> ops;
    for (const auto& c : sink->calls())
        if (c.op == "prepare" || c.op == "unprepare" || c.op == "write") ops.push_back(c.op);
    const std::vector<std::string> one{"unprepare", "prepare", "write"};
    ASSERT_EQ(ops.size(), 9u);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(ops[i], one[i % 3]) << i;
    // A reset in between, then the source runs dry: every byte played once, in order.
    wave->Reset();
    ASSERT_TRUE(pump_until([&] {
        sink->complete(1);
        return events.count("stop") == 1;
    }));
    EXPECT_EQ(events.count("error"), 0);
    EXPECT_EQ(source->load_count(), 40);
    // The reset dropped the 30 buffers still queued; the source went on from
    // where it stood: 3 buffers, then the seven from the 34th.
    const auto played = samples_of(sink->played());
    ASSERT_EQ(played.size(), size_t{3 + 7} * 512);
    for (size_t i = 0; i < played.size(); ++i)
        ASSERT_EQ(played[i], uint16_t(i < 3 * 512 ? i : i + 30 * 512)) << i;
    wave->Close();
    EXPECT_FALSE(sink->is_open());
}
