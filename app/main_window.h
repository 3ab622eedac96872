// The main window `Zy2`: its frame and menus, the cart list with its popup
// and the cart selection; the list build (app/cart_list_build.h) fills the
// list. The LED display, the transport buttons and the level bars sit in the
// panels left for them.
//
// Thread contract: user-interface thread only. The list build runs on it too
// and processes pending events between rows (at least every few milliseconds),
// so menu commands, clicks and closing the window arrive in the middle of a
// build.
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>
#include <string>

#include "app/cart_header_read.h"
#include "app/led_display.h"
#include "app/player_state.h"
#include "app/report_model.h"
#include "app/report_view.h"
#include "app/widgets/level_adapter.h"
#include "engine/chain/mmobject.h"
#include "engine/files/mmaudio.h"
#include "engine/output/mmconnect.h"

class QAction;
class QFrame;
class QLabel;
class QMenu;

namespace quelmo {

class CartListBuild;
class FormStateStore;
class PlaybackControls;
class TCuts;
class TConfig;
class TStation;

// Routes the engine's message boxes, its exception display (the wave
// output's too) and the MPEG loader's messages to the message service. The
// program calls it once at start.
void routeEngineMessages();

class TZy2 : public QMainWindow {
    Q_OBJECT
  public:
    explicit TZy2(QWidget* parent = nullptr);
    ~TZy2() override;

    PlayerState& state() { return state_; }
    ReportView* audioFiles() const { return AudioFiles; }
    ReportModel* audioFilesModel() const { return rows_; }
    QLabel* waitPanel() const { return WaitPanel; }
    QMenu* popupMenu() const { return ACuts; }
    mm::TMMAudioFile* audioFile() const { return AudioFile.get(); }
    QAction* playNextCutAction() const { return PlayNextCut1; }
    QAction* showCutsAction() const { return ShowCuts1; }

    // The LED display over the display panel's controls.
    PlaybackDisplay& display() { return *display_; }

    // The other forms, created after this one.
    void setForms(TConfig* config, TStation* station, TCuts* cuts);
    // How a cart header is read, by the list build and the selection; tests put
    // a failing reader in its place. Without one the store's reader is used.
    void setHeaderReader(HeaderReader reader);

    // The list build: runs later from the event loop; a request during a build
    // is kept and runs once the build ends.
    void Thread1Execute();
    bool building() const;
    bool buildScheduled() const;

    // Handlers.
    void FormCreate();
    void ApplySettings();
    void Inventory1Click();
    void Exit1Click();
    void Config1Click();
    void Content1Click();
    void About2Click();
    void AudioFilesClick();
    void AudioFilesDblClick();
    void PlayNextCut1Click();
    void ShowCuts1Click();
    void AudioFilesSignalBusy(bool busy);

    // Plays a cart or cut file (the playback road; empty until it exists).
    void PlayCart(const QString& path);

    // The inventory component; its date and decimal formats come from the system.
    TtvHVNInventory& inventory() { return Inv; }
    PlaybackControls* playback() const { return playback_.get(); }

    // Controls of the display panel (the transport and intro/outro buttons
    // belong to playback()).
    LedDisplayWidgets Leds;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void buildLayout();
    // The choice of a clicked row once the store has answered: its path, its
    // header when it was read, and its existing cuts. `latest`: no row has
    // been clicked since, so a fault is told.
    void chooseCart(const QString& path, bool read, const CartHeader& header, const QStringList& cuts,
                    bool latest);
    void buildMenus();
    void readAndDerive();
    // Tells the operator when the cart folder is missing or no folder.
    void reportMissingFolder(const QString& folder);
    // Writes the window's placement and the list's column widths as the
    // program ends (Exit, a close, or the window's end, whichever comes
    // first); a failure is told once. Later calls do nothing.
    void saveAtExit();
    // Runs a handler; an exception escaping it is shown, as the event loop
    // cannot carry it.
    void guarded(const std::function<void()>& handler);

    PlayerState state_;
    ReportModel* rows_ = nullptr;
    ReportView* AudioFiles = nullptr;
    QLabel* WaitPanel = nullptr;
    QLabel* Image1 = nullptr;
    QFrame* MMPanel1 = nullptr;
    QFrame* MMPanel2 = nullptr;
    QFrame* MMPanel3 = nullptr;
    QFrame* MMPanel4 = nullptr;
    QMenu* File1 = nullptr;
    QMenu* Options1 = nullptr;
    QMenu* About1 = nullptr;
    QMenu* ACuts = nullptr;
    QAction* Inventory1 = nullptr;
    QAction* Exit1 = nullptr;
    QAction* Config1 = nullptr;
    QAction* Content1 = nullptr;
    QAction* About2 = nullptr;
    QAction* PlayNextCut1 = nullptr;
    QAction* ShowCuts1 = nullptr;

    TConfig* Config = nullptr;
    TStation* Station = nullptr;
    TCuts* Cuts = nullptr;

    std::unique_ptr<FormStateStore> QuelmoFormSave;
    bool savedAtExit_ = false;
    HeaderReader readHeader_;
    unsigned choices_ = 0;  // rows clicked: the last one's faults are told
    std::unique_ptr<LedDisplay> display_;
    // MMConnector1: the wave output's played buffers to the two level bars.
    // Declared before the player, so it outlives the wave output linked to it.
    std::unique_ptr<LevelAdapter> level1_, level2_;
    mm::ComponentPtr<mm::TMMConnector> MMConnector1;
    // AudioFile: streamed with MpegTrailingHeader 0 and on no playback road;
    // it stays empty and has no device.
    mm::ComponentPtr<mm::TMMAudioFile> AudioFile;
    std::unique_ptr<PlaybackControls> playback_;
    TtvHVNInventory Inv;
    std::unique_ptr<CartListBuild> Thread1;
};

}  // namespace quelmo
