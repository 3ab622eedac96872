// The list build of the main window: from the host's inventory file when one is
// set and readable, else from the headers of the carts in the cart folder.
#include <QCoreApplication>
#include <QFile>
#include <QTimer>

#include "app/cart_list_fields.h"
#include "app/cart_rows.h"
#include "app/cp1252.h"
#include "app/main_window.h"
#include "platform/file_names.h"

namespace quelmo {

void TZy2::Thread1Execute() {
    // A build pumps events, so Refresh or new settings can arrive inside one.
    // A second build must not start there (it would replace the records the
    // first is reading): it runs when the first has ended.
    if (building_) {
        rebuildPending_ = true;
        return;
    }
    if (scheduled_) return;
    scheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        scheduled_ = false;
        Thread1Thread();
    });
}

void TZy2::Thread1Thread() {
    building_ = true;
    do {
        rebuildPending_ = false;
        guarded([this] { ThreadRun(); });
    } while (rebuildPending_ && !state_.ClosingFlag);
    rebuildPending_ = false;
    building_ = false;
}

void TZy2::ThreadRun() {
    const QString invPath = state_.InvFilePath;
    const std::string invFile = invPath.isEmpty() ? std::string() : resolve_path(QFile::encodeName(invPath).toStdString());
    if (invFile.empty() || !is_regular_file(invFile) ||
        !Inv.fGetVeskInventory(state_.InventoryRecords, invFile, igNormal) || !state_.InventoryRecords) {
        ScanCartFolder();
        return;
    }

    AudioFiles->setActiveView(QStringLiteral("Main"));
    rows_->beginUpdate();
    rows_->clear();
    const QString folder = state_.AudioFolder;
    // No other build runs before this one ends, so the array stays as it is.
    const TStLArray& records = *state_.InventoryRecords;
    rows_->reserve(records.size(), records.size() * 96);
    for (std::size_t i = 0; i < records.size(); ++i) {
        QCoreApplication::processEvents();
        const TVESKINV& r = records[i];
        ReportRow row(kCartFieldCount);
        const QString cart = fromCp1252(r.cart_text());
        row.setAsString(kCartNumber, cart);
        row.setAsString(kDescription, fromCp1252(r.description_text()));
        row.setAsString(kLogLength, fromCp1252(r.log_length_text()));
        row.setAsString(kActualLength, QString::fromStdString(Inv.fveskCalcTimeStr(r.actual_length)));
        row.setValue(kActualLength, r.actual_length);
        row.setAsString(kAuxMark, QString::fromStdString(Inv.fveskCalcTimeStr(r.aux_mark)));
        row.setValue(kAuxMark, r.aux_mark);
        row.setAsString(kStartDate, QString::fromStdString(Inv.fveskCalcBegDateStr(r.begin_date)));
        row.setValue(kStartDate, Inv.fveskCalcBegDate(r.begin_date));
        row.setAsString(kStopDate, QString::fromStdString(Inv.fveskCalcEndDateStr(r.end_date)));
        row.setValue(kStopDate, Inv.fveskCalcEndDate(r.end_date));
        row.setAsString(kFileLocation, folder + cart + QStringLiteral(".daf"));
        rows_->addRow(row);
    }
    rows_->endUpdate();
}

void TZy2::ScanCartFolder() {
    const QString folder = state_.AudioFolder;
    const std::string folderBytes = QFile::encodeName(folder).toStdString();
    rows_->beginUpdate();
    rows_->clear();
    const FolderNames names(folderBytes);
    int32_t bitRate = 0;  // an MPEG cart without a known rate as the first row shows 00:00:00
    for (const std::string& entry : names.names()) {
        if (state_.ClosingFlag) break;
        const QString name = QFile::decodeName(QByteArray::fromStdString(entry));
        if (!isCartFileName(name)) continue;
        const std::string path = names.folder() + entry;
        if (!is_regular_file(path)) continue;  // folders, FIFOs and devices named like carts
        QCoreApplication::processEvents();
        const QString shownPath = folder + name;
        CartHeader header;
        const bool ok = ReadCartHeader(shownPath, header);
        rows_->addRow(folderRow(ok ? &header : nullptr, name, shownPath, bitRate));
    }
    rows_->endUpdate();
    AudioFiles->setActiveView(QStringLiteral("Basic"));
}

// "????.daf": four characters, then ".daf" in any letter case.
bool isCartFileName(const QString& name) {
    return name.size() == 8 && name.endsWith(QStringLiteral(".daf"), Qt::CaseInsensitive);
}

}  // namespace quelmo
