// The preferences dialog `Config`: the cart folder, the host inventory file,
// the intro/outro length (5 to 60 seconds) and the 16 station names of
// section Params of the settings file.
//
// Use (main window, Preferences): `if (Config->exec() == QDialog::Accepted)
// ApplySettings();` Accepted means the edits were written to the settings
// file; configSettings() then holds what was written. Each showing fills the
// dialog anew from the file; an intro/outro value there that is no number is
// shown as an error and the spin box holds the default, so Save repairs it
// and keeps every other setting.
//
// Closing by Cancel, Esc or the close box asks "Setting have changed, do you
// really want to cancel ?" when a control of the General page changed; No
// keeps the dialog open. A save that fails tells the user and keeps the
// dialog open with its edits.
//
// Station names are edited through the station-name dialog (station(), by
// default the TStation that shares this dialog's parent).
//
// User-interface thread only.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <string>

#include "store/settings.h"

class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QToolButton;

namespace quelmo {

class TStation;

class TConfig : public QDialog {
    Q_OBJECT
  public:
    // Folder browser and file dialog; tests put their own in place.
    // Each returns the chosen path, or an empty text when nothing was chosen.
    using FolderBrowser =
        std::function<QString(QWidget* parent, const QString& caption, const QString& start)>;
    using FileChooser = std::function<QString(QWidget* parent, const QString& start)>;

    explicit TConfig(QWidget* parent = nullptr);
    ~TConfig() override;

    void setStation(TStation* station) { station_ = station; }
    TStation* station() const;
    void setFolderBrowser(FolderBrowser browser) { browse_folder_ = std::move(browser); }
    void setFileChooser(FileChooser chooser) { choose_file_ = std::move(chooser); }
    // Settings file name, in the executable's folder ("Quelmo.ini").
    void setSettingsFileName(const std::string& name) { settings_name_ = name; }

    const IniValues& configSettings() const { return ConfigSettings; }
    bool settingsChanged() const { return SettingsChanged; }

    // Controls, for the station dialog and for tests.
    QTabWidget* notebook() const { return abcLRTabbedNoteBook1; }
    QLineEdit* vesk_path() const { return VeskPath; }
    QToolButton* vesk_path_button() const { return VeskPathButton; }
    QLineEdit* inv_file() const { return InvFile; }
    QToolButton* inv_file_button() const { return InvFileButton; }
    QSpinBox* outro_time() const { return OutroTime; }
    QListWidget* dist() const { return Dist; }
    QPushButton* edit_button() const { return Edit; }
    QPushButton* save_button() const { return Save; }
    QPushButton* cancel_button() const { return BitBtn2; }

    // Handlers.
    void FormActivate();
    void CFGSetEdit();
    void VeskPathButtonClick();
    void InvFileButtonClick();
    void EditClick();
    void SaveClick();
    void BitBtn2Click();
    // True when the dialog may close (asks when something changed).
    bool FormCloseQuery();

    void done(int result) override;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    IniValues ConfigSettings;
    bool SettingsChanged = false;
    bool filled_ = false;  // filled for this showing
    QString last_folder_;
    std::string settings_name_ = "Quelmo.ini";
    TStation* station_ = nullptr;
    FolderBrowser browse_folder_;
    FileChooser choose_file_;

    QTabWidget* abcLRTabbedNoteBook1 = nullptr;
    QLineEdit* VeskPath = nullptr;
    QToolButton* VeskPathButton = nullptr;
    QLineEdit* InvFile = nullptr;
    QToolButton* InvFileButton = nullptr;
    QSpinBox* OutroTime = nullptr;
    QListWidget* Dist = nullptr;
    QPushButton* Edit = nullptr;
    QPushButton* Save = nullptr;
    QPushButton* BitBtn2 = nullptr;
};

}  // namespace quelmo
