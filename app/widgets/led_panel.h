// LED digit panel: a number in seven-segment digits (cells of 8 x 13 by
// default), right-aligned, kept within its range, and blank when it is zero
// (when blank-when-zero is set, as it is by default).
// User-interface thread only.
#pragma once

#include <QColor>
#include <QSize>
#include <QString>
#include <QWidget>

namespace quelmo {

class LedDigitPanel : public QWidget {
    Q_OBJECT
  public:
    static constexpr QSize kCellSize{8, 13};

    explicit LedDigitPanel(QWidget* parent = nullptr);

    int value() const { return value_; }
    // Brought into [minimum, maximum].
    void setValue(int v);
    int minimum() const { return min_; }
    int maximum() const { return max_; }
    void setRange(int min, int max);

    int digits() const { return digits_; }
    void setDigits(int n);

    bool blankWhenZero() const { return blank_zero_; }
    void setBlankWhenZero(bool on);

    QColor litColor() const { return lit_; }
    void setLitColor(const QColor& c);
    QColor unlitColor() const { return unlit_; }
    void setUnlitColor(const QColor& c);
    QColor backgroundColor() const { return background_; }
    void setBackgroundColor(const QColor& c);

    // What the cells show: the value right-aligned in digits() characters,
    // all blanks when the value is zero and blank-when-zero is set. A value
    // with more digits than cells comes back whole; the cells show its end.
    QString displayText() const;

    QSize sizeHint() const override { return {digits_ * kCellSize.width(), kCellSize.height()}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int value_ = 0;
    int min_ = 0;
    int max_ = 100;
    int digits_ = 2;
    bool blank_zero_ = true;
    QColor lit_{0, 128, 128};
    QColor unlit_{0, 32, 32};
    QColor background_{0, 0, 0};
};

}  // namespace quelmo
