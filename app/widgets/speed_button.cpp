/*
 * Draws the transport glyphs and ties speed buttons into exclusive groups. transport_glyph paints
 * one shape into a transparent square pixmap. setTransportGlyph asks it for an enabled and a
 * disabled copy and hands both to setGlyph, which builds the button's icon. SpeedButtonGroup
 * stamps its index on each added button. Only for an index above 0 does it make the button
 * checkable and put it into an exclusive QButtonGroup, so Qt keeps at most one of them checked.
 * setDown, downButton and buttons all work through that QButtonGroup, so they see only buttons
 * added with an index above 0.
 */
#include "app/widgets/speed_button.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>

namespace quelmo {

QPixmap transport_glyph(TransportGlyph kind, bool enabled, int size) {
    QPixmap pm(size, size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor fill = enabled ? QColor(0, 160, 0) : QColor(160, 160, 160);
    const QColor edge = enabled ? QColor(0, 0, 0) : QColor(128, 128, 128);
    p.setPen(QPen(edge, 1));
    p.setBrush(fill);
    const qreal s = size;
    // Every shape keeps inside this margin. For size 16, m is 2.4, so Stop is an 11.2-pixel square
    // whose corner is at (2.4, 2.4).
    const qreal m = s * 0.15;  // margin
    // With right set, the base stands at x0 and the tip points to x1 at half height. Otherwise the
    // base is at x1 and the tip at x0. Both span m to s - m vertically.
    auto triangle = [&](qreal x0, qreal x1, bool right) {
        QPainterPath path;
        if (right) {
            path.moveTo(x0, m);
            path.lineTo(x1, s / 2);
            path.lineTo(x0, s - m);
        } else {
            path.moveTo(x1, m);
            path.lineTo(x0, s / 2);
            path.lineTo(x1, s - m);
        }
        path.closeSubpath();
        p.drawPath(path);
    };
    switch (kind) {
        case TransportGlyph::Play:
            triangle(m, s - m, true);
            break;
        case TransportGlyph::Stop:
            p.drawRect(QRectF(m, m, s - 2 * m, s - 2 * m));
            break;
        case TransportGlyph::Pause:
            p.drawRect(QRectF(m, m, s * 0.25, s - 2 * m));
            p.drawRect(QRectF(s - m - s * 0.25, m, s * 0.25, s - 2 * m));
            break;
        case TransportGlyph::Rewind:
            // The first triangle's base at s/2 is where the second one's tip lies, so the two
            // arrows touch.
            triangle(m, s / 2, false);
            triangle(s / 2, s - m, false);
            break;
        case TransportGlyph::Forward:
            triangle(m, s / 2, true);
            triangle(s / 2, s - m, true);
            break;
        case TransportGlyph::Intro:
            // The bar is 12% wide and the triangle starts 20% past the margin, which leaves an 8%
            // gap. For size 16 the bar spans 2.4 to 4.32 and the triangle starts at 5.6.
            p.drawRect(QRectF(m, m, s * 0.12, s - 2 * m));
            triangle(m + s * 0.2, s - m, true);
            break;
        case TransportGlyph::Outro:
            triangle(m, s - m - s * 0.2, true);
            p.drawRect(QRectF(s - m - s * 0.12, m, s * 0.12, s - 2 * m));
            break;
    }
    return pm;
}

SpeedButton::SpeedButton(QWidget* parent) : QToolButton(parent) {
    setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setFocusPolicy(Qt::TabFocus);
}

SpeedButton::SpeedButton(const QString& caption, QWidget* parent) : SpeedButton(parent) {
    setText(caption);
}

void SpeedButton::setDownState(bool down) {
    // Buttons of group 0 are never checkable, so this call does nothing on them and they never
    // stay down.
    if (!isCheckable()) return;
    setChecked(down);
}

void SpeedButton::setGlyph(const QPixmap& enabled, const QPixmap& disabled) {
    QIcon icon;
    // The enabled picture also serves the Active mode, so hovering shows the same glyph.
    icon.addPixmap(enabled, QIcon::Normal);
    icon.addPixmap(enabled, QIcon::Active);
    // The disabled picture is added only when one is given.
    if (!disabled.isNull()) icon.addPixmap(disabled, QIcon::Disabled);
    setIcon(icon);
    // The icon size follows the enabled picture: 16 by 16 for the transport glyphs.
    setIconSize(enabled.size());
}

void SpeedButton::setTransportGlyph(TransportGlyph kind) {
    setGlyph(transport_glyph(kind, true), transport_glyph(kind, false));
}

SpeedButtonGroup::SpeedButtonGroup(int group_index, QObject* parent) : QObject(parent), index_(group_index) {
    group_.setExclusive(true);
}

void SpeedButtonGroup::addButton(SpeedButton* button) {
    if (!button) return;
    // The index is written even for group 0. A button added to a second group takes that group's
    // index.
    button->group_index_ = index_;
    button->setCheckable(index_ > 0);
    // Buttons of group 0 stay out of group_, so downButton and buttons never return them.
    if (index_ > 0) group_.addButton(button);
}

void SpeedButtonGroup::setDown(SpeedButton* button) {
    // A button outside this group is ignored. Checking a member makes the exclusive group uncheck
    // the previous one.
    if (button && group_.buttons().contains(button)) button->setChecked(true);
}

SpeedButton* SpeedButtonGroup::downButton() const {
    // The static cast holds because addButton is the only way in and it takes SpeedButtons. The
    // result is null while no button is checked.
    return static_cast<SpeedButton*>(group_.checkedButton());
}

QList<SpeedButton*> SpeedButtonGroup::buttons() const {
    QList<SpeedButton*> out;
    for (QAbstractButton* b : group_.buttons()) out.append(static_cast<SpeedButton*>(b));
    return out;
}

}  // namespace quelmo
