/*
 * Builds the LED controls of the main window's display panel at fixed pixel positions and shows
 * PlaybackDisplay calls on them. buildLedDisplay creates every control as a child of the panel and
 * returns their pointers in LedDisplayWidgets. LedDisplay copies that struct and forwards each
 * setter to exactly one widget, so it may be used only while the panel's widgets exist. Most
 * setters only replace a caption. setCart also resizes the Cart label to the text, between four
 * cells and the widest label that fits before the level bars, and scrolls anything longer. The
 * static labels ("Start:", "Run:" and so on) are never changed after they are built.
 */
#include "app/led_display.h"

#include <QLabel>
#include <QPalette>
#include <algorithm>

#include "app/widgets/led_label.h"
#include "app/widgets/led_mode.h"
#include "app/widgets/led_panel.h"
#include "app/widgets/level_bar.h"
#include "app/widgets/level_scale.h"

namespace quelmo {
namespace {

const QColor kAqua(0, 255, 255);
// The Cart label: four cells at first, at most as many as end before the
// level bars at x 204.
constexpr int kCartX = 6;
constexpr int kCartCells = 4;
// The width left before x 204, less the two-pixel border on each side, divided by the width of one
// cell.
constexpr int kCartMostCells = (204 - kCartX - 2 * 2) / LedLabel::kCellSize.width();
const QColor kTeal(0, 128, 128);

// Every LED label is aqua on black with a two-pixel border; caption is its first text.
LedLabel* led(QWidget* panel, const char* name, int x, int y, int chars, const QString& caption = {}) {
    auto* l = new LedLabel(caption, chars, panel);
    l->setObjectName(QString::fromLatin1(name));
    l->setBorderSpace(2);
    l->setLitColor(kAqua);
    l->setUnlitColor(Qt::black);
    l->setBackgroundColor(Qt::black);
    l->move(x, y);
    return l;
}

// The two bars differ only in their y position and their channel; both span x 204 to 324.
LevelBar* level(QWidget* panel, const char* name, int y, LevelBar::Channel channel) {
    auto* b = new LevelBar(panel);
    b->setObjectName(QString::fromLatin1(name));
    b->setGeometry(204, y, 120, 5);
    b->setPcmFormat(16, 2);
    b->setChannel(channel);
    b->setSecondColor(Qt::yellow);
    b->setPoints(85, 90);
    return b;
}

}  // namespace

LedDisplayWidgets buildLedDisplay(QWidget* panel) {
    LedDisplayWidgets w;
    w.Cart = led(panel, "Cart", kCartX, 8, kCartCells, QStringLiteral("CART"));
    w.HDR_Description = led(panel, "HDR_Description", 6, 28, 27, QStringLiteral("Description"));
    w.HDR_Agency = led(panel, "HDR_Agency", 6, 48, 27, QStringLiteral("Agency"));
    w.MMLEDLABEL4 = led(panel, "MMLEDLABEL4", 6, 66, 6, QStringLiteral("Start:"));
    w.BeginDate = led(panel, "BeginDate", 76, 66, 0);
    w.MMLEDLABEL6 = led(panel, "MMLEDLABEL6", 6, 84, 6, QStringLiteral("End  :"));
    w.EndDate = led(panel, "EndDate", 76, 84, 0);
    w.MMLEDLABEL1 = led(panel, "MMLEDLABEL1", 6, 103, 6, QStringLiteral("Owner:"));
    w.HDR_Owner = led(panel, "HDR_Owner", 74, 103, 9);
    w.MMLEDLABEL2 = led(panel, "MMLEDLABEL2", 195, 66, 4, QStringLiteral("Run:"));
    w.Time = led(panel, "Time", 240, 66, 8);
    w.MMLEDLABEL3 = led(panel, "MMLEDLABEL3", 195, 84, 4, QStringLiteral("Act:"));
    w.Length = led(panel, "Length", 240, 84, 8);
    w.MMLEDLABEL5 = led(panel, "MMLEDLABEL5", 195, 103, 4, QStringLiteral("Aux:"));
    w.Aux = led(panel, "Aux", 240, 103, 8);

    w.MMLevel1 = level(panel, "MMLevel1", 5, LevelBar::Channel::Left);
    w.MMLevel2 = level(panel, "MMLevel2", 11, LevelBar::Channel::Right);
    // The scale sits just below the two bars and spans the same 120 pixels.
    w.MMLevelScale1 = new LevelScale(panel);
    w.MMLevelScale1->setObjectName(QStringLiteral("MMLevelScale1"));
    w.MMLevelScale1->setGeometry(204, 18, 120, 11);
    w.MMLevelScale1->setTickCount(11);
    w.MMLevelScale1->setEnlargeEvery(5);
    w.MMLevelScale1->setSide(LevelScale::Side::Upper);

    w.ModeLed = new LedModeIndicator(panel);
    w.ModeLed->setObjectName(QStringLiteral("ModeLed"));
    w.ModeLed->setGeometry(362, 44, 30, 20);
    w.ModeLed->setLitColor(kAqua);
    w.ModeLed->setUnlitColor(Qt::red);
    w.ModeLed->setBackgroundColor(Qt::black);

    // AudioType is a plain QLabel; filling its background with the palette gives white text on
    // black, like the LEDs around it.
    w.AudioType = new QLabel(panel);
    w.AudioType->setObjectName(QStringLiteral("AudioType"));
    QFont tf(QStringLiteral("Times New Roman"));
    // The serif style hint keeps a fallback face serif where Times New Roman is missing.
    tf.setStyleHint(QFont::Serif);
    tf.setPixelSize(21);
    w.AudioType->setFont(tf);
    w.AudioType->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    w.AudioType->setAutoFillBackground(true);
    QPalette pal = w.AudioType->palette();
    pal.setColor(QPalette::Window, Qt::black);
    pal.setColor(QPalette::WindowText, Qt::white);
    w.AudioType->setPalette(pal);
    w.AudioType->setGeometry(324, 2, 69, 24);

    w.SampRateDisp = new LedDigitPanel(panel);
    w.SampRateDisp->setObjectName(QStringLiteral("SampRateDisp"));
    // With blank-when-zero set, setSampleRate(0) shows nothing, as PlaybackDisplay requires.
    w.SampRateDisp->setRange(0, 100);
    w.SampRateDisp->setBlankWhenZero(true);
    w.SampRateDisp->setLitColor(kTeal);
    w.SampRateDisp->setUnlitColor(Qt::black);
    w.SampRateDisp->setBackgroundColor(Qt::black);
    w.SampRateDisp->setValue(0);
    w.SampRateDisp->setGeometry(376, 110, 15, 13);
    return w;
}

void LedDisplay::setCart(const QString& text) {
    // The whole cart text shows: a cut (4001-03) needs more than the four
    // cells of a cart number. The label grows up to the level bars; a text
    // longer still scrolls.
    const int cells = std::clamp(static_cast<int>(text.size()), kCartCells, kCartMostCells);
    w_.Cart->setChars(cells);
    // Scrolling starts only when the text is too long for the widest label.
    w_.Cart->setAutoScroll(text.size() > kCartMostCells);
    w_.Cart->setCaption(text);
}
void LedDisplay::setDescription(const QString& text) {
    w_.HDR_Description->setCaption(text);
}
void LedDisplay::setDescriptionAutoScroll(bool on) {
    w_.HDR_Description->setAutoScroll(on);
}
void LedDisplay::setAgency(const QString& text) {
    w_.HDR_Agency->setCaption(text);
}
void LedDisplay::setBeginDate(const QString& text) {
    w_.BeginDate->setCaption(text);
}
void LedDisplay::setEndDate(const QString& text) {
    w_.EndDate->setCaption(text);
}
void LedDisplay::setOwner(const QString& text) {
    w_.HDR_Owner->setCaption(text);
}
void LedDisplay::setLength(const QString& text) {
    w_.Length->setCaption(text);
}
void LedDisplay::setAux(const QString& text) {
    w_.Aux->setCaption(text);
}
void LedDisplay::setAudioType(const QString& text) {
    w_.AudioType->setText(text);
}
void LedDisplay::setStereo(bool stereo) {
    // Each stereo value maps to one mode of the lamp.
    w_.ModeLed->setMode(stereo ? LedModeIndicator::Mode::Stereo : LedModeIndicator::Mode::Mono);
}
void LedDisplay::setSampleRate(int khz) {
    // The digit panel blanks itself at 0, because buildLedDisplay set blank-when-zero.
    w_.SampRateDisp->setValue(khz);
}
void LedDisplay::setRunningTime(const QString& text) {
    w_.Time->setCaption(text);
}

}  // namespace quelmo
