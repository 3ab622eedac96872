// The station-name dialog `Station`: edits the name of the station selected
// in the preferences dialog's list. OK (Enter) puts the new name in the list,
// Cancel (Esc) leaves it; nothing is written to the file here.
// User-interface thread only.
#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

namespace quelmo {

class TConfig;

class TStation : public QDialog {
    Q_OBJECT
  public:
    explicit TStation(QWidget* parent = nullptr);

    // The preferences dialog whose list is edited; by default the TConfig that
    // shares this dialog's parent.
    void setConfig(TConfig* config) { config_ = config; }
    TConfig* config() const;

    QLineEdit* station_label() const { return StationLabel; }
    QPushButton* ok_button() const { return BitBtn1; }
    QPushButton* cancel_button() const { return BitBtn2; }

    void FormShow();
    void BitBtn1Click();
    void BitBtn2Click();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    TConfig* config_ = nullptr;
    QLineEdit* StationLabel = nullptr;
    QPushButton* BitBtn1 = nullptr;
    QPushButton* BitBtn2 = nullptr;
};

}  // namespace quelmo
