// The painted widgets: sizes from their cell counts, the texts they show,
// scrolling, digit blanking, level zones and the peak mark, speed-button groups.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMouseEvent>
#include <cstdint>
#include <vector>

#include "app/playback.h"
#include "app/widgets/bevel_panel.h"
#include "app/widgets/led_font.h"
#include "app/widgets/led_label.h"
#include "app/widgets/led_mode.h"
#include "app/widgets/led_panel.h"
#include "app/widgets/level_bar.h"
#include "app/widgets/level_scale.h"
#include "app/widgets/speed_button.h"

namespace quelmo {
namespace {

// Runs the event loop until `done` holds or the time is up.
template <typename F>
bool wait_for(F done, int ms) {
    // The deadline starts at construction, so it bounds the whole wait rather than each pass.
    // `done` is checked before expiry, so a condition that already holds returns true even when ms
    // is 0.
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        // Each pass handles pending events for at most 10 ms, so timers such as a label's scroll
        // timer can fire between checks of `done`.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// sendEvent delivers the press and then the release straight to the widget, so the handling runs
// at once. The caller can check the result on its next line without running the event loop.
void left_click(QWidget* w) {
    // The point is the widget's centre in its own coordinates, and mapToGlobal gives the matching
    // screen position that the QMouseEvent constructor also takes.
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    const QPointF global = w->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    // The release lists Qt::NoButton as the buttons still held, because the left button is no
    // longer down once it is released.
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QCoreApplication::sendEvent(w, &release);
}

// ---- LED font ----

TEST(LedFont, LettersDigitsAndFolding) {
    using namespace led;
    // A space lights nothing, while '8' lights exactly the seven-segment set.
    EXPECT_EQ(segments_for(QLatin1Char(' ')), 0);
    EXPECT_EQ(segments_for(QLatin1Char('8')), kSevenSegments);
    // Masking with kSevenSegments compares only the seven plain segments, so any other segment the
    // '1' glyph lights does not affect this check.
    EXPECT_EQ(segments_for(QLatin1Char('1')) & kSevenSegments, SegB | SegC);
    EXPECT_EQ(segments_for(QLatin1Char('-')), SegG1 | SegG2);
    EXPECT_EQ(segments_for(QLatin1Char(':')), SegColon);
    // The ends of the table stay aligned with their characters.
    EXPECT_EQ(segments_for(QLatin1Char('Z')), SegA | SegD | SegJ | SegK);
    EXPECT_EQ(segments_for(QLatin1Char('~')), SegG1 | SegG2);
    EXPECT_EQ(segments_for(QLatin1Char('/')), SegJ | SegK);
    // Every lowercase letter must fold to its uppercase glyph, and every uppercase letter must
    // light at least one segment. The streamed character names the failing row.
    for (char c = 'a'; c <= 'z'; ++c) {
        const char upper = static_cast<char>(c - 'a' + 'A');
        EXPECT_EQ(segments_for(QLatin1Char(c)), segments_for(QLatin1Char(upper))) << c;
        EXPECT_NE(segments_for(QLatin1Char(upper)), 0) << upper;
    }
    // Outside ASCII, é (U+00E9) is expected to show as E, while U+263A and the tab U+0009 light
    // nothing.
    EXPECT_EQ(segments_for(QChar(0x00E9)), segments_for(QLatin1Char('E')));  // é
    EXPECT_EQ(segments_for(QChar(0x263A)), 0);                               // no such glyph
    EXPECT_EQ(segments_for(QChar(0x0009)), 0);
}

// ---- LED label ----

TEST(LedLabel, WidthIsCellsTimesElevenPlusBorders) {
    // Each row pairs a cell count with 11 pixels per cell plus 4 for the borders. For example, 9
    // cells give 9 x 11 + 4 = 103, and 0 cells leave just the 4.
    const struct {
        int chars;
        int width;
    } table[] = {{4, 48}, {6, 70}, {8, 92}, {9, 103}, {27, 301}, {0, 4}};
    for (const auto& row : table) {
        EXPECT_EQ(LedLabel::width_for(row.chars), row.width) << row.chars;
        LedLabel label(QString(), row.chars);
        // The hint's height stays 17 whatever the cell count. No resize is called, so the label
        // already takes the hint's width at construction.
        EXPECT_EQ(label.sizeHint(), QSize(row.width, 17)) << row.chars;
        EXPECT_EQ(label.width(), row.width) << row.chars;
    }
}

TEST(LedLabel, AutoWidthFollowsTheCaption) {
    // Here the cells follow the caption length. "3/14/2024" is 9 characters, giving 9 x 11 + 4 =
    // 103, and the 8-character caption then shrinks the label to 92.
    LedLabel label;
    label.setCaption("3/14/2024");
    EXPECT_EQ(label.cellCount(), 9);
    EXPECT_EQ(label.width(), 103);
    label.setCaption("1/1/2000");
    EXPECT_EQ(label.width(), 92);
    EXPECT_EQ(label.visibleText(), "1/1/2000");
}

TEST(LedLabel, FixedCellsPadOrCutTheCaption) {
    // With 4 fixed cells, a shorter caption is padded with blanks on the right and a longer one is
    // cut to its first 4 characters.
    LedLabel label("CART", 4);
    EXPECT_EQ(label.visibleText(), "CART");
    label.setCaption("AB");
    EXPECT_EQ(label.visibleText(), "AB  ");
    label.setCaption("ABCDEFG");
    EXPECT_EQ(label.visibleText(), "ABCD");
    EXPECT_EQ(label.width(), 48);  // a fixed label keeps its width
}

TEST(LedLabel, ScrollsOnlyWhenOnAndLongerThanItsCells) {
    LedLabel label(QString(), 5);
    label.setCaption("ABCDE");
    label.setAutoScroll(true);
    // Scrolling needs autoScroll on and a caption longer than the cells. "ABCDE" fills the 5 cells
    // exactly, so scrollStep changes nothing.
    EXPECT_FALSE(label.isScrolling());  // fits
    label.scrollStep();
    EXPECT_EQ(label.visibleText(), "ABCDE");

    label.setCaption("ABCDEFG");
    EXPECT_TRUE(label.isScrolling());
    EXPECT_EQ(label.visibleText(), "ABCDE");
    // One character per step; the caption comes round again after the gap.
    const char* expected[] = {"BCDEF", "CDEFG", "DEFG ", "EFG  ", "FG   ", "G   A",
                              "   AB", "  ABC", " ABCD", "ABCDE", "BCDEF"};
    // Trace: the caption plus three blanks repeats as a 10-character cycle. Offset 6 shows "G",
    // the three blanks and the next "A", and offset 10 is back at "ABCDE".
    for (const char* e : expected) {
        label.scrollStep();
        EXPECT_EQ(label.visibleText(), QString::fromLatin1(e));
    }
    // A new caption starts from its beginning.
    label.setCaption("0123456789");
    // setCaption resets the offset to 0 even while a scroll is under way.
    EXPECT_EQ(label.scrollOffset(), 0);
    EXPECT_EQ(label.visibleText(), "01234");

    // With autoScroll off, scrolling stops and scrollStep leaves the current view, here offset 0.
    label.setAutoScroll(false);
    EXPECT_FALSE(label.isScrolling());
    label.scrollStep();
    EXPECT_EQ(label.visibleText(), "01234");
}

TEST(LedLabel, DescriptionScrollsAtTwentyNineCharactersNotTwentyEight) {
    // The label as the playback routine drives it.
    for (int len : {28, 29}) {
        // Both lengths exceed the 27 cells. The 28-character text stays still only because
        // description_scrolls returns false for it and so keeps autoScroll off.
        LedLabel label(QString(), 27);
        const QString text(len, QLatin1Char('x'));
        label.setCaption(text);
        label.setAutoScroll(CartPlayback::description_scrolls(text));
        EXPECT_EQ(label.isScrolling(), len == 29) << len;
    }
}

TEST(LedLabel, TimerDrivesTheScroll) {
    LedLabel label(QString(), 3);
    // A 5 ms interval lets the label's own timer advance the offset well inside the 2 s wait, and
    // wait_for runs the event loop that the timer needs.
    label.setScrollInterval(5);
    label.setCaption("ABCDEF");
    label.setAutoScroll(true);
    EXPECT_TRUE(wait_for([&] { return label.scrollOffset() > 0; }, 2000));
}

TEST(LedLabel, ColoursAndBorder) {
    LedLabel label("X", 1);
    EXPECT_EQ(label.litColor(), QColor(0, 255, 255));
    EXPECT_EQ(label.unlitColor(), QColor(Qt::black));
    EXPECT_EQ(label.borderSpace(), 2);
    label.setBorderSpace(3);
    // With border space 3, one cell is 11 + 2 x 3 = 17 wide and 13 + 2 x 3 = 19 high. This matches
    // the 17-pixel height at the default border of 2.
    EXPECT_EQ(label.width(), 17);
    EXPECT_EQ(label.height(), 19);
    // grab() renders the widget off-screen, so its paint code runs inside the test.
    label.show();
    label.grab();  // paints without trouble
}

// ---- Mono/stereo indicator ----

TEST(LedMode, LampColoursFollowTheChannels) {
    // The lamp of the current mode is lit cyan and the other lamp is red. A channel count of 0
    // gives Mono, the same as 1.
    LedModeIndicator led;
    led.setChannels(2);
    EXPECT_EQ(led.mode(), LedModeIndicator::Mode::Stereo);
    EXPECT_EQ(led.stereoLampColor(), QColor(0, 255, 255));
    EXPECT_EQ(led.monoLampColor(), QColor(255, 0, 0));
    led.setChannels(1);
    EXPECT_EQ(led.mode(), LedModeIndicator::Mode::Mono);
    EXPECT_EQ(led.monoLampColor(), QColor(0, 255, 255));
    EXPECT_EQ(led.stereoLampColor(), QColor(255, 0, 0));
    led.setChannels(0);
    EXPECT_EQ(led.mode(), LedModeIndicator::Mode::Mono);
    led.grab();
}

// ---- Digit panel ----

TEST(LedDigitPanel, BlankWhenZeroAndKeptInRange) {
    // Values are clamped into the range before display, so 150 becomes 100 and -5 becomes 0. With
    // blanking on, 0 shows as blanks. Values are right-aligned in at least two places, so 8 shows
    // as " 8" while 100 takes three.
    LedDigitPanel panel;
    panel.setRange(0, 100);
    const struct {
        int in;
        int value;
        const char* shown;
    } table[] = {{0, 0, "  "},   {44, 44, "44"},    {8, 8, " 8"},
                 {16, 16, "16"}, {150, 100, "100"}, {-5, 0, "  "}};
    for (const auto& row : table) {
        panel.setValue(row.in);
        EXPECT_EQ(panel.value(), row.value) << row.in;
        EXPECT_EQ(panel.displayText(), QString::fromLatin1(row.shown)) << row.in;
    }
    // With blanking off, 0 shows as " 0". Narrowing the range to 0..20 then clamps 44 to 20.
    panel.setBlankWhenZero(false);
    panel.setValue(0);
    EXPECT_EQ(panel.displayText(), " 0");
    panel.setRange(0, 20);
    panel.setValue(44);
    EXPECT_EQ(panel.value(), 20);
    panel.resize(15, 13);
    panel.grab();
}

// ---- Level bar ----

TEST(LevelBar, ZonesFromThePoints) {
    LevelBar bar;
    bar.setPoints(85, 90);
    // Points 85 and 90 split 0..100 into three zones, and each point belongs to the zone above it.
    // So 84 is Bar, 85 and 89 are Second, and 90 is Third.
    const struct {
        int pct;
        LevelBar::Zone zone;
    } table[] = {{0, LevelBar::Zone::Bar},     {84, LevelBar::Zone::Bar},   {85, LevelBar::Zone::Second},
                 {89, LevelBar::Zone::Second}, {90, LevelBar::Zone::Third}, {100, LevelBar::Zone::Third}};
    for (const auto& row : table) EXPECT_EQ(bar.zoneOf(row.pct), row.zone) << row.pct;
    EXPECT_EQ(bar.secondColor(), QColor(255, 255, 0));
}

TEST(LevelBar, SetLevelClamps) {
    LevelBar bar;
    // Both values are clamped to 0..100, so level 150 becomes 100 and peak -3 becomes 0. Inside
    // the range, a peak above the level is kept as given (40, 70).
    bar.setLevel(150, -3);
    EXPECT_EQ(bar.level(), 100);
    EXPECT_EQ(bar.peak(), 0);
    bar.setLevel(40, 70);
    EXPECT_EQ(bar.level(), 40);
    EXPECT_EQ(bar.peak(), 70);
    bar.resize(120, 5);
    bar.grab();
}

TEST(LevelBar, AmplitudeScale) {
    // The expected values fit a 60 dB span mapped linearly onto 0..100. 16384 is about -6 dB,
    // giving 100 - 6 x 100/60 = 90. 3277 is -20 dB, giving 67. 33 is about -60 dB, giving 0.
    // Amplitudes at or beyond full scale give 100, and a full scale of 0 gives 0.
    const struct {
        int amplitude;
        int pct;
    } table[] = {{0, 0}, {-1, 0}, {32768, 100}, {40000, 100}, {16384, 90}, {3277, 67}, {33, 0}};
    for (const auto& row : table)
        EXPECT_EQ(LevelBar::percentForAmplitude(row.amplitude, 32768), row.pct) << row.amplitude;
    EXPECT_EQ(LevelBar::percentForAmplitude(100, 0), 0);
}

// Builds interleaved stereo 16-bit little-endian frames, left before right and low byte first. The
// cast through int16_t turns -32768 into the bytes 0x00 0x80.
std::vector<std::uint8_t> stereo16(int frames, int left, int right) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < frames; ++i)
        for (int v : {left, right}) {
            const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
            out.push_back(static_cast<std::uint8_t>(u & 0xFF));
            out.push_back(static_cast<std::uint8_t>(u >> 8));
        }
    return out;
}

TEST(LevelBar, PcmSliceOfItsChannel) {
    LevelBar left, right;
    right.setChannel(LevelBar::Channel::Right);
    for (LevelBar* b : {&left, &right}) b->setPcmFormat(16, 2);
    // Both bars read the same slice but only their own channel. Left sees 16384 and shows 90;
    // right sees -32768, whose magnitude is full scale, and shows 100.
    EXPECT_EQ(left.bytesPerRefresh(), 200);  // 2 bytes x 2 channels x 50 samples
    auto slice = stereo16(50, 16384, -32768);
    left.refreshPcm(slice.data());
    right.refreshPcm(slice.data());
    EXPECT_EQ(left.level(), 90);
    EXPECT_EQ(right.level(), 100);

    LevelBar mono8;
    mono8.setPcmFormat(8, 1);
    // 8-bit PCM is unsigned around 128, so 50 bytes of 128 are silence. A single 0 among them is
    // enough to lift the level to 100, so the loudest sample in the slice counts.
    EXPECT_EQ(mono8.bytesPerRefresh(), 50);
    std::vector<std::uint8_t> silence(50, 128);
    mono8.refreshPcm(silence.data());
    EXPECT_EQ(mono8.level(), 0);
    silence[10] = 0;  // full negative swing
    mono8.refreshPcm(silence.data());
    EXPECT_EQ(mono8.level(), 100);

    // Channels and bits are taken from the WAVEFORMATEX only when its tag is PCM. Mono 16-bit
    // gives 2 x 1 x 50 = 100 bytes, while any other tag or a null pointer gives 0.
    mm::WAVEFORMATEX wf{};
    wf.wFormatTag = mm::WAVE_FORMAT_PCM;
    wf.nChannels = 1;
    wf.wBitsPerSample = 16;
    LevelBar from_format;
    from_format.setPcmWaveFormat(&wf);
    EXPECT_EQ(from_format.bytesPerRefresh(), 100);
    wf.wFormatTag = 2;  // ADPCM: not shown
    from_format.setPcmWaveFormat(&wf);
    EXPECT_EQ(from_format.bytesPerRefresh(), 0);
    from_format.setPcmWaveFormat(nullptr);
    EXPECT_EQ(from_format.bytesPerRefresh(), 0);

    LevelBar odd;
    // With 24-bit samples bytesPerRefresh is 0, and refreshPcm then leaves the level at 0.
    odd.setPcmFormat(24, 2);
    EXPECT_EQ(odd.bytesPerRefresh(), 0);
    odd.refreshPcm(slice.data());  // ignored
    EXPECT_EQ(odd.level(), 0);
}

TEST(LevelBar, PeakHoldsThenFalls) {
    qint64 t = 0;
    LevelBar bar;
    // The clock is one the test controls, so hold and fall times can be stepped exactly.
    bar.setClock([&] { return t; });
    bar.setPcmFormat(16, 1);
    bar.resetData();
    // Only the first of 50 samples is loud (bytes 0x00 0x80, -32768); the other 49 are 0.
    auto loud = std::vector<std::uint8_t>(100, 0);
    loud[0] = 0x00;
    loud[1] = 0x80;  // -32768
    auto quiet = std::vector<std::uint8_t>(100, 0);
    bar.refreshPcm(loud.data());
    EXPECT_EQ(bar.level(), 100);
    EXPECT_EQ(bar.peak(), 100);
    // 900 ms after the loud slice, the level has dropped to 0 while the peak is still held.
    t = 900;
    bar.refreshPcm(quiet.data());
    EXPECT_EQ(bar.level(), 0);
    EXPECT_EQ(bar.peak(), 100);  // still held
    t = 1500;                    // half a second of fall at 60 % per second
    bar.refreshPcm(quiet.data());
    // The fall starts after 1000 ms of hold, so 500 ms at 60 % per second takes 30 off 100.
    EXPECT_EQ(bar.peak(), 70);
    // By 5000 ms the fall is far more than 100 points, and the peak stops at 0.
    t = 5000;
    bar.refreshPcm(quiet.data());
    EXPECT_EQ(bar.peak(), 0);
    // resetData clears both level and peak, even right after a full-scale refresh.
    bar.refreshPcm(loud.data());
    bar.resetData();
    EXPECT_EQ(bar.level(), 0);
    EXPECT_EQ(bar.peak(), 0);
}

// ---- Level scale ----

TEST(LevelScale, ElevenTicksEveryFifthEnlarged) {
    // Eleven ticks span 120 pixels, from x 0 to the last pixel at x 119. Ticks 0, 5 and 10 are
    // enlarged, and the side defaults to Upper.
    LevelScale scale;
    scale.resize(120, 11);
    EXPECT_EQ(scale.tickCount(), 11);
    std::vector<int> enlarged;
    for (int t = 0; t < scale.tickCount(); ++t)
        if (scale.isEnlarged(t)) enlarged.push_back(t);
    EXPECT_EQ(enlarged, (std::vector<int>{0, 5, 10}));
    EXPECT_EQ(scale.tickX(0), 0);
    EXPECT_EQ(scale.tickX(10), 119);
    EXPECT_EQ(scale.side(), LevelScale::Side::Upper);
    scale.grab();
}

// ---- Speed buttons ----

TEST(SpeedButtons, OneDownAtATimeInAGroup) {
    // A button gets its group index only through addButton. rew is never added, so it keeps index
    // 0.
    QWidget host;
    SpeedButton play("&Play   ", &host), stop("&Stop   ", &host), pause("P&ause ", &host),
        rew("&Rew   ", &host);
    SpeedButtonGroup group(2);
    for (SpeedButton* b : {&play, &stop, &pause}) group.addButton(b);
    EXPECT_EQ(play.text(), "&Play   ");  // trailing blanks kept
    EXPECT_EQ(play.groupIndex(), 2);
    EXPECT_EQ(rew.groupIndex(), 0);
    host.show();

    // setDown presses the button down and makes it the group's down button.
    group.setDown(&stop);
    EXPECT_TRUE(stop.downState());
    EXPECT_EQ(group.downButton(), &stop);

    // Clicking a member releases the previous down button. Clicking the one already down keeps it
    // down rather than toggling it.
    left_click(&play);
    EXPECT_TRUE(play.downState());
    EXPECT_FALSE(stop.downState());
    left_click(&play);  // pressing the down one keeps it down
    EXPECT_TRUE(play.downState());

    // setDownState(true) on a member acts like a press within the group, so the old down button
    // comes up.
    pause.setDownState(true);
    EXPECT_EQ(group.downButton(), &pause);
    EXPECT_FALSE(play.downState());

    // A button outside any group never stays down but still clicks.
    int clicks = 0;
    QObject::connect(&rew, &QAbstractButton::clicked, [&] { ++clicks; });
    left_click(&rew);
    // With group index 0, setDownState(true) is ignored, but the click before it still emitted
    // clicked once.
    rew.setDownState(true);
    EXPECT_FALSE(rew.downState());
    EXPECT_EQ(clicks, 1);

    // A disabled button in the group cannot be pressed down.
    play.setEnabled(false);
    // A disabled button ignores the click, so pause remains the down button.
    left_click(&play);
    EXPECT_EQ(group.downButton(), &pause);
}

TEST(SpeedButtons, TwoStateGlyph) {
    SpeedButton b("Intro ");
    // The glyph sets an icon whose Normal and Disabled pixmaps differ. The loop checks that every
    // other glyph kind also draws its on and off states differently.
    b.setTransportGlyph(TransportGlyph::Intro);
    const QIcon icon = b.icon();
    EXPECT_FALSE(icon.isNull());
    const QImage on = icon.pixmap(16, QIcon::Normal).toImage();
    const QImage off = icon.pixmap(16, QIcon::Disabled).toImage();
    EXPECT_NE(on, off);
    for (auto kind : {TransportGlyph::Play, TransportGlyph::Stop, TransportGlyph::Pause,
                      TransportGlyph::Rewind, TransportGlyph::Forward, TransportGlyph::Outro})
        EXPECT_NE(transport_glyph(kind, true).toImage(), transport_glyph(kind, false).toImage());
}

// ---- Panel ----

TEST(BevelPanel, FrameAndClick) {
    // The default lowered outer bevel makes a 1-pixel frame, and a lowered inner bevel with a
    // single border brings it to 3. The 100 x 40 panel's inner rectangle is therefore inset by 3
    // on every side: 94 x 34.
    BevelPanel panel;
    panel.resize(100, 40);
    EXPECT_EQ(panel.outerBevel(), BevelPanel::Bevel::Lowered);
    EXPECT_EQ(panel.frameWidth(), 1);
    panel.setInnerBevel(BevelPanel::Bevel::Lowered);
    panel.setSingleBorder(true);
    EXPECT_EQ(panel.frameWidth(), 3);
    EXPECT_EQ(panel.contentsRectInside(), QRect(3, 3, 94, 34));
    panel.setCaption("Building Inventory File. This may take a few minutes. Please Wait");
    panel.show();
    int clicks = 0;
    // A press and release at the centre emit clicked exactly once.
    QObject::connect(&panel, &BevelPanel::clicked, [&] { ++clicks; });
    left_click(&panel);
    EXPECT_EQ(clicks, 1);
    panel.grab();
}

}  // namespace
}  // namespace quelmo
