// Level scale: the tick marks under the level bars, evenly spread over the
// width; every n-th tick (and the first) is enlarged. The scale line lies on
// the upper side (ticks hang down from it) or on the lower side.
// User-interface thread only.
#pragma once

#include <QColor>
#include <QWidget>

namespace quelmo {

class LevelScale : public QWidget {
    Q_OBJECT
  public:
    enum class Side { Upper, Lower };

    explicit LevelScale(QWidget* parent = nullptr);

    int tickCount() const { return ticks_; }
    void setTickCount(int n);
    int enlargeEvery() const { return enlarge_every_; }
    void setEnlargeEvery(int n);
    Side side() const { return side_; }
    void setSide(Side s);
    QColor scaleColor() const { return color_; }
    void setScaleColor(const QColor& c);
    QColor backgroundColor() const { return background_; }
    void setBackgroundColor(const QColor& c);

    bool isEnlarged(int tick) const { return enlarge_every_ > 0 && tick % enlarge_every_ == 0; }
    // Horizontal position of a tick: the first at 0, the last at width - 1.
    int tickX(int tick) const;

    QSize sizeHint() const override { return {120, 11}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int ticks_ = 11;
    int enlarge_every_ = 5;
    Side side_ = Side::Upper;
    QColor color_{255, 255, 255};
    QColor background_{0, 0, 0};
};

}  // namespace quelmo
