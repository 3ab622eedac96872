// Panel with an outer and an inner bevel (none, lowered or raised), an
// optional single border and an optional centred caption, on its own colour.
// The main window's panels use a lowered outer bevel.
// User-interface thread only.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace quelmo {

class BevelPanel : public QWidget {
    Q_OBJECT
  public:
    enum class Bevel { None, Lowered, Raised };

    explicit BevelPanel(QWidget* parent = nullptr);

    Bevel outerBevel() const { return outer_; }
    void setOuterBevel(Bevel b);
    Bevel innerBevel() const { return inner_; }
    void setInnerBevel(Bevel b);
    bool singleBorder() const { return border_; }
    void setSingleBorder(bool on);
    QString caption() const { return caption_; }
    void setCaption(const QString& text);
    QColor color() const { return color_; }
    void setColor(const QColor& c);

    // Pixels taken by the border and bevels on each side.
    int frameWidth() const;
    QRect contentsRectInside() const;

  signals:
    void clicked();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    Bevel outer_ = Bevel::Lowered;
    Bevel inner_ = Bevel::None;
    bool border_ = false;
    QString caption_;
    QColor color_;
};

}  // namespace quelmo
