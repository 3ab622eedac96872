// What the playback roads show: the texts of the LED display, the audio type,
// the mono/stereo mode, the sample rate and the running time. The main window
// implements it with its LED widgets; PlainLabelDisplay stands in with plain
// labels where those are not wired.
//
// Thread contract: user-interface thread only.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace quelmo {

class PlaybackDisplay {
  public:
    virtual ~PlaybackDisplay() = default;
    virtual void setCart(const QString& text) = 0;
    virtual void setDescription(const QString& text) = 0;
    virtual void setDescriptionAutoScroll(bool on) = 0;
    virtual void setAgency(const QString& text) = 0;
    virtual void setBeginDate(const QString& text) = 0;
    virtual void setEndDate(const QString& text) = 0;
    virtual void setOwner(const QString& text) = 0;
    virtual void setLength(const QString& text) = 0;
    virtual void setAux(const QString& text) = 0;
    virtual void setAudioType(const QString& text) = 0;
    virtual void setStereo(bool stereo) = 0;
    // kHz; 0 shows nothing.
    virtual void setSampleRate(int khz) = 0;
    virtual void setRunningTime(const QString& text) = 0;
};

// Plain labels in a column, for a window without the LED panel.
class PlainLabelDisplay : public QWidget, public PlaybackDisplay {
  public:
    explicit PlainLabelDisplay(QWidget* parent = nullptr);

    void setCart(const QString& text) override;
    void setDescription(const QString& text) override;
    void setDescriptionAutoScroll(bool on) override { auto_scroll_ = on; }
    void setAgency(const QString& text) override;
    void setBeginDate(const QString& text) override;
    void setEndDate(const QString& text) override;
    void setOwner(const QString& text) override;
    void setLength(const QString& text) override;
    void setAux(const QString& text) override;
    void setAudioType(const QString& text) override;
    void setStereo(bool stereo) override;
    void setSampleRate(int khz) override;
    void setRunningTime(const QString& text) override;

    bool descriptionAutoScroll() const { return auto_scroll_; }
    QString text(const char* name) const;

  private:
    QLabel* add(const char* name, const QString& initial);
    bool auto_scroll_ = false;
};

}  // namespace quelmo
