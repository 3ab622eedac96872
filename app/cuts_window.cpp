/*
 * Builds and runs the cuts dialog, which lists one row per path in state_.CutList with texts taken
 * from each cut's header. Each show that the program itself triggers rebuilds the list through
 * readHeader_, which writes into state_.SharedHeader. A double click copies the row's stored path
 * bytes into state_.CurrentCartPath, sets CutChosen and closes the window. closeEvent and done
 * both turn CutChosen into Accepted or Rejected. Window placement and column widths are restored
 * in the constructor, and saved by done while the window is visible and again by the destructor.
 */
#include "app/cuts_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "app/app_paths.h"
#include "app/column_width_store.h"
#include "app/cp1252.h"
#include "app/display_text.h"
#include "app/form_state.h"
#include "app/path_bytes.h"

namespace quelmo {
namespace {

// Columns 4 and 5 sort by the day number FormShow stores with setValue; every other column sorts
// by its text.
std::vector<ReportField> cutFields() {
    // A cut is named after its cart and its number: 1234-07.daf.
    const QStringList dates{QStringLiteral("12/31/2026")};
    // The order here fixes the row slots FormShow writes: 0 file name, 1 to 3 header texts, 4 and
    // 5 dates, 6 full path.
    return {
        {"RvField1", "Cart", Qt::AlignLeft, 67, true, SortKind::Text, {QStringLiteral("0000-00.daf")}},
        {"RvField2", "Description", Qt::AlignLeft, 102, true, SortKind::Text},
        {"RvField3", "LogLength", Qt::AlignLeft, 77, true, SortKind::Text},
        {"RvField4", "Agency", Qt::AlignLeft, 68, true, SortKind::Text},
        {"RvField5", "Start Date", Qt::AlignLeft, 71, true, SortKind::Value, dates},
        {"RvField6", "Stop Date", Qt::AlignLeft, -1, true, SortKind::Value, dates},
        {"RvField7", "Locale", Qt::AlignLeft, -1, true, SortKind::Text},
    };
}

}  // namespace

TCuts::TCuts(PlayerState& state, QWidget* parent) : QDialog(parent), state_(state) {
    setObjectName(QStringLiteral("Cuts"));
    setWindowTitle(QStringLiteral("Cuts"));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    QFont f(QStringLiteral("MS Sans Serif"));
    f.setPointSize(8);
    setFont(f);
    setGeometry(257, 116, 413, 188);
    // This is the default reader; setHeaderReader can replace it before the list is built.
    readHeader_ = [](CartHeader& h, const std::string& path) { return ReadCartFileHeader(h, path); };

    rows_ = new ReportModel(cutFields(), this);
    // The single view "RvView1" shows all seven columns in model order.
    CutView = new ReportView(rows_, {{"RvView1", {0, 1, 2, 3, 4, 5, 6}}}, this);
    CutView->setObjectName(QStringLiteral("CutView"));
    CutView->setWidthStore(std::make_shared<ProfileWidthStore>(settingsFilePath()),
                           QStringLiteral("Cuts.CutView"));
    CutView->setActiveView(QStringLiteral("RvView1"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(CutView);
    connect(CutView, &ReportView::listDoubleClicked, this, [this] { CutViewDblClick(); });

    // Passing true marks the window sizeable, so restore applies the stored size and a maximised
    // state as well as the position; it runs before the first show.
    CutsState = std::make_unique<FormStateStore>(settingsFilePath(), QStringLiteral("TCuts"), true);
    CutsState->restore(this);
}

TCuts::~TCuts() {
    // The placement is saved here too, so it is written even when done never ran while the window
    // was visible.
    CutsState->save(this);
    CutView->saveWidths();
}

void TCuts::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, for example when a minimised window is
    // restored; only a show the program asks for rebuilds the list, so the rows and selection
    // survive un-minimising.
    if (!event->spontaneous()) FormShow();
}

void TCuts::FormShow() {
    // Reset on each rebuild, so a window closed this time without a double click reports Rejected.
    CutChosen = false;
    rows_->beginUpdate();
    rows_->clear();
    for (const QString& path : std::as_const(state_.CutList)) {
        // A cut whose header cannot be read shows only its name and path, not
        // the texts of the cut before it.
        const bool ok = readHeader_(state_.SharedHeader, pathBytes(path));
        const CartHeader& h = state_.SharedHeader;
        ReportRow row(7);
        // The name and path keep their bytes: a double click plays by them.
        row.setBytes(0, pathBytes(fileNameOf(path)));
        row.setBytes(6, pathBytes(path));
        if (ok) {
            row.setAsString(1, fromCp1252(h.description()));
            row.setAsString(2, fromCp1252(h.log_length()));
            row.setAsString(3, fromCp1252(h.agency()));
            row.setAsString(4, headerDateText(h.start_date()));
            // The day number is stored beside the text so dates sort in time order: as text
            // "2/1/2027" would sort before "12/31/2026".
            row.setValue(4, cart_day_number(h.start_date()));
            row.setAsString(5, headerDateText(h.end_date()));
            row.setValue(5, cart_day_number(h.end_date()));
        }
        rows_->addRow(row);
    }
    rows_->endUpdate();
}

void TCuts::CutViewDblClick() {
    const int row = CutView->currentRow();
    // With no current row nothing is chosen and the window stays open.
    if (row < 0) return;
    state_.CurrentCartPath = pathFromBytes(rows_->bytes(row, 6));
    state_.CurrentCartUnlisted = false;  // chosen afresh
    CutChosen = true;
    // close() reaches closeEvent, which calls done with Accepted because CutChosen is now set.
    close();
}

void TCuts::closeEvent(QCloseEvent* event) {
    event->accept();
    done(CutChosen ? QDialog::Accepted : QDialog::Rejected);
}

// The incoming result is ignored; Escape, reject() and close() all end here with the result taken
// from CutChosen.
void TCuts::done(int) {
    // Whatever closed the window, the result says whether a cut was chosen.
    if (isVisible()) {
        CutsState->save(this);
        CutView->saveWidths();
    }
    QDialog::done(CutChosen ? QDialog::Accepted : QDialog::Rejected);
}

}  // namespace quelmo
