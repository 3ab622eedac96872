// The LED display of the main window's display panel: the cart's texts in
// LED labels, the audio type, the mono/stereo lamp and the sample-rate digits.
// LedDisplay shows what the playback roads hand to PlaybackDisplay on these
// widgets; it owns none of them (they belong to the panel). The Cart label
// grows from its four cells with the cart text, so that a cut's whole name
// shows.
//
// Thread contract: user-interface thread only.
#pragma once

#include <QString>

#include "app/display.h"

class QLabel;
class QWidget;

namespace quelmo {

class LedDigitPanel;
class LedLabel;
class LedModeIndicator;
class LevelBar;
class LevelScale;

// The controls of the display panel, by their names.
struct LedDisplayWidgets {
    LedLabel* Cart = nullptr;
    LedLabel* HDR_Description = nullptr;
    LedLabel* HDR_Agency = nullptr;
    LedLabel* MMLEDLABEL4 = nullptr;  // "Start:"
    LedLabel* BeginDate = nullptr;
    LedLabel* MMLEDLABEL6 = nullptr;  // "End  :"
    LedLabel* EndDate = nullptr;
    LedLabel* MMLEDLABEL1 = nullptr;  // "Owner:"
    LedLabel* HDR_Owner = nullptr;
    LedLabel* MMLEDLABEL2 = nullptr;  // "Run:"
    LedLabel* Time = nullptr;
    LedLabel* MMLEDLABEL3 = nullptr;  // "Act:"
    LedLabel* Length = nullptr;
    LedLabel* MMLEDLABEL5 = nullptr;  // "Aux:"
    LedLabel* Aux = nullptr;
    LevelBar* MMLevel1 = nullptr;
    LevelBar* MMLevel2 = nullptr;
    LevelScale* MMLevelScale1 = nullptr;
    LedModeIndicator* ModeLed = nullptr;
    QLabel* AudioType = nullptr;
    LedDigitPanel* SampRateDisp = nullptr;
};

// Creates the display panel's controls on `panel` at their places.
LedDisplayWidgets buildLedDisplay(QWidget* panel);

class LedDisplay : public PlaybackDisplay {
  public:
    explicit LedDisplay(const LedDisplayWidgets& w) : w_(w) {}

    void setCart(const QString& text) override;
    void setDescription(const QString& text) override;
    void setDescriptionAutoScroll(bool on) override;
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

  private:
    LedDisplayWidgets w_;
};

}  // namespace quelmo
