// A sound device lost while the main window plays, starts or holds a cart:
// the whole player (window, transport, wave output, ALSA writer) on the
// steerable ALSA plugin, which plays at its rate by the clock and is made to
// vanish as a sound server's stream or as a card does. The operator is told
// once, with the wave output's own text; the displays and buttons show
// stopped; the next Play on a working device plays.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "app/playback_controls.h"
#include "app/widgets/led_label.h"
#include "app/widgets/level_bar.h"
#include "app/widgets/speed_button.h"
#include "codecs/aptx/aptx100.h"
#include "codecs/mpeg/mmmpeg32.h"
#include "engine/chain/mmhooks.h"
#include "engine/files/mmmpegdll.h"
#include "platform/waveout.h"
#include "platform/waveout_alsa.h"
#include "tests/app/app_fixture.h"
#include "tests/support/alsa/fake_pcm.h"
#include "tests/support/road_carts.h"

namespace quelmo {
namespace {

using fixtures::CartRoad;
using fixtures::Unplug;

// When the device goes.
enum class Moment { MidPlay, AtStart, JustAfterStart, DuringPause };

struct Loss {
    CartRoad road;
    Moment moment;
    Unplug how;
};

std::string name_of(const Loss& l) {
    const char* r = l.road == CartRoad::PCM ? "Pcm" : l.road == CartRoad::MPEG ? "Mpeg" : "Aptx";
    const char* m = l.moment == Moment::MidPlay          ? "MidPlay"
                    : l.moment == Moment::AtStart        ? "AtStart"
                    : l.moment == Moment::JustAfterStart ? "JustAfterStart"
                                                         : "DuringPause";
    return std::string(r) + m + (l.how == Unplug::Server ? "OfAServer" : "OfACard");
}

void PrintTo(const Loss& l, std::ostream* os) {
    *os << name_of(l);
}

struct DeviceLost : testing::AppFixture {
    void SetUp() override {
        fixtures::FakePcmOptions device;
        device.plays_in_real_time = true;
        fixtures::fake_pcm_setup(device);
        platform::AlsaOptions opts;
        opts.pcm_name = "quelmofake";
        opts.config_text = fixtures::fake_pcm_config();
        backend_ = std::make_unique<platform::ScopedWaveOutBackend>(platform::make_alsa_backend(opts));
        routeEngineMessages();  // as the program does at its start
        useCartFolder();
        // The codec libraries beside the program, as the program is installed.
        const std::string built = std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
        for (const char* lib : {APTX_LIBRARY_NAME, MMMPEG_LIBRARY_NAME})
            std::filesystem::create_symlink(built + lib, program.file(lib));
        fixtures::CartSpec c;
        c.format = fixtures::kFormatStereo;
        c.audio = fixtures::pcm_tone_be(48000 / 2, 2, 48000);
        writeCart("1002.daf", c);
    }
    // A cart of a few seconds on `road` as 1001.daf, and the window.
    void open_with(CartRoad road) {
        const fixtures::RoadCart r = fixtures::noise_road_cart(road, "Lost", 3.0, 7, carts.file("1001.mp2"));
        writeCart("1001.daf", r.spec);
        w_ = open();
        ASSERT_TRUE(w_->state().AptxLoaded);
    }
    void TearDown() override {
        if (w_) {
            p().StopButton->click();
            run_until([&] { return stopped(); }, 3000);
        }
        w_.reset();
        mm::SetMessageBoxHandler(nullptr);
        mm::SetExceptionHandler(nullptr);
        mm::SetMpegMessageProc(nullptr);
        mm::SetWaveOutHooks({});
        backend_.reset();
    }

    PlaybackControls& p() { return *w_->playback(); }
    mm::TMMWaveOut& wave_out() { return p().player().WaveOut(); }
    bool stopped() { return (wave_out().State() & mm::wosClose) != 0; }
    void select(const std::string& name) {
        w_->state().CurrentCartPath = cartPath(name);
        p().MMHiTimer2Timer();
    }
    void press(SpeedButton* b) {
        p().MMHiTimer2Timer();
        ASSERT_TRUE(b->isEnabled()) << b->objectName().toStdString();
        b->click();
    }
    bool run_until(const std::function<bool()>& pred, int ms) { return quelmo::testing::runEventsUntil(pred, ms); }
    void run_for(int ms) {
        run_until([] { return false; }, ms);
    }
    bool heard_some() { return fixtures::fake_pcm_heard().size() > 2 * 4800; }
    size_t shown() const { return messages.service.shown.size(); }

