// The connector: pacing of slices by an injected clock, what reaches the
// displays, pause, stop and reset, the pump, and teardown while buffers come.
#include "engine/output/mmconnect.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/chain/mmthread.h"
#include "engine/convert/mmacm.h"
#include "engine/output/mmtimer_hitimer.h"
#include "platform/acm.h"
#include "platform/app_idle.h"

namespace {

using namespace mm;

WAVEFORMATEX pcm(uint16_t bits, uint16_t ch, uint32_t rate, uint16_t tag = WAVE_FORMAT_PCM) {
    WAVEFORMATEX w{};
    w.wFormatTag = tag;
    w.wBitsPerSample = bits;
    w.nChannels = ch;
    w.nSamplesPerSec = rate;
    w.nBlockAlign = static_cast<uint16_t>(ch * bits / 8);
    w.nAvgBytesPerSec = rate * w.nBlockAlign;
    return w;
}

struct RecordingDisplay : IPcmDisplay {
    int32_t bytes = 200;
    std::vector<std::vector<uint8_t>> slices;
    int resets = 0;
    WAVEFORMATEX format{};
    int formats = 0;
    void SetPCMWaveFormat(const WAVEFORMATEX* p) override {
        format = *p;
        ++formats;
    }
    void RefreshPCMData(const void* d) override {
        const auto* b = static_cast<const uint8_t*>(d);
        slices.emplace_back(b, b + bytes);
    }
    void ResetData() override { ++resets; }
    int32_t BytesPerRefresh() const override { return bytes; }
    // The first 16-bit sample of slice i: the tests fill sample k with k.
    int first_sample(size_t i) const { return slices[i][0] | (slices[i][1] << 8); }
};

std::atomic<uint64_t> g_now{0};

// A pause tick the test fires by hand.
struct ManualTick {
    std::function<void()> tick;
    uint32_t interval = 0;
    int sets = 0, kills = 0;
};
ManualTick* g_tick = nullptr;

void pump_events_until(const std::function<bool()>& done, int ms = 2000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class Connector : public testing::Test {
  protected:
    void SetUp() override {
        acmBind();
        g_now = 1'000'000;
        SetConnectorClock([] { return g_now.load(); });
        g_tick = &tick_;
        SetConnectorTickHooks({[](uint32_t interval, std::function<void()> fn) -> void* {
                                   g_tick->interval = interval;
                                   g_tick->tick = std::move(fn);
                                   ++g_tick->sets;
                                   return g_tick;
                               },
                               [](void*) {
                                   g_tick->tick = nullptr;
                                   ++g_tick->kills;
                               }});
    }
    void TearDown() override {
        QCoreApplication::processEvents();
        SetConnectorMessageProcessing(nullptr);
        ENTER_IDLE_MODE = false;
        SetConnectorClock(nullptr);
        SetConnectorTickHooks({});
        g_tick = nullptr;
    }
    // A connector with the format, started as the chain would start it.
    std::unique_ptr<TMMConnector> start(const WAVEFORMATEX& w, int32_t buffer = 2048) {
        auto c = std::make_unique<TMMConnector>();
        c->SetLevel(0, &a_);
        c->SetLevel(1, &b_);
        c->SetBufferSize(buffer);
        c->SetPWaveFormat(&w);
        c->Opened();
        c->Started();
        return c;
    }
    static std::vector<uint8_t> ramp16(size_t bytes) {
        std::vector<uint8_t> v(bytes);
        for (size_t k = 0; k < bytes / 2; ++k) {
            v[2 * k] = static_cast<uint8_t>(k & 0xFF);
            v[2 * k + 1] = static_cast<uint8_t>(k >> 8);
        }
        return v;
    }
    RecordingDisplay a_, b_;
    ManualTick tick_;
};

TEST_F(Connector, SlicesReachTheDisplaysAtTheirTimesAndNotBefore) {
    auto c = start(pcm(16, 2, 44100));
    ASSERT_TRUE(c->IsConnectorStarted());
    EXPECT_EQ(a_.format.nSamplesPerSec, 44100u);
    const auto data = ramp16(2048);
    const uint64_t arrival = g_now;
    c->NewBuffer(data.data(), 2048);
    // Served from ProcessData here; the pump is not run (no events processed).
    c->SetRealTime(true);
    c->HandleStart();
    for (int p = 0; p <= 1800; p += 200) {
        const uint64_t due = static_cast<uint64_t>(p) * 1000000 / 176400;
        if (p == 1800) {
            EXPECT_EQ(due, 10204u);
        }
        if (due > 0) {
            g_now = arrival + due - 1;
            c->ProcessData();
            ASSERT_EQ(a_.slices.size(), static_cast<size_t>(p / 200)) << "early at " << p;
        }
        g_now = arrival + due;
        c->ProcessData();
        ASSERT_EQ(a_.slices.size(), static_cast<size_t>(p / 200 + 1)) << "missing at " << p;
        EXPECT_EQ(a_.first_sample(a_.slices.size() - 1), p / 2);
    }
    g_now = arrival + 1'000'000;
    c->ProcessData();
    c->ProcessData();
    EXPECT_EQ(a_.slices.size(), 10u);  // none at 2000: 2000 + 200 > 2048
    EXPECT_EQ(b_.slices, a_.slices);
    EXPECT_EQ(c->RefreshCount(TMMConnector::gLevel), 10);
}

TEST_F(Connector, ShowsTheBufferNowPlaying) {
    struct Case {
        const char* name;
        bool synchronize;
        uint32_t played_bytes;
        bool linked;
        int want_first;  // first sample shown, -1 for nothing
    };
    const Case cases[] = {{"playing buffer", true, 2048, true, 1000},
                          {"empty played buffer shows itself", true, 0, true, -1},
                          {"no link", true, 2048, false, 0},
                          {"without synchronize", false, 2048, true, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        a_ = RecordingDisplay{};
        auto c = start(pcm(16, 2, 44100));
        c->SetSynchronize(k.synchronize);
        c->HandleStart();
        auto played_data = ramp16(2048), playing_data = ramp16(4096);
        playing_data.erase(playing_data.begin(), playing_data.begin() + 2000);
        TMMWaveHdr played{}, playing{};
        played.WaveHdr.lpData = reinterpret_cast<char*>(played_data.data());
        played.WaveHdr.dwBytesRecorded = k.played_bytes;
        playing.WaveHdr.lpData = reinterpret_cast<char*>(playing_data.data());
        playing.WaveHdr.dwBytesRecorded = 2048;
        played.PlayingHdr = k.linked ? &playing : nullptr;
        c->BufferReady(&played);
        g_now += 1'000'000;
        c->ProcessData();
        if (k.want_first < 0) {
            EXPECT_TRUE(a_.slices.empty());
        } else {
            ASSERT_FALSE(a_.slices.empty());
            EXPECT_EQ(a_.first_sample(0), k.want_first);
        }
    }
}

TEST_F(Connector, PauseFeedsSilenceOncePerBufferTimeUntilRestart) {
    auto c = start(pcm(8, 1, 8000));
    c->HandleStart();
    std::vector<uint8_t> loud(2048, 250);
    c->NewBuffer(loud.data(), 2048);
    c->Paused();
    EXPECT_EQ(tick_.sets, 1);
    EXPECT_EQ(tick_.interval, 256u);  // 2048 bytes at 8000 bytes per second
    c->NewBuffer(loud.data(), 2048);  // ignored while paused
    g_now += 5'000'000;
    c->ProcessData();
    EXPECT_TRUE(a_.slices.empty());  // the pause clears the group flags
    ASSERT_TRUE(tick_.tick);
    tick_.tick();
    c->ProcessData();
    ASSERT_EQ(a_.slices.size(), 1u);
    EXPECT_EQ(a_.slices[0], std::vector<uint8_t>(200, 128));
    int16_t l = 0, r = 0;
    c->GetPeak(l, r);
    c->Restarted();
    EXPECT_EQ(tick_.kills, 1);
    EXPECT_FALSE(tick_.tick);
    EXPECT_FALSE(c->PauseTimerRunning());
}

// The shared tick itself drives the pause timer.
TEST_F(Connector, PauseTimerOnTheSharedTick) {
    SetConnectorTickHooks({});
    auto c = start(pcm(16, 2, 44100));  // 2048 bytes: about 12 ms, the tick gives 25
    c->HandleStart();
    const auto data = ramp16(2048);
    c->NewBuffer(data.data(), 2048);
    c->Paused();
    EXPECT_TRUE(c->PauseTimerRunning());
    pump_events_until([&] {
        c->ProcessData();
        return a_.slices.size() >= 2;
    });
    ASSERT_GE(a_.slices.size(), 2u);
    EXPECT_EQ(a_.slices[0], std::vector<uint8_t>(200, 0));
    c->Stopped();
    EXPECT_FALSE(c->PauseTimerRunning());
}

TEST_F(Connector, PauseWithoutATimerRaises) {
    SetConnectorTickHooks({[](uint32_t, std::function<void()>) -> void* { return nullptr; }, [](void*) {}});
    auto c = start(pcm(16, 2, 44100));
    try {
        c->Paused();
        ADD_FAILURE() << "no error";
    } catch (const EOutOfResources& e) {
        EXPECT_STREQ(e.what(), "Not enough timers available");
    }
}

TEST_F(Connector, StopClearsTheDisplaysOnlyWithRefreshOnStop) {
    for (bool refresh : {true, false}) {
        SCOPED_TRACE(refresh);
        a_.resets = b_.resets = 0;
        auto c = start(pcm(16, 2, 44100));
        c->SetRefreshOnStop(refresh);
        c->Stopped();
        EXPECT_FALSE(c->IsConnectorStarted());
        EXPECT_EQ(a_.resets, refresh ? 1 : 0);
        EXPECT_EQ(b_.resets, refresh ? 1 : 0);
    }
}

TEST_F(Connector, ResetFillsSilence) {
    auto c = start(pcm(16, 1, 8000));
    c->HandleStart();
    auto data = ramp16(2048);
    data[0] = 0x55;
    c->NewBuffer(data.data(), 2048);
    c->Reseting();
    g_now += 1'000'000;
    c->ProcessData();
    ASSERT_EQ(a_.slices.size(), 1u);
    EXPECT_EQ(a_.slices[0], std::vector<uint8_t>(200, 0));
}

TEST_F(Connector, PropertyRules) {
    TMMConnector c;
    c.SetSpeed(0);
    EXPECT_EQ(c.GetSpeed(), 1);
    c.SetSpeed(9999);
    EXPECT_EQ(c.GetSpeed(), 5000);
    RecordingDisplay x, y;
    c.SetLevel(1, &x);
    c.SetLevel(0, &x);
    EXPECT_EQ(c.GetLevel(0), nullptr);
    c.SetSpectrum(0, &y);
    c.SetSpectrum(1, &y);
    EXPECT_EQ(c.GetSpectrum(1), &y);
    c.RemoveDisplay(&y);
    EXPECT_EQ(c.GetSpectrum(0), nullptr);
    EXPECT_EQ(c.GetSpectrum(1), nullptr);

    const WAVEFORMATEX w = pcm(16, 2, 44100);
    c.SetPWaveFormat(&w);
    c.Opened();
    try {
        c.SetRealTime(false);
        ADD_FAILURE() << "no error";
    } catch (const EMMConnectorError& e) {
        EXPECT_STREQ(e.what(), "Change to property while device was open");
    }
    EXPECT_TRUE(c.GetRealTime());
    c.Closed();
    c.SetRealTime(false);
    EXPECT_FALSE(c.GetRealTime());
}

TEST_F(Connector, NonPcmInput) {
    const WAVEFORMATEX alaw = pcm(8, 1, 8000, WAVE_FORMAT_ALAW);
    {
        a_ = RecordingDisplay{};
        auto c = std::make_unique<TMMConnector>();
        c->SetAutoConvert(false);
        c->SetLevel(0, &a_);
        c->SetPWaveFormat(&alaw);
        c->Opened();
        c->Started();
        EXPECT_FALSE(c->IsConnectorStarted());
        EXPECT_EQ(a_.formats, 0);
        int16_t l = 7, r = 7;
        c->GetPeak(l, r);
        EXPECT_EQ(l, 0);
        EXPECT_EQ(r, 0);
    }
    // With AutoConvert the displays get 16-bit PCM through our ACM.
    a_ = RecordingDisplay{};
    auto c = start(alaw, 1024);
    ASSERT_TRUE(c->IsConnectorStarted());
    EXPECT_TRUE(c->IsConverting());
    EXPECT_EQ(a_.format.wBitsPerSample, 16);
    c->HandleStart();
    std::vector<uint8_t> codes(1024, 0xAA);  // +32256
    c->NewBuffer(codes.data(), 1024);
    g_now += 1'000'000;
    c->ProcessData();
    ASSERT_EQ(a_.slices.size(), 1u);
    EXPECT_EQ(static_cast<int16_t>(a_.slices[0][0] | (a_.slices[0][1] << 8)), 32256);
    int16_t l = 0, r = 0;
    c->GetPeak(l, r);
    EXPECT_EQ(l, 32256);
}

TEST_F(Connector, MalformedRateIsServedWithoutPacing) {
    WAVEFORMATEX w = pcm(16, 2, 44100);
    w.nAvgBytesPerSec = 0;
    auto c = start(w);
    c->HandleStart();
    const auto data = ramp16(2048);
    c->NewBuffer(data.data(), 2048);
    for (int i = 0; i < 12; ++i) c->ProcessData();
    EXPECT_EQ(a_.slices.size(), 10u);
}

// Two connectors share one pump; destroying one leaves the other served.
TEST_F(Connector, OnePumpServesEveryConnectorAndSurvivesADestroyedOne) {
    RecordingDisplay other;
    auto c1 = start(pcm(16, 2, 44100));
    auto c2 = std::make_unique<TMMConnector>();
    c2->SetLevel(0, &other);
    const WAVEFORMATEX w = pcm(16, 2, 44100);
    c2->SetPWaveFormat(&w);
    c2->Opened();
    c2->Started();
    pump_events_until([&] { return c1->IsRunning() && c2->IsRunning(); });
    ASSERT_TRUE(c1->IsRunning() && c2->IsRunning());
    EXPECT_EQ(ConnectorPumpedCount(), 2);
    // Another start while running neither counts twice nor starts a second pump.
    c1->SetEnabled(false);
    c1->SetEnabled(true);
    c1->SetAutoTrigger(false);
    c1->SetAutoTrigger(true);
    pump_events_until([&] { return c1->IsRunning(); });
    EXPECT_EQ(ConnectorPumpedCount(), 2);

    const auto data = ramp16(2048);
    g_now = 5'000'000;
    c1->NewBuffer(data.data(), 2048);
    c2->NewBuffer(data.data(), 2048);
    g_now = 6'000'000;
    pump_events_until([&] { return a_.slices.size() >= 10 && other.slices.size() >= 10; });
    EXPECT_EQ(a_.slices.size(), 10u);
    EXPECT_EQ(other.slices.size(), 10u);

    c1.reset();
    EXPECT_EQ(ConnectorPumpedCount(), 1);
    other.slices.clear();
    g_now = 7'000'000;
    c2->NewBuffer(data.data(), 2048);
    g_now = 8'000'000;
    pump_events_until([&] { return other.slices.size() >= 10; });
    EXPECT_EQ(other.slices.size(), 10u);
    c2.reset();
    EXPECT_EQ(ConnectorPumpedCount(), 0);
    EXPECT_EQ(ConnectorCount(), 0u);
}

// A link upstream of the connector that hands it played buffers, as the wave
// output does from its callback thread.
struct Pusher : TMMDSPComponent {
    bool ExposesOutput() const override { return true; }
};

// Buffers keep coming from another thread, through the chain, while the
// connector stops, starts again and is destroyed: every slice that reaches the
// displays is one whole slice of one buffer that was handed over, none comes
// while stopped, and nothing is written to freed memory (ASan, TSan).
TEST_F(Connector, BuffersDuringStopAndDestroy) {
    for (int round = 0; round < 3; ++round) {
        a_ = RecordingDisplay{};
        b_ = RecordingDisplay{};
        auto c = start(pcm(16, 2, 44100));
        ComponentPtr<Pusher> up(new Pusher);
        up->SetOutput(c.get());
        ASSERT_EQ(up->GetOutput(), c.get());
        const auto f = pcm(16, 2, 44100);
        up->SetPWaveFormat(&f);  // the link carries the format down again
        c->Started();
        ASSERT_TRUE(c->IsConnectorStarted());
        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread feeder([&] {
            // Buffer n holds the sample value n + 1 throughout.
            std::vector<uint16_t> data(1024);
            TMMWaveHdr h{};
            h.WaveHdr.lpData = reinterpret_cast<char*>(data.data());
            h.WaveHdr.dwBytesRecorded = 2048;
            while (!stop) {
                std::fill(data.begin(), data.end(), uint16_t(sent + 1));
                up->BufferReady(&h);
                ++sent;
            }
        });
        for (int i = 0; i < 10; ++i) {
            c->Stopped();
            const size_t while_stopped = a_.slices.size();
            c->ProcessData();
            EXPECT_EQ(a_.slices.size(), while_stopped);  // nothing while stopped
            c->Started();
            c->HandleStart();
            for (int k = 0; k < 3; ++k) {
                const int before = sent;
                while (sent < before + 2) std::this_thread::yield();
                c->ProcessData();
            }
        }
        c->Stopped();
        EXPECT_GE(a_.slices.size(), 10u);
        for (const auto& slice : a_.slices) {
            ASSERT_EQ(slice.size(), 200u);
            const uint16_t v = uint16_t(slice[0] | (slice[1] << 8));
            EXPECT_GE(v, 1);
            EXPECT_LE(v, sent.load() + 1);  // the buffer on its way counts once it is through
            for (size_t k = 0; k < slice.size(); k += 2)
                ASSERT_EQ(uint16_t(slice[k] | (slice[k + 1] << 8)), v) << "a torn slice";
        }
        EXPECT_EQ(b_.slices, a_.slices);
        c->Started();
        c.reset();  // while buffers come: the feeder's link goes with it
        EXPECT_EQ(up->GetOutput(), nullptr);
        const int after = sent;
        while (sent < after + 10) std::this_thread::yield();  // they go nowhere now
        stop = true;
        feeder.join();
        QCoreApplication::processEvents();  // its messages are ignored
    }
    EXPECT_EQ(ConnectorCount(), 0u);
}

// A played buffer still inside the connector's BufferReady (its handler waits
// for the main thread) when the connector is destroyed: destruction waits for
// it, serving the main thread meanwhile, before anything is freed.
TEST_F(Connector, DestructionWaitsForABufferOnItsWay) {
    auto c = start(pcm(16, 2, 44100));
    ComponentPtr<Pusher> up(new Pusher);
    up->SetOutput(c.get());
    std::atomic<bool> entered{false}, destroying{false}, served_while_destroying{false}, returned{false};
    c->OnBufferReady = [&](TObject*, TMMWaveHdr*) {
        entered = true;
        RunOnMainThread([&] { served_while_destroying = destroying.load(); }, 5000);
    };
    const auto data = ramp16(2048);
    std::thread feeder([&] {
        TMMWaveHdr h{};
        h.WaveHdr.lpData = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
        h.WaveHdr.dwBytesRecorded = 2048;
        up->BufferReady(&h);
        returned = true;
    });
    while (!entered) std::this_thread::yield();
    destroying = true;
    c.reset();
    destroying = false;
    EXPECT_TRUE(served_while_destroying.load());
    pump_events_until([&] { return returned.load(); });
    CheckSynchronize();
    feeder.join();
    EXPECT_EQ(up->GetOutput(), nullptr);
}

// The pump serves what has come due and then rests: until the buffer's last
// slice is due, and once everything is shown, until the next buffer, which
// wakes it from the thread that brings it.
TEST_F(Connector, PumpRestsUntilTheNextBufferAndServesEverySliceInOrder) {
    int passes = 0;
    SetConnectorMessageProcessing([&] { ++passes; });
    auto c = start(pcm(16, 2, 44100));
    pump_events_until([&] { return c->IsRunning() && passes > 0; });
    ASSERT_TRUE(c->IsRunning());
    // Nothing played yet: the pump waits for data instead of turning.
    pump_events_until([] { return ConnectorPumpWaitsForData(); });
    ASSERT_TRUE(ConnectorPumpWaitsForData());
    const int idle_passes = passes;
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_EQ(passes, idle_passes);

    const auto data = ramp16(2048);
    const uint64_t arrival = g_now;
    std::thread([&] { c->NewBuffer(data.data(), 2048); }).join();
    EXPECT_FALSE(ConnectorPumpWaitsForData());
    pump_events_until([&] { return a_.slices.size() >= 1; });
    ASSERT_EQ(a_.slices.size(), 1u);  // the slice due at once, and only that one
    // Half the buffer's time later a single pass brings every slice now due.
    g_now = arrival + 5000;  // slices 0 .. 800 are due (800 bytes: 4535 us)
    const int before = passes;
    pump_events_until([&] { return passes > before; });
    pump_events_until([&] { return a_.slices.size() >= 5; }, 200);
    ASSERT_EQ(a_.slices.size(), 5u);
    g_now = arrival + 1'000'000;
    pump_events_until([&] { return ConnectorPumpWaitsForData(); });
    ASSERT_EQ(a_.slices.size(), 10u);
    for (size_t i = 0; i < a_.slices.size(); ++i) EXPECT_EQ(a_.first_sample(i), static_cast<int>(i) * 100);
    EXPECT_TRUE(ConnectorPumpWaitsForData());
    c->Stopped();
}

// The last connector destroyed by its own trigger handler in the middle of a
// pump pass: the pass ends without touching it again, the connectors' window
// goes only once its handler has returned (ASan shows either), and a new
// connector is pumped and served as before.
TEST_F(Connector, LastConnectorDestroyedByItsOwnTriggerMidPass) {
    const auto data = ramp16(2048);
    for (const bool synchronize : {false, true}) {
        SCOPED_TRACE(synchronize);
        a_.slices.clear();
        TMMConnector* c = start(pcm(16, 2, 44100)).release();
        c->SetSynchronize(synchronize);
        pump_events_until([&] { return c->IsRunning(); });
        ASSERT_TRUE(c->IsRunning());
        bool destroyed = false;
        c->OnTrigger = [&](TObject*) {
            destroyed = true;
            delete c;
        };
        c->NewBuffer(data.data(), 2048);
        pump_events_until([&] { return destroyed; });
        ASSERT_TRUE(destroyed);
        EXPECT_EQ(ConnectorCount(), 0u);
        EXPECT_EQ(ConnectorPumpedCount(), 0);
        EXPECT_EQ(a_.slices.size(), 1u);  // the slice due at once, then the handler
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();

        a_.slices.clear();
        auto again = start(pcm(16, 2, 44100));
        pump_events_until([&] { return again->IsRunning(); });
        ASSERT_TRUE(again->IsRunning());
        again->NewBuffer(data.data(), 2048);
        g_now += 1'000'000;
        pump_events_until([&] { return a_.slices.size() >= 10; });
        EXPECT_EQ(a_.slices.size(), 10u);
        again->Stopped();
    }
}

// A pause tick brings the silence buffer and wakes a resting pump too.
TEST_F(Connector, PauseTickWakesTheRestingPump) {
    auto c = start(pcm(16, 2, 44100));
    const auto data = ramp16(2048);
    c->NewBuffer(data.data(), 2048);
    g_now += 1'000'000;
    pump_events_until([&] { return a_.slices.size() == 10 && ConnectorPumpWaitsForData(); });
    ASSERT_TRUE(ConnectorPumpWaitsForData());
    a_.slices.clear();
    c->Paused();
    ASSERT_TRUE(tick_.tick);
    std::thread([&] { tick_.tick(); }).join();
    pump_events_until([&] { return !a_.slices.empty(); });
    ASSERT_FALSE(a_.slices.empty());
    EXPECT_EQ(a_.slices[0], std::vector<uint8_t>(200, 0));
    c->Stopped();
}

// Each pass lets the waiting messages through 5001 - Speed times, for the
// largest Speed of all connectors.
TEST_F(Connector, SpeedSetsTheMessageProcessingOfAPass) {
    struct Case {
        int32_t speed, other;
        int want;
    };
    for (const Case& k : {Case{5000, 0, 1}, Case{4990, 0, 11}, Case{1, 0, 5000}, Case{100, 4000, 1001}}) {
        SCOPED_TRACE(k.speed);
        int calls = 0;
        std::vector<int> per_pass;
        SetConnectorMessageProcessing([&] { ++calls; });
        auto c = start(pcm(16, 2, 44100));
        c->SetSpeed(k.speed);
        std::unique_ptr<TMMConnector> second;
        if (k.other) {
            second = std::make_unique<TMMConnector>();
            second->SetSpeed(k.other);
        }
        c->OnTrigger = [&](TObject*) {
            per_pass.push_back(calls);
            calls = 0;
        };
        const auto data = ramp16(2048);
        c->NewBuffer(data.data(), 2048);
        pump_events_until([&] { return per_pass.size() >= 2; });
        ASSERT_GE(per_pass.size(), 1u);
        EXPECT_EQ(per_pass[0], k.want);
        c->Stopped();
    }
}

TEST_F(Connector, IdleHandlerWhilePumpedInEnterIdleMode) {
    ASSERT_FALSE(quelmo::platform::has_idle_handler());
    // Off by default: nothing is installed.
    {
        auto c = start(pcm(16, 2, 44100));
        pump_events_until([&] { return c->IsRunning(); });
        EXPECT_FALSE(quelmo::platform::has_idle_handler());
    }
    ENTER_IDLE_MODE = true;
    {
        auto c = start(pcm(16, 2, 44100));
        EXPECT_TRUE(c->GetEnterIdle());
        EXPECT_TRUE(ConnectorIdleHandlerInstalled());
        ASSERT_TRUE(quelmo::platform::has_idle_handler());
        // Idle processing is never done: the loop keeps turning.
        EXPECT_FALSE(quelmo::platform::run_idle_handler());
        pump_events_until([&] { return c->IsRunning(); });
        c->Stopped();
        EXPECT_FALSE(quelmo::platform::has_idle_handler());
        // Stopped before its start message was handled: removed all the same.
        c->Started();
        EXPECT_TRUE(quelmo::platform::has_idle_handler());
        c->Stopped();
        EXPECT_FALSE(quelmo::platform::has_idle_handler());
        EXPECT_FALSE(ConnectorIdleHandlerInstalled());
    }
    // The application's own handler is left alone.
    int own = 0;
    quelmo::platform::set_idle_handler([&](bool& done) {
        ++own;
        done = true;
    });
    {
        auto c = start(pcm(16, 2, 44100));
        EXPECT_FALSE(ConnectorIdleHandlerInstalled());
        pump_events_until([&] { return c->IsRunning(); });
        c->Stopped();
        EXPECT_TRUE(quelmo::platform::has_idle_handler());
        EXPECT_TRUE(quelmo::platform::run_idle_handler());
    }
    EXPECT_GT(own, 0);
    quelmo::platform::set_idle_handler({});
}

// The inner timer is the engine's 20 ms TMMHiTimer: its ticks queue (at most
// ten) while the thread is busy, where a Qt timer would fire once.
TEST_F(Connector, InnerTimerIsAHiTimerOfTwentyMilliseconds) {
    auto c = start(pcm(16, 2, 44100));
    ASSERT_NE(c->InnerTimer(), nullptr);
    EXPECT_EQ(c->InnerTimer()->GetInterval(), 20u);
    EXPECT_TRUE(c->InnerTimer()->Running());  // from creation on
    c->SetTriggerMethod(TMMTriggerMethod::tmTimer);
    EXPECT_FALSE(c->InnerTimer()->GetEnabled());
    c->Stopped();
    c->Started();
    int triggers = 0;
    c->OnTrigger = [&](TObject*) { ++triggers; };
    pump_events_until([&] { return c->IsRunning() && c->InnerTimer()->Running(); });
    ASSERT_TRUE(c->InnerTimer()->Running());
    pump_events_until([&] { return triggers > 0; });
    ASSERT_GT(triggers, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    triggers = 0;
    QCoreApplication::sendPostedEvents();
    EXPECT_GE(triggers, 5);
    EXPECT_LE(triggers, 10);
    c->Stopped();
    EXPECT_FALSE(c->InnerTimer()->Running());
}

}  // namespace
