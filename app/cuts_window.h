// The cuts window `Cuts`: the existing cut files of the multi-cut cart last
// clicked, one row each; a double click makes a cut the one Play plays and
// closes the window with Accepted (OK), any other close gives Rejected (Cancel).
//
// User-interface thread only.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "app/player_state.h"
#include "app/report_model.h"
#include "app/report_view.h"

namespace quelmo {

class FormStateStore;

class TCuts : public QDialog {
    Q_OBJECT
  public:
    using HeaderReader = std::function<bool(CartHeader&, const std::string&)>;

    explicit TCuts(PlayerState& state, QWidget* parent = nullptr);
    ~TCuts() override;

    ReportView* cutView() const { return CutView; }
    ReportModel* cutRows() const { return rows_; }
    bool cutChosen() const { return CutChosen; }
    void setHeaderReader(HeaderReader reader) { readHeader_ = std::move(reader); }

    void FormShow();
    void CutViewDblClick();
    void done(int result) override;

  protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    PlayerState& state_;
    ReportModel* rows_;
    ReportView* CutView;
    std::unique_ptr<FormStateStore> CutsState;
    HeaderReader readHeader_;
    bool CutChosen = false;
};

}  // namespace quelmo
