/*
 * Draws a caption as a row of segment-font cells. The cell count is either the fixed count in
 * chars_ or, when that is 0, the caption's length. Each setter stores its value and may reset the
 * scroll offset, resize the widget and start or stop the scroll timer through updateScrolling
 * before it asks for a repaint. Each timer tick runs scrollStep, which moves offset_ on by one.
 * paintEvent draws whatever visibleText returns for the current offset.
 */
#include "app/widgets/led_label.h"

#include <QPainter>

#include "app/widgets/led_font.h"

namespace quelmo {

LedLabel::LedLabel(QWidget* parent) : QWidget(parent) {
    scroll_timer_.setInterval(kDefaultScrollMs);
    connect(&scroll_timer_, &QTimer::timeout, this, &LedLabel::scrollStep);
    updateGeometryForChars();
}

// A negative count is clamped to 0, which means automatic width.
LedLabel::LedLabel(const QString& caption, int chars, QWidget* parent) : LedLabel(parent) {
    chars_ = chars < 0 ? 0 : chars;
    caption_ = caption;
    updateGeometryForChars();
}

void LedLabel::setCaption(const QString& text) {
    if (text == caption_) return;
    caption_ = text;
    offset_ = 0;
    // Only an automatic-width label changes size with its caption; a fixed count keeps its width.
    if (chars_ == 0) updateGeometryForChars();
    updateScrolling();
    update();
}

void LedLabel::setChars(int chars) {
    chars_ = chars < 0 ? 0 : chars;
    offset_ = 0;
    updateGeometryForChars();
    updateScrolling();
    update();
}

int LedLabel::cellCount() const {
    // With automatic width, a caption of "ABC" gives 3 cells.
    return chars_ > 0 ? chars_ : static_cast<int>(caption_.size());
}

void LedLabel::setBorderSpace(int border) {
    border_ = border < 0 ? 0 : border;
    updateGeometryForChars();
    update();
}

void LedLabel::setLitColor(const QColor& c) {
    lit_ = c;
    update();
}
void LedLabel::setUnlitColor(const QColor& c) {
    unlit_ = c;
    update();
}
void LedLabel::setBackgroundColor(const QColor& c) {
    background_ = c;
    update();
}

void LedLabel::setAutoScroll(bool on) {
    if (on == auto_scroll_) return;
    auto_scroll_ = on;
    offset_ = 0;
    updateScrolling();
    update();
}

bool LedLabel::needsScroll() const {
    // Scrolling needs a fixed count, because an automatic-width label always fits its caption; 4
    // cells showing "HELLO" scroll.
    return auto_scroll_ && chars_ > 0 && caption_.size() > chars_;
}

void LedLabel::updateScrolling() {
    if (needsScroll()) {
        // A running timer is left alone so repeated calls do not restart its interval.
        if (!scroll_timer_.isActive()) scroll_timer_.start();
    } else {
        scroll_timer_.stop();
        offset_ = 0;
    }
}

void LedLabel::scrollStep() {
    if (!needsScroll()) {
        offset_ = 0;
        return;
    }
    // The cycle is the caption plus the gap: "HELLO" gives 5 + 3 = 8, so the offset runs 0..7 and
    // wraps to 0.
    const int cycle = static_cast<int>(caption_.size()) + kScrollGap;
    offset_ = (offset_ + 1) % cycle;
    update();
}

QString LedLabel::visibleText() const {
    const int cells = cellCount();
    // Without scrolling, the caption is cut or padded to the cell count: 4 cells showing "AB" give
    // "AB  ".
    if (!needsScroll()) return caption_.left(cells).leftJustified(cells, QLatin1Char(' '));
    const QString ring = caption_ + QString(kScrollGap, QLatin1Char(' '));
    QString out;
    out.reserve(cells);
    // With offset 6 and 4 cells over the ring "HELLO   " (8 characters), the indexes are 6, 7, 0,
    // 1, which gives "  HE".
    for (int i = 0; i < cells; ++i) out.append(ring.at((offset_ + i) % ring.size()));
    return out;
}

QSize LedLabel::sizeHint() const {
    return {width_for(cellCount(), border_), height_for(border_)};
}

void LedLabel::updateGeometryForChars() {
    // The label's own size is its cells; a layout or a caller may still resize it.
    resize(sizeHint());
    // Tells layouts that the size hint has changed.
    updateGeometry();
}

void LedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), background_);
    const QString text = visibleText();
    for (int i = 0; i < text.size(); ++i) {
        const QRectF cell(border_ + i * kCellSize.width(), border_, kCellSize.width(), kCellSize.height());
        // Cells beyond the right edge of a label resized narrower are not drawn.
        if (cell.left() >= width()) break;
        led::paint_cell(p, cell, led::segments_for(text.at(i)), lit_, unlit_);
    }
}

}  // namespace quelmo
