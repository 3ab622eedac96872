/*
 * Draws a baseline along the upper or lower edge with evenly spaced ticks. The setters clamp their
 * values and repaint, and paintEvent places each tick with tickX and picks a long or short length
 * for it.
 */
#include "app/widgets/level_scale.h"

#include <QPainter>
#include <algorithm>

namespace quelmo {

LevelScale::LevelScale(QWidget* parent) : QWidget(parent) {
    resize(sizeHint());
}

void LevelScale::setTickCount(int n) {
    // At least 2 ticks are kept, so tickX never divides by zero.
    ticks_ = std::max(2, n);
    update();
}
void LevelScale::setEnlargeEvery(int n) {
    enlarge_every_ = std::max(0, n);
    update();
}
void LevelScale::setSide(Side s) {
    side_ = s;
    update();
}
void LevelScale::setScaleColor(const QColor& c) {
    color_ = c;
    update();
}
void LevelScale::setBackgroundColor(const QColor& c) {
    background_ = c;
    update();
}

int LevelScale::tickX(int tick) const {
    const int span = std::max(0, width() - 1);
    // Ticks span 0 to width - 1: a width of 101 with 11 ticks places them at 0, 10, ... 100.
    return tick * span / (ticks_ - 1);
}

void LevelScale::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
    p.setPen(color_);
    const int h = height();
    const int line_y = side_ == Side::Upper ? 0 : h - 1;
    p.drawLine(0, line_y, width() - 1, line_y);
    // Short ticks are a third of the height and long ones two thirds, with at least 1 and 2
    // pixels.
    const int small_len = std::max(1, h / 3);
    const int big_len = std::max(2, h * 2 / 3);
    for (int t = 0; t < ticks_; ++t) {
        const int x = tickX(t);
        const int len = isEnlarged(t) ? big_len : small_len;
        // Ticks hang down from a top line or rise from a bottom line.
        if (side_ == Side::Upper)
            p.drawLine(x, line_y, x, line_y + len);
        else
            p.drawLine(x, line_y, x, line_y - len);
    }
}

}  // namespace quelmo
