/*
 * Paints two segment-font letters, M and S, side by side. The lamp colours come from monoLampColor
 * and stereoLampColor, and the setters store a value and repaint. Unlit strokes are painted in the
 * background colour, so each letter shows only its own strokes.
 */
#include "app/widgets/led_mode.h"

#include <QPainter>

#include "app/widgets/led_font.h"

namespace quelmo {

LedModeIndicator::LedModeIndicator(QWidget* parent) : QWidget(parent) {
    resize(sizeHint());
}

void LedModeIndicator::setMode(Mode m) {
    // Setting the same mode again skips the repaint.
    if (m == mode_) return;
    mode_ = m;
    update();
}

void LedModeIndicator::setLitColor(const QColor& c) {
    lit_ = c;
    update();
}
void LedModeIndicator::setUnlitColor(const QColor& c) {
    unlit_ = c;
    update();
}
void LedModeIndicator::setBackgroundColor(const QColor& c) {
    background_ = c;
    update();
}

void LedModeIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
    // Each lamp is a letter cell centred in its half of the indicator.
    const qreal half = width() / 2.0;
    // The cell is at most 11 x 13 and shrinks to fit. At the default 30 x 20 size, half is 15, cw
    // is 11, ch is 13 and top is 3.5.
    const qreal cw = qMin<qreal>(11, half - 2);
    const qreal ch = qMin<qreal>(13, height() - 2);
    const qreal top = (height() - ch) / 2.0;
    const QColor off = background_;
    led::paint_cell(p, QRectF((half - cw) / 2.0, top, cw, ch), led::segments_for(QLatin1Char('M')),
                    monoLampColor(), off);
    led::paint_cell(p, QRectF(half + (half - cw) / 2.0, top, cw, ch), led::segments_for(QLatin1Char('S')),
                    stereoLampColor(), off);
}

}  // namespace quelmo
