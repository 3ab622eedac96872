// The main window's fixed texts, the LED display's labels and the transport
// buttons' states, and the routes of the engine's messages.
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>

#include "app/main_window.h"
#include "app/playback_controls.h"
#include "app/widgets/led_label.h"
#include "app/widgets/led_mode.h"
#include "app/widgets/led_panel.h"
#include "app/widgets/level_bar.h"
#include "app/widgets/speed_button.h"
#include "codecs/mpeg/mmmpeg32.h"
#include "engine/chain/mmhooks.h"
#include "engine/files/mmmpegdll.h"
#include "engine/output/mmwaveout.h"
#include "platform/waveout_capture.h"
#include "tests/app/app_fixture.h"

namespace quelmo {
namespace {

using testing::AppFixture;

// Separators become "-", so a menu's order, separators included, can be compared as one list.
QStringList actionTexts(const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* a : actions) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

// The captions are compared exactly, trailing blanks and '&' mnemonic marks included.
TEST_F(AppFixture, CaptionsAndMenuTextsAreExact) {
    useCartFolder();
    auto w = open();
    EXPECT_EQ(w->windowTitle(), "Quelmo");
    const struct {
        const char* name;
        const char* caption;
    } buttons[] = {{"PlayButton", "&Play   "}, {"StopButton", "&Stop   "}, {"PauseButton", "P&ause "},
                   {"Rewind", "&Rew   "},      {"FForward", "&Fwd   "},     {"Intro", "Intro "},
                   {"Outro", "Outro "}};
    for (const auto& b : buttons) {
        auto* button = w->findChild<SpeedButton*>(QString::fromLatin1(b.name));
        ASSERT_NE(button, nullptr) << b.name;
        EXPECT_EQ(button->text(), QString::fromLatin1(b.caption)) << b.name;
    }

    QList<QAction*> top = w->menuBar()->actions();
    // Exactly three top-level menus: File, Edit and Help, each checked item by item below.
    ASSERT_EQ(top.size(), 3);
    EXPECT_EQ(actionTexts(top), (QStringList{"Fil&e", "E&dit", "&Help"}));
    EXPECT_EQ(actionTexts(top[0]->menu()->actions()), (QStringList{"Refresh Invent&ory", "-", "E&xit"}));
    EXPECT_EQ(actionTexts(top[1]->menu()->actions()), (QStringList{"P&references"}));
    EXPECT_EQ(actionTexts(top[2]->menu()->actions()), (QStringList{"&Contents", "-", "&About"}));
    EXPECT_EQ(actionTexts(w->popupMenu()->actions()), (QStringList{"Play Next C&ut", "Show Cuts"}));
    EXPECT_EQ(w->waitPanel()->text(), "Building Inventory File. This may take a few minutes. Please Wait");
}

// Each LED cell is 11 pixels wide, plus 4 for the frame: the four-cell Cart label is 4*11+4 = 48
// pixels wide. Every label is 17 pixels high.
TEST_F(AppFixture, LedLabelsHaveTheirCellsAndFirstCaptions) {
    useCartFolder();
    auto w = open();
    const struct {
        const char* name;
        int chars;  // 0: the width follows the caption
        const char* caption;
    } labels[] = {{"Cart", 4, "CART"},           {"HDR_Description", 27, "Description"},
                  {"HDR_Agency", 27, "Agency"},  {"MMLEDLABEL4", 6, "Start:"},
                  {"BeginDate", 0, ""},          {"MMLEDLABEL6", 6, "End  :"},
                  {"EndDate", 0, ""},            {"MMLEDLABEL1", 6, "Owner:"},
                  {"HDR_Owner", 9, ""},          {"MMLEDLABEL2", 4, "Run:"},
                  {"Time", 8, ""},               {"MMLEDLABEL3", 4, "Act:"},
                  {"Length", 8, ""},             {"MMLEDLABEL5", 4, "Aux:"},
                  {"Aux", 8, ""}};
    for (const auto& l : labels) {
        auto* label = w->findChild<LedLabel*>(QString::fromLatin1(l.name));
        ASSERT_NE(label, nullptr) << l.name;
        EXPECT_EQ(label->caption(), QString::fromLatin1(l.caption)) << l.name;
        EXPECT_EQ(label->chars(), l.chars) << l.name;
        // A label with chars 0 sizes itself to its caption, so there is no fixed width to check.
        if (l.chars > 0) {
            EXPECT_EQ(label->width(), l.chars * 11 + 4) << l.name;
        }
        EXPECT_EQ(label->height(), 17) << l.name;
    }
    // An automatic label grows with its text.
    w->display().setBeginDate(QStringLiteral("12/31/2026"));
    // Ten characters give 10*11+4 = 114 pixels.
    EXPECT_EQ(w->Leds.BeginDate->width(), 10 * 11 + 4);
}

TEST_F(AppFixture, TheDisplayShowsThePlaybackTexts) {
    useCartFolder();
    auto w = open();
    PlaybackDisplay& d = w->display();
    d.setCart(QStringLiteral("1234"));
    d.setOwner(QStringLiteral("WXYZ-FM"));
    d.setRunningTime(QStringLiteral("00:00:01"));
    d.setLength(QStringLiteral("00:03:00"));
    d.setAux(QStringLiteral("00:02:50"));
    d.setAudioType(QStringLiteral("apt-X"));
    EXPECT_EQ(w->Leds.Cart->caption(), "1234");
    // The Cart label shows the whole cart text: a cut's is longer than the
    // four cells of a cart number; the label grows up to the level bars
    // (17 cells) and scrolls what is longer still.
    const struct {
        const char* text;
        int cells;
        bool scrolls;
    } carts[] = {{"4001-03", 7, false},
                 {"1001", 4, false},
                 {"12", 4, false},
                 {"123456789--128", 14, false},
                 {"ABCDEFGHIJKLMNOPQRS", 17, true},
                 {"1234", 4, false}};
    // The Cart label has at least four cells and at most 17: "12" keeps 4 (48 px), "4001-03" takes
    // 7 (81 px), and a 19-character text is capped at 17 and scrolls. Its right edge never passes
    // the left level bar.
    for (const auto& c : carts) {
        SCOPED_TRACE(c.text);
        d.setCart(QString::fromLatin1(c.text));
        EXPECT_EQ(w->Leds.Cart->cellCount(), c.cells);
        EXPECT_EQ(w->Leds.Cart->width(), c.cells * 11 + 4);
        EXPECT_LE(w->Leds.Cart->geometry().right(), w->Leds.MMLevel1->x());
        EXPECT_EQ(w->Leds.Cart->isScrolling(), c.scrolls);
        if (!c.scrolls) {
            // trimmed() drops the padding of unused cells.
            EXPECT_EQ(w->Leds.Cart->visibleText().trimmed(), QString::fromLatin1(c.text));
        }
    }
    EXPECT_EQ(w->Leds.HDR_Owner->caption(), "WXYZ-FM");
    EXPECT_EQ(w->Leds.Time->caption(), "00:00:01");
    EXPECT_EQ(w->Leds.Length->caption(), "00:03:00");
    EXPECT_EQ(w->Leds.Aux->caption(), "00:02:50");
    EXPECT_EQ(w->Leds.AudioType->text(), "apt-X");
    EXPECT_TRUE(w->Leds.AudioType->alignment() & Qt::AlignRight);

    const struct {
        int khz;
        const char* shown;
    } rates[] = {{44100 / 1000, "44"}, {16000 / 1000, "16"}, {0, "  "}};
    for (const auto& r : rates) {
        d.setSampleRate(r.khz);
        EXPECT_EQ(w->Leds.SampRateDisp->displayText(), QString::fromLatin1(r.shown)) << r.khz;
    }
    d.setStereo(true);
    EXPECT_EQ(w->Leds.ModeLed->mode(), LedModeIndicator::Mode::Stereo);
    d.setStereo(false);
    EXPECT_EQ(w->Leds.ModeLed->mode(), LedModeIndicator::Mode::Mono);

    // A long description moves once scrolling is asked for, and stops with it.
    d.setDescription(QString(29, QLatin1Char('D')));
    d.setDescriptionAutoScroll(true);
    EXPECT_TRUE(w->Leds.HDR_Description->isScrolling());
    d.setDescriptionAutoScroll(false);
    EXPECT_FALSE(w->Leds.HDR_Description->isScrolling());
}

// With no cart chosen, only Stop, Intro and Outro are usable, and Stop is shown down.
TEST_F(AppFixture, BeforeAnyCartPlayIsOffAndStopIsDown) {
    useCartFolder();
    auto w = open();
    PlaybackControls& p = *w->playback();
    EXPECT_FALSE(p.PlayButton->isEnabled());
    EXPECT_TRUE(p.StopButton->downState());
    EXPECT_FALSE(p.PlayButton->downState());
    EXPECT_FALSE(p.PauseButton->downState());
    EXPECT_FALSE(p.PauseButton->isEnabled());
    EXPECT_FALSE(p.Rewind->isEnabled());
    EXPECT_FALSE(p.FForward->isEnabled());
    EXPECT_TRUE(p.StopButton->isEnabled());
    EXPECT_TRUE(p.Intro->isEnabled());
    EXPECT_TRUE(p.Outro->isEnabled());

    // Choosing a cart lets Play on at the next tick.
    w->state().CurrentCartPath = cartPath("1234.daf");
    // The tick is what turns Play on; setting the path alone does not.
    p.MMHiTimer2Timer();
    EXPECT_TRUE(p.PlayButton->isEnabled());
}

// A press shows what it made of the output at once, not at the next tick:
// Pause left on for up to 250 ms after Stop let a press open the output held.
TEST_F(AppFixture, TransportButtonsFollowAPressAtOnce) {
    // With manual completion the captured output never finishes a buffer on its own, so the cart
    // is still playing when Stop is pressed.
    auto sink = std::make_shared<platform::CaptureSink>(platform::CaptureCompletion::Manual);
    platform::ScopedWaveOutBackend backend(sink);
    useCartFolder();
    fixtures::CartSpec cart;
    cart.audio = fixtures::pcm_tone_be(48000, 1, 48000);
    writeCart("1001.daf", cart);
    auto w = open();
    PlaybackControls& p = *w->playback();
    w->state().CurrentCartPath = cartPath("1001.daf");
    p.MMHiTimer2Timer();
    // The states are read straight after each click, with no tick in between.
    p.PlayButton->click();
    EXPECT_TRUE(p.PlayButton->downState());
    EXPECT_TRUE(p.PauseButton->isEnabled());
    p.StopButton->click();
    EXPECT_TRUE(p.StopButton->downState());
    EXPECT_FALSE(p.PauseButton->isEnabled());
    EXPECT_FALSE(p.Rewind->isEnabled());
    EXPECT_FALSE(p.FForward->isEnabled());
}

TEST(EngineMessages, GoToTheMessageService) {
    ScopedMessageRecorder messages;
    // Routes each engine channel (message box, exception display, MPEG loader, wave-out hooks) to
    // the message service, which the recorder captures.
    routeEngineMessages();
    mm::ShowEngineMessageBox("WaveOut", "No device");
    mm::ShowEngineException(nullptr, std::make_exception_ptr(std::runtime_error("Bad format")));
    mm::MpegUnload();
    // A library that cannot be loaded produces the third message; the usual name is put back
    // afterwards.
    mm::SetMpegLibraryName("/nonexistent/libnompeg.so");
    EXPECT_FALSE(mm::MpegLoaded());
    mm::SetMpegLibraryName(MMMPEG_LIBRARY_NAME);
    {
        // The wave output's own box (its failures on the callback thread go
        // through its exception display: see device_lost_test.cpp).
        platform::ScopedWaveOutBackend sink(std::make_shared<platform::CaptureSink>());
        auto wave = mm::MakeComponent<mm::TMMWaveOut>();
        // Choosing callback mode is what makes the wave output show its own box, the fourth
        // message.
        wave->SetCallBackMode(mm::TMMCBMode::cmCallback);
    }
    // The handlers are cleared before the checks, so no later code reaches this recorder once it
    // is gone.
    mm::SetMessageBoxHandler(nullptr);
    mm::SetExceptionHandler(nullptr);
    mm::SetMpegMessageProc(nullptr);
    mm::SetWaveOutHooks({});
    ASSERT_EQ(messages.service.shown.size(), 4u);
    EXPECT_EQ(messages.service.shown[0].caption, "WaveOut");
    EXPECT_EQ(messages.service.shown[0].text, "No device");
    EXPECT_EQ(messages.service.shown[1].caption, "Quelmo");
    EXPECT_EQ(messages.service.shown[1].text, "Bad format");
    EXPECT_EQ(messages.service.shown[2].caption, "Quelmo");
    EXPECT_EQ(messages.service.shown[2].text, "Unable to load MMMPEG32.DLL");
    EXPECT_EQ(messages.service.shown[3].caption, "TMMWaveOut");
    EXPECT_TRUE(messages.service.shown[3].text.startsWith("\"CallBacks\" are called at interrupt time !"))
        << messages.service.shown[3].text.toStdString();
}

}  // namespace
}  // namespace quelmo
