/*
 * Shows a whole number in seven-segment cells, right-aligned. setValue and setRange keep the value
 * inside the range, and displayText pads the number or blanks it. paintEvent draws only the last
 * digits_ characters, shrinking the cells when the panel is too narrow.
 */
#include "app/widgets/led_panel.h"

#include <QPainter>
#include <algorithm>

#include "app/widgets/led_font.h"

namespace quelmo {

LedDigitPanel::LedDigitPanel(QWidget* parent) : QWidget(parent) {
    resize(sizeHint());
}

void LedDigitPanel::setValue(int v) {
    // The value is clamped before the comparison, so an out-of-range value that clamps to the
    // current value causes no repaint.
    v = std::clamp(v, min_, max_);
    if (v == value_) return;
    value_ = v;
    update();
}

void LedDigitPanel::setRange(int min, int max) {
    // Reversed bounds are swapped: (100, 0) becomes [0, 100].
    if (max < min) std::swap(min, max);
    min_ = min;
    max_ = max;
    value_ = std::clamp(value_, min_, max_);
    update();
}

void LedDigitPanel::setDigits(int n) {
    digits_ = std::max(1, n);
    update();
}

void LedDigitPanel::setBlankWhenZero(bool on) {
    blank_zero_ = on;
    update();
}

void LedDigitPanel::setLitColor(const QColor& c) {
    lit_ = c;
    update();
}
void LedDigitPanel::setUnlitColor(const QColor& c) {
    unlit_ = c;
    update();
}
void LedDigitPanel::setBackgroundColor(const QColor& c) {
    background_ = c;
    update();
}

QString LedDigitPanel::displayText() const {
    if (value_ == 0 && blank_zero_) return QString(digits_, QLatin1Char(' '));
    return QString::number(value_).rightJustified(digits_, QLatin1Char(' '));
}

void LedDigitPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
    // A number longer than the cells keeps its end: 123 with 2 digits shows "23".
    const QString text = displayText().right(digits_);
    // The cells share the panel's width when it is narrower than the digits.
    const qreal cw = std::min<qreal>(kCellSize.width(), static_cast<qreal>(width()) / digits_);
    const qreal ch = std::min<qreal>(kCellSize.height(), height());
    // Starting at the leftover width right-aligns the cells: a width of 30 with 2 digits 8 wide
    // gives left = 14.
    const qreal left = width() - cw * digits_;
    for (int i = 0; i < text.size(); ++i) {
        const QRectF cell(left + i * cw, (height() - ch) / 2.0, cw, ch);
        led::paint_cell(p, cell, led::segments_for(text.at(i)), lit_, unlit_, /*seven_only=*/true);
    }
}

}  // namespace quelmo
