// LED mono/stereo indicator: two lamps, "M" and "S"; the lamp of the current
// mode is drawn in the lit colour, the other in the unlit colour.
// User-interface thread only.
#pragma once

#include <QColor>
#include <QWidget>

namespace quelmo {

class LedModeIndicator : public QWidget {
    Q_OBJECT
  public:
    enum class Mode { Mono, Stereo };

    explicit LedModeIndicator(QWidget* parent = nullptr);

    Mode mode() const { return mode_; }
    void setMode(Mode m);
    // Channel count of the audio shown: 2 or more is stereo, anything else mono.
    void setChannels(int channels) { setMode(channels >= 2 ? Mode::Stereo : Mode::Mono); }

    QColor litColor() const { return lit_; }
    void setLitColor(const QColor& c);
    QColor unlitColor() const { return unlit_; }
    void setUnlitColor(const QColor& c);
    QColor backgroundColor() const { return background_; }
    void setBackgroundColor(const QColor& c);

    // The colour each lamp is drawn in now.
    QColor monoLampColor() const { return mode_ == Mode::Mono ? lit_ : unlit_; }
    QColor stereoLampColor() const { return mode_ == Mode::Stereo ? lit_ : unlit_; }

    QSize sizeHint() const override { return {30, 20}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Mode mode_ = Mode::Mono;
    QColor lit_{0, 255, 255};
    QColor unlit_{255, 0, 0};
    QColor background_{0, 0, 0};
};

}  // namespace quelmo
