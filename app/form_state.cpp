/*
 * Stores a window's placement in one section of the settings file through profile::read_raw and
 * profile::write_values. read requires a parseable NormalPos and fills the other keys with
 * defaults when they are missing or not numbers. restore applies a stored placement only when its
 * pixels per inch match the current screen. save captures the live window with placementOf and
 * writes every key. NormalPos is written as left,top,right,bottom, with right and bottom
 * exclusive.
 */
#include "app/form_state.h"

#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <QWidget>

#include "platform/profile.h"

namespace quelmo {
namespace {

// Surrounding blanks are trimmed; a missing or non-numeric value gives nullopt, and the caller's
// default is used instead.
std::optional<int> toInt(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    bool ok = false;
    const int v = QString::fromStdString(*s).trimmed().toInt(&ok);
    return ok ? std::optional<int>(v) : std::nullopt;
}

}  // namespace

std::optional<QRect> parseNormalPos(const QString& text) {
    const QStringList parts = text.split(',');
    // For example, "10,20,110,70" parses to QRect(10,20,100,50), and formatNormalPos turns that
    // rectangle back into the same text.
    if (parts.size() != 4) return std::nullopt;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].trimmed().toInt(&ok);
        if (!ok) return std::nullopt;
    }
    // Widths and heights are computed in 64 bits: the values are untrusted.
    const long long w = (long long)v[2] - v[0], h = (long long)v[3] - v[1];
    // An empty rectangle, or one wider or taller than 100000, is rejected, and read then ignores
    // the whole section.
    if (w <= 0 || h <= 0 || w > 100000 || h > 100000) return std::nullopt;
    return QRect(v[0], v[1], int(w), int(h));
}

QString formatNormalPos(const QRect& r) {
    // Right is left plus width, one past QRect::right(), so the text matches what parseNormalPos
    // reads back.
    return QStringLiteral("%1,%2,%3,%4")
        .arg(r.left())
        .arg(r.top())
        .arg(r.left() + r.width())
        .arg(r.top() + r.height());
}

FormStateStore::FormStateStore(std::string iniPath, QString section, bool sizeable)
    : path_(std::move(iniPath)), section_(std::move(section)), sizeable_(sizeable) {}

int FormStateStore::screenPixelsPerInch(const QWidget* window) {
    const QScreen* s = window ? window->screen() : nullptr;
    if (!s) s = QGuiApplication::primaryScreen();
    // With no screen at all, 96 is used.
    return s ? qRound(s->logicalDotsPerInchY()) : 96;
}

FormPlacement FormStateStore::placementOf(const QWidget* w) {
    FormPlacement p;
    // Minimised takes precedence over maximised.
    p.showCmd = w->isMinimized() ? 2 : w->isMaximized() ? 3 : 1;
    // The frame's position and the window's own size: the window manager adds
    // its frame only once a window is shown, so a size with the frame in it
    // would not come back the same.
    const bool normal = !(w->isMinimized() || w->isMaximized()) || !w->normalGeometry().isValid();
    const QRect client = normal ? w->geometry() : w->normalGeometry();
    // The normal client rectangle is shifted by the current frame offset: with pos (100,80) and
    // geometry at (104,110), the offset is (4,30), so a normal client at (204,230) is stored at
    // origin (200,200).
    const QPoint origin = normal ? w->pos() : client.topLeft() - (w->geometry().topLeft() - w->pos());
    p.normalPos = QRect(origin, client.size());
    p.pixelsPerInch = screenPixelsPerInch(w);
    return p;
}

std::optional<FormPlacement> FormStateStore::read() const {
    const std::string section = section_.toStdString();
    const std::optional<std::string> pos = profile::read_raw(path_, section, "NormalPos");
    if (!pos) return std::nullopt;
    const std::optional<QRect> rect = parseNormalPos(QString::fromStdString(*pos));
    if (!rect) return std::nullopt;
    FormPlacement p;
    p.normalPos = *rect;
    p.flags = toInt(profile::read_raw(path_, section, "Flags")).value_or(0);
    p.showCmd = toInt(profile::read_raw(path_, section, "ShowCmd")).value_or(1);
    p.pixelsPerInch = toInt(profile::read_raw(path_, section, "PixelsPerInch")).value_or(0);
    // Only NormalPos is required; each other key falls back to its own default.
    p.color = toInt(profile::read_raw(path_, section, "Color")).value_or(kButtonFaceColor);
    return p;
}

bool FormStateStore::write(const FormPlacement& p) const {
    const std::vector<profile::Entry> entries = {
        {"Flags", std::to_string(p.flags)},
        {"ShowCmd", std::to_string(p.showCmd)},
        {"NormalPos", formatNormalPos(p.normalPos).toStdString()},
        {"PixelsPerInch", std::to_string(p.pixelsPerInch)},
        {"Color", std::to_string(p.color)},
    };
    return profile::write_values(path_, section_.toStdString(), entries);
}

bool FormStateStore::restore(QWidget* w) const {
    const std::optional<FormPlacement> p = read();
    // A screen with a different resolution gets no placement at all, not even the position.
    if (!p || p->pixelsPerInch != screenPixelsPerInch(w)) return false;
    // move takes the frame position and resize the client size, matching how placementOf captured
    // them.
    w->move(p->normalPos.topLeft());
    if (sizeable_) w->resize(p->normalPos.size());
    switch (p->showCmd) {
        case 2:
            // The state flag is OR-ed in, so other window-state bits are kept.
            w->setWindowState(w->windowState() | Qt::WindowMinimized);
            break;
        case 3:
            // A fixed-border window ignores a stored maximised state.
            if (sizeable_) w->setWindowState(w->windowState() | Qt::WindowMaximized);
            break;
        default:
            break;
    }
    return true;
}

bool FormStateStore::save(const QWidget* w) const {
    // placementOf leaves flags at 0 and color at kButtonFaceColor, so a save writes those values
    // over whatever the file held.
    return write(placementOf(w));
}

}  // namespace quelmo
