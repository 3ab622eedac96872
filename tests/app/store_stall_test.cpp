// A store that stops answering while a cart plays: the window's calls never
// wait on the read that the store holds. The store is modelled by the MPEG
// library's decrypt routine, which it calls inside its read, under the
// instance's lock, on the thread that loads the output's buffers: an
// identity routine that holds the read while the gate is shut.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/reader_roads.h"
#include "tests/app/playback_fixture.h"
#include "tests/support/mpeg_fixtures.h"

namespace quelmo::playtest {
namespace {

using Clock = std::chrono::steady_clock;

// Shut: every read that reaches the decrypt routine waits until it opens,
// and at most a few seconds, so that a fault shows as a slow call rather
// than a test that never ends.
struct ReadGate {
    std::mutex m;
    std::condition_variable cv;
    bool shut = false;
    bool held = false;  // a read waits at the gate
    void close() {
        std::lock_guard lock(m);
        shut = true;
        held = false;
    }
    void open() {
        std::lock_guard lock(m);
        shut = false;
        cv.notify_all();
    }
    bool wait_held(std::chrono::milliseconds ms) {
        std::unique_lock lock(m);
        return cv.wait_for(lock, ms, [&] { return held; });
    }
};
ReadGate gate;
constexpr auto kGateLimit = std::chrono::seconds(3);

void gated_decrypt(void*, int32_t, int32_t) {
    std::unique_lock lock(gate.m);
    if (!gate.shut) return;
    gate.held = true;
    gate.cv.notify_all();
    gate.cv.wait_for(lock, kGateLimit, [] { return !gate.shut; });
}

template <class F>
std::chrono::milliseconds timed(F f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

struct MpegStall : PlaybackFixture {
    MpegStall() {
        mpeg_road.reader().SetDecryptCallback(&gated_decrypt, 0);
        player->setMpegRoad(&mpeg_road);
        // Pause's wait for a load in progress, shortened from its second.
        mm::TMMWaveOutWaits waits;
        waits.BusyMs = 100;
        player->WaveOut().SetWaits(waits);
    }
    ~MpegStall() override {
        gate.open();
        if (feeder.joinable()) feeder.join();
        player.reset();
    }
    std::string mp2_cart(const std::string& name, double seconds) {
        ::fixtures::Mp2Options o;
        o.rate = 48000;
        o.channels = 2;
        o.kbps = 192;
        fixtures::CartSpec spec;
        spec.format = fixtures::format_byte(CartAudioCode::MPEG, true);
        spec.mpeg_rate_code = 10;
        spec.audio = ::fixtures::make_mp2_tone(o, seconds);
        return cart(name, spec);
    }
    // Hands buffers back from another thread until a refill waits at the gate.
    void feed_until_held() {
        feeder = std::thread([this] {
            for (int i = 0; i < 200 && !gate.wait_held(std::chrono::milliseconds(5)); ++i) sink->complete(1);
        });
    }
    MpegFileRoad mpeg_road;
    std::thread feeder;
};

// While a read is held: the running time and its sample rate, Rew and Fwd,
// and a new cart all answer at once; the stop
// completes, and the new cart plays, when the store answers. Beside it the
// same presses with the store answering.
TEST_F(MpegStall, TheWindowAnswersWhileTheStoreHoldsAnMpegRead) {
    const std::string a = mp2_cart("2001.daf", 6.0);
    const std::string b = mp2_cart("2002.daf", 0.5);
    for (const bool stall : {true, false}) {
        SCOPED_TRACE(stall ? "store holds the read" : "store answers");
        const int stops = player->stopsHandled();
        select(a);
        player->PlayCart(QString::fromStdString(a));
        ASSERT_TRUE(playing());
        if (stall) {
            gate.close();
            feed_until_held();
            ASSERT_TRUE(gate.wait_held(std::chrono::seconds(5)));
        }
        const auto bound = std::chrono::milliseconds(400);
        display.khz = -1;
        EXPECT_LT(timed([&] { player->Timer1Timer(); }), bound);
        EXPECT_EQ(display.khz, 48);
        // Within Pause's own bounded wait for a load in progress.
        EXPECT_LT(timed([&] { player->FForwardClick(); }), bound);
        EXPECT_LT(timed([&] { player->RewindClick(); }), bound);
        EXPECT_TRUE(playing());
        EXPECT_FALSE(paused());

        EXPECT_LT(timed([&] { player->PlayCart(QString::fromStdString(b)); }), bound);
        EXPECT_EQ(player->requestWaiting(), stall);
        if (stall) {
            EXPECT_EQ(player->stopsHandled(), stops);
            EXPECT_EQ(display.cart, "2001");
            gate.open();
            feeder.join();
        }
        ASSERT_TRUE(ends(stops + 1));
        EXPECT_EQ(player->stopsHandled(), stops + 2);
        EXPECT_EQ(display.cart, "2002");
    }
    EXPECT_TRUE(messages.service.shown.empty());
}

TEST_F(MpegStall, StopAnswersAtOnceAndThePlayEndsWhenTheStoreAnswers) {
    const std::string a = mp2_cart("2001.daf", 6.0);
    for (const bool stall : {true, false}) {
        SCOPED_TRACE(stall ? "store holds the read" : "store answers");
        const int stops = player->stopsHandled();
        player->PlayCart(QString::fromStdString(a));
        ASSERT_TRUE(playing());
        if (stall) {
            gate.close();
            feed_until_held();
            ASSERT_TRUE(gate.wait_held(std::chrono::seconds(5)));
        }
        EXPECT_LT(timed([&] { player->StopButtonClick(); }), std::chrono::milliseconds(400));
        if (stall) {
            // Held: nothing of the stop that needs the reader has run yet.
            for (int i = 0; i < 20; ++i) pump_until([] { return false; }, 1);
            EXPECT_EQ(player->stopsHandled(), stops);
            gate.open();
            feeder.join();
        }
        ASSERT_TRUE(pump_until([&] { return player->stopsHandled() == stops + 1; }));
        EXPECT_TRUE(player->WaveOut().State() & mm::wosClose);
        EXPECT_FALSE(player->requestWaiting());
    }
    EXPECT_TRUE(messages.service.shown.empty());
}

}  // namespace
}  // namespace quelmo::playtest
