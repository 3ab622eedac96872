/*
 * Paints a panel filled with its own colour, inside which an optional WindowText border, the outer
 * bevel and the inner bevel each take one pixel and nest inward in that order, with the caption
 * word-wrapped and centred inside them. Each setter stores its value and schedules a repaint, and
 * a left-button release over the panel emits clicked.
 */
#include "app/widgets/bevel_panel.h"

#include <QMouseEvent>
#include <QPainter>

namespace quelmo {
namespace {

// Lowered puts the dark colour on top and left and the light one on bottom and right, Raised the
// reverse; the rectangle then shrinks by one pixel so the next bevel lands just inside.
void draw_bevel(QPainter& p, QRect& r, BevelPanel::Bevel b, const QPalette& pal) {
    if (b == BevelPanel::Bevel::None) return;
    const QColor light = pal.color(QPalette::Light);
    const QColor dark = pal.color(QPalette::Dark);
    const QColor top_left = b == BevelPanel::Bevel::Lowered ? dark : light;
    const QColor bottom_right = b == BevelPanel::Bevel::Lowered ? light : dark;
    p.setPen(top_left);
    p.drawLine(r.topLeft(), r.topRight());
    p.drawLine(r.topLeft(), r.bottomLeft());
    p.setPen(bottom_right);
    p.drawLine(r.bottomLeft(), r.bottomRight());
    p.drawLine(r.topRight(), r.bottomRight());
    r.adjust(1, 1, -1, -1);
}

}  // namespace

BevelPanel::BevelPanel(QWidget* parent) : QWidget(parent) {
    // The colour is taken from the palette's button colour once, at construction; later palette
    // changes leave it as it is.
    color_ = palette().color(QPalette::Button);
}

void BevelPanel::setOuterBevel(Bevel b) {
    outer_ = b;
    update();
}
void BevelPanel::setInnerBevel(Bevel b) {
    inner_ = b;
    update();
}
void BevelPanel::setSingleBorder(bool on) {
    border_ = on;
    update();
}
void BevelPanel::setCaption(const QString& text) {
    caption_ = text;
    update();
}
void BevelPanel::setColor(const QColor& c) {
    color_ = c;
    update();
}

int BevelPanel::frameWidth() const {
    // One pixel per drawn layer, so 0 to 3, matching the insets paintEvent applies.
    return (border_ ? 1 : 0) + (outer_ != Bevel::None ? 1 : 0) + (inner_ != Bevel::None ? 1 : 0);
}

QRect BevelPanel::contentsRectInside() const {
    const int f = frameWidth();
    return rect().adjusted(f, f, -f, -f);
}

void BevelPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QRect r = rect();
    p.fillRect(r, color_);
    if (border_) {
        p.setPen(palette().color(QPalette::WindowText));
        p.drawRect(r.adjusted(0, 0, -1, -1));
        r.adjust(1, 1, -1, -1);
    }
    r.adjust(0, 0, -1, -1);  // lines are drawn on the last pixel row and column
    draw_bevel(p, r, outer_, palette());
    draw_bevel(p, r, inner_, palette());
    if (!caption_.isEmpty()) {
        p.setPen(palette().color(QPalette::WindowText));
        // The caption area comes from frameWidth, so text never overlaps the border or bevels.
        p.drawText(contentsRectInside(), Qt::AlignCenter | Qt::TextWordWrap, caption_);
    }
}

void BevelPanel::mouseReleaseEvent(QMouseEvent* event) {
    // clicked fires only when the left button is released inside the panel, so dragging off before
    // release cancels it.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
    QWidget::mouseReleaseEvent(event);
}

}  // namespace quelmo
