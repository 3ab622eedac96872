// The build of the main window's cart list: from the host's inventory file
// when one is set and readable, else from the headers of the carts in the
// cart folder. It fills the list's rows and chooses its view; it knows
// nothing of the window around the list.
//
// Thread contract: user-interface thread only. A build runs from the event
// loop and processes pending events between rows (at least every few
// milliseconds), so clicks, timers, Refresh and Exit arrive in the middle of
// one; a request made then runs once the build has ended.
#pragma once

#include <QObject>
#include <functional>
#include <utility>

#include "app/cart_header_read.h"

class QWidget;

namespace quelmo {

class ReportModel;
class ReportView;
class TtvHVNInventory;
struct PlayerState;

class CartListBuild : public QObject {
  public:
    // `messageParent` carries the message boxes of headers that cannot be read
    // and of errors that end a build.
    CartListBuild(PlayerState& state, ReportModel& rows, ReportView& view, TtvHVNInventory& inventory,
                  QWidget* messageParent);

    // Without one the store's reader is used (and the folder scan opens each
    // cart relative to the folder).
    void setHeaderReader(HeaderReader reader) { readHeader_ = std::move(reader); }
    // Whether a playback holds the output (playing or paused): the choice it
    // plays then outlives a list that no longer shows it.
    void setPlaybackHolds(std::function<bool()> holds) { playbackHolds_ = std::move(holds); }

    // Asks for a build: it runs later from the event loop; a request during a
    // build is kept and runs once the build ends.
    void execute();
    bool building() const { return building_; }
    bool scheduled() const { return scheduled_ || rebuildPending_; }

  private:
    // Runs from the event loop after execute: ThreadRun, then once more when
    // a request came in during it, then the build has ended.
    void Thread1Thread();
    // Chooses the road and builds the list once.
    void ThreadRun();
    // The folder road.
    void ScanCartFolder();
    void keepChoice();

    PlayerState& state_;
    ReportModel& rows_;
    ReportView& view_;
    TtvHVNInventory& inventory_;
    QWidget* messageParent_;
    HeaderReader readHeader_;
    std::function<bool()> playbackHolds_;
    bool scheduled_ = false;
    bool building_ = false;
    bool rebuildPending_ = false;
};

}  // namespace quelmo
