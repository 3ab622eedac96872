// Speed buttons: tool buttons with a caption beside a two-state glyph (one
// picture for enabled, one for disabled). Buttons with the same group index
// above 0 form a group in which exactly one is down at a time: pressing one
// puts it down and the others up, and pressing the one that is down keeps it
// down. A button of group 0 never stays down.
// User-interface thread only.
#pragma once

#include <QButtonGroup>
#include <QPixmap>
#include <QToolButton>

namespace quelmo {

enum class TransportGlyph { Play, Stop, Pause, Rewind, Forward, Intro, Outro };

// Our own transport glyphs, drawn in code: enabled (black and green) or
// disabled (grey).
QPixmap transport_glyph(TransportGlyph kind, bool enabled, int size = 16);

class SpeedButton : public QToolButton {
    Q_OBJECT
  public:
    explicit SpeedButton(QWidget* parent = nullptr);
    SpeedButton(const QString& caption, QWidget* parent = nullptr);

    int groupIndex() const { return group_index_; }

    // Down: the button stays pressed (only buttons of a group can).
    bool downState() const { return isCheckable() && isChecked(); }
    void setDownState(bool down);

    // The two-state glyph: the first picture while enabled, the second while disabled.
    void setGlyph(const QPixmap& enabled, const QPixmap& disabled);
    void setTransportGlyph(TransportGlyph kind);

  private:
    friend class SpeedButtonGroup;
    int group_index_ = 0;
};

class SpeedButtonGroup : public QObject {
    Q_OBJECT
  public:
    SpeedButtonGroup(int group_index, QObject* parent = nullptr);

    int groupIndex() const { return index_; }
    void addButton(SpeedButton* button);
    // Puts `button` down and every other button of the group up.
    void setDown(SpeedButton* button);
    SpeedButton* downButton() const;
    QList<SpeedButton*> buttons() const;

  private:
    int index_;
    QButtonGroup group_;
};

}  // namespace quelmo