    std::unique_ptr<platform::ScopedWaveOutBackend> backend_;
    std::unique_ptr<TZy2> w_;
};

struct DeviceLostAt : DeviceLost, ::testing::WithParamInterface<Loss> {};

TEST_P(DeviceLostAt, IsToldOnceAndTheNextPlayPlays) {
    const Loss loss = GetParam();
    ASSERT_NO_FATAL_FAILURE(open_with(loss.road));
    select("1001.daf");
    if (loss.moment == Moment::AtStart) fixtures::fake_pcm_unplug(loss.how);
    press(p().PlayButton);
    if (loss.moment == Moment::JustAfterStart) fixtures::fake_pcm_unplug(loss.how);
    if (loss.moment == Moment::MidPlay || loss.moment == Moment::DuringPause) {
        ASSERT_TRUE(run_until([&] { return heard_some(); }, 3000)) << "the cart never played";
        EXPECT_EQ(shown(), 0u);
    }
    if (loss.moment == Moment::MidPlay) fixtures::fake_pcm_unplug(loss.how);
    if (loss.moment == Moment::DuringPause) {
        press(p().PauseButton);
        run_for(50);
        fixtures::fake_pcm_unplug(loss.how);
        run_for(100);
        press(p().PlayButton);
    }
    ASSERT_TRUE(run_until([&] { return shown() > 0 && stopped(); }, 3000))
        << "messages: " << shown() << ", state " << int(wave_out().State());
    run_for(200);  // a second message would come by now
    ASSERT_EQ(shown(), 1u);
    const MessageRequest& m = messages.service.shown[0];
    std::string nodriver;
    ASSERT_TRUE(platform::wave_out_error_text(mm::MMSYSERR_NODRIVER, &nodriver));
    EXPECT_EQ(m.caption, "Quelmo");
    EXPECT_TRUE(m.text.startsWith("WaveOut")) << m.text.toStdString();
    EXPECT_TRUE(m.text.endsWith(QString::fromStdString(":\n\r" + nodriver))) << m.text.toStdString();
    EXPECT_EQ(m.icon, MsgIcon::Error);

    // Stopped: the running time stands, Stop is down, Play is on, the rest off.
    p().MMHiTimer2Timer();
    EXPECT_TRUE(p().StopButton->downState());
    EXPECT_TRUE(p().PlayButton->isEnabled());
    EXPECT_FALSE(p().PauseButton->isEnabled());
    EXPECT_FALSE(p().Rewind->isEnabled());
    EXPECT_FALSE(p().FForward->isEnabled());
    EXPECT_FALSE(p().player().Timer1().isActive());
    EXPECT_EQ(w_->Leds.MMLevel1->level(), 0);
    EXPECT_EQ(w_->Leds.MMLevel2->level(), 0);
    const QString time = w_->Leds.Time->caption();
    run_for(150);
    EXPECT_EQ(w_->Leds.Time->caption(), time);

    // A working device: the next Play plays.
    fixtures::FakePcmOptions device;
    device.plays_in_real_time = true;
    fixtures::fake_pcm_setup(device);
    press(p().PlayButton);
    EXPECT_TRUE(run_until([&] { return heard_some(); }, 3000)) << "the next Play played nothing";
    EXPECT_TRUE(wave_out().State() & mm::wosPlay);
    EXPECT_EQ(shown(), 1u);
}

// Every moment on the PCM road; the other roads' refills and ends differ,
// so a loss on each of them too.
INSTANTIATE_TEST_SUITE_P(Moments, DeviceLostAt,
                         ::testing::Values(Loss{CartRoad::PCM, Moment::MidPlay, Unplug::Server},
                                           Loss{CartRoad::PCM, Moment::MidPlay, Unplug::Card},
                                           Loss{CartRoad::PCM, Moment::AtStart, Unplug::Server},
                                           Loss{CartRoad::PCM, Moment::AtStart, Unplug::Card},
                                           Loss{CartRoad::PCM, Moment::JustAfterStart, Unplug::Server},
                                           Loss{CartRoad::PCM, Moment::JustAfterStart, Unplug::Card},
                                           Loss{CartRoad::PCM, Moment::DuringPause, Unplug::Server},
                                           Loss{CartRoad::PCM, Moment::DuringPause, Unplug::Card},
                                           Loss{CartRoad::MPEG, Moment::MidPlay, Unplug::Server},
                                           Loss{CartRoad::AptX, Moment::MidPlay, Unplug::Server},
                                           Loss{CartRoad::AptX, Moment::DuringPause, Unplug::Card}),
                         [](const auto& info) { return name_of(info.param); });

TEST_F(DeviceLost, AHealthyPlayToItsEndSaysNothing) {
    ASSERT_NO_FATAL_FAILURE(open_with(CartRoad::PCM));
    select("1002.daf");
    press(p().PlayButton);
    ASSERT_TRUE(run_until([&] { return stopped() && p().player().stopsHandled() > 0; }, 3000));
    run_for(200);
    EXPECT_EQ(shown(), 0u);
    EXPECT_GE(fixtures::fake_pcm_heard().size(), size_t{48000});
}

}  // namespace
}  // namespace quelmo
