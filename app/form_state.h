// Window placement kept in the settings file, one section per window
// ("MainForm", "TCuts"): Flags, ShowCmd (1 normal, 2 minimised, 3 maximised),
// NormalPos ("left,top,right,bottom" of the normal window rectangle: the
// frame's position and the window's own size, as frames come and go with the
// window manager),
// PixelsPerInch and Color. Nothing is restored when NormalPos is missing or the
// screen resolution differs; a window with a fixed border takes only its
// position, a sizeable one position and size.
//
// User-interface thread only.
#pragma once

#include <QRect>
#include <QString>
#include <optional>
#include <string>

class QWidget;

namespace quelmo {

// The colour value the forms store: the system's button-face colour.
inline constexpr int kButtonFaceColor = -16777201;

struct FormPlacement {
    int flags = 0;
    int showCmd = 1;
    QRect normalPos;  // frame position, window size; right and bottom are exclusive
    int pixelsPerInch = 96;
    int color = kButtonFaceColor;
};

// "%d,%d,%d,%d" into a rectangle; nothing unless it holds four whole numbers.
std::optional<QRect> parseNormalPos(const QString& text);
QString formatNormalPos(const QRect& frame);

class FormStateStore {
  public:
    FormStateStore(std::string iniPath, QString section, bool sizeable);

    // Reads the section and applies it to the window (before it is shown).
    // Returns whether a placement was applied.
    bool restore(QWidget* window) const;
    // Writes the window's current placement.
    bool save(const QWidget* window) const;

    std::optional<FormPlacement> read() const;
    bool write(const FormPlacement& placement) const;

    static FormPlacement placementOf(const QWidget* window);
    static int screenPixelsPerInch(const QWidget* window);

  private:
    std::string path_;
    QString section_;
    bool sizeable_;
};

}  // namespace quelmo
