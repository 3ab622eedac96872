// LED text label: a row of 11 x 13 character cells drawn in the segment font,
// lit segments in the lit colour, the others in the unlit colour, on the
// background colour, with a border space around the cells.
//
// Width: chars x cell width + 2 x border space (4 cells -> 48 pixels). With a
// char count of 0 the width follows the caption's length (automatic width).
// AutoScroll: a caption longer than its cells moves left one character per
// scroll step, round and round, separated from its repeat by a few blanks.
//
// User-interface thread only.
#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace quelmo {

class LedLabel : public QWidget {
    Q_OBJECT
  public:
    static constexpr QSize kCellSize{11, 13};
    static constexpr int kDefaultBorder = 2;
    static constexpr int kScrollGap = 3;  // blanks between the end and the repeat
    static constexpr int kDefaultScrollMs = 250;

    explicit LedLabel(QWidget* parent = nullptr);
    LedLabel(const QString& caption, int chars, QWidget* parent = nullptr);

    // Width and height of a label with `chars` cells (chars >= 0).
    static int width_for(int chars, int border = kDefaultBorder) {
        return chars * kCellSize.width() + 2 * border;
    }
    static int height_for(int border = kDefaultBorder) { return kCellSize.height() + 2 * border; }

    QString caption() const { return caption_; }
    void setCaption(const QString& text);

    // 0 means automatic width (as many cells as the caption has characters).
    int chars() const { return chars_; }
    void setChars(int chars);
    // The number of cells drawn now.
    int cellCount() const;

    int borderSpace() const { return border_; }
    void setBorderSpace(int border);

    QColor litColor() const { return lit_; }
    void setLitColor(const QColor& c);
    QColor unlitColor() const { return unlit_; }
    void setUnlitColor(const QColor& c);
    QColor backgroundColor() const { return background_; }
    void setBackgroundColor(const QColor& c);

    bool autoScroll() const { return auto_scroll_; }
    void setAutoScroll(bool on);
    int scrollInterval() const { return scroll_timer_.interval(); }
    void setScrollInterval(int ms) { scroll_timer_.setInterval(ms); }
    bool isScrolling() const { return scroll_timer_.isActive(); }

    // The text in the cells now, exactly cellCount() characters (padded with blanks).
    QString visibleText() const;
    int scrollOffset() const { return offset_; }
    // Moves a scrolling caption on by one character (the scroll timer calls it).
    void scrollStep();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    bool needsScroll() const;
    void updateScrolling();
    void updateGeometryForChars();

    QString caption_;
    int chars_ = 0;
    int border_ = kDefaultBorder;
    QColor lit_{0, 255, 255};
    QColor unlit_{0, 0, 0};
    QColor background_{0, 0, 0};
    bool auto_scroll_ = false;
    int offset_ = 0;
    QTimer scroll_timer_;
};

}  // namespace quelmo
