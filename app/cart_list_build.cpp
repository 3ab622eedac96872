// The list build of the main window: from the host's inventory file when one is
// set and readable, else from the headers of the carts in the cart folder.
#include <dirent.h>

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <memory>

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
    const std::string invFile =
        invPath.isEmpty() ? std::string() : resolve_path(QFile::encodeName(invPath).toStdString());
    if (invFile.empty() || !is_regular_file(invFile) ||
        !Inv.fGetVeskInventory(state_.InventoryRecords, invFile, igNormal) || !state_.InventoryRecords) {
        ScanCartFolder();
        return;
    }

    AudioFiles->setActiveView(QStringLiteral("Main"));
    rows_->beginUpdate();
    rows_->clear();
    const std::string folder = state_.AudioFolder.toStdString();
    // No other build runs before this one ends, so the array stays as it is.
    const TStLArray& records = *state_.InventoryRecords;
    rows_->reserve(records.size(), records.size() * 96);
    for (std::size_t i = 0; i < records.size(); ++i) {
        QCoreApplication::processEvents();
        const TVESKINV& r = records[i];
        ReportRow row(kCartFieldCount);
        const std::string cart = cp1252ToUtf8(r.cart_text());
        row.setUtf8(kDescription, cp1252ToUtf8(r.description_text()));
        row.setUtf8(kLogLength, cp1252ToUtf8(r.log_length_text()));
        row.setUtf8(kActualLength, Inv.fveskCalcTimeStr(r.actual_length));
        row.setValue(kActualLength, r.actual_length);
        row.setUtf8(kAuxMark, Inv.fveskCalcTimeStr(r.aux_mark));
        row.setValue(kAuxMark, r.aux_mark);
        row.setUtf8(kStartDate, Inv.fveskCalcBegDateStr(r.begin_date));
        row.setValue(kStartDate, Inv.fveskCalcBegDate(r.begin_date));
        row.setUtf8(kStopDate, Inv.fveskCalcEndDateStr(r.end_date));
        row.setValue(kStopDate, Inv.fveskCalcEndDate(r.end_date));
        row.setUtf8(kFileLocation, folder + cart + ".daf");
        row.setUtf8(kCartNumber, cart);
        rows_->addRow(row);
    }
    rows_->endUpdate();
}

void TZy2::ScanCartFolder() {
    const QString folder = state_.AudioFolder;
    const std::string folderBytes = QFile::encodeName(folder).toStdString();
    rows_->beginUpdate();
    rows_->clear();
    // The folder is read entry by entry as the scan goes, like a find-first /
    // find-next loop; the entry's type spares a status call for most files.
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folderBytes.c_str()), &::closedir);
    int32_t bitRate = 0;  // an MPEG cart without a known rate as the first row shows 00:00:00
    while (dir && !state_.ClosingFlag) {
        const dirent* entry = ::readdir(dir.get());
        if (!entry) break;
        const std::string_view bytes(entry->d_name);
        if (bytes.size() < 8 || !names_equal_nocase(bytes.substr(bytes.size() - 4), ".daf")) continue;
        const QString name = QFile::decodeName(QByteArray(bytes.data(), qsizetype(bytes.size())));
        if (!isCartFileName(name)) continue;
        const std::string path = folderBytes + entry->d_name;
        // Only regular files: folders, FIFOs and devices named like carts are skipped.
        if (entry->d_type != DT_REG && (entry->d_type != DT_UNKNOWN && entry->d_type != DT_LNK)) continue;
        if (entry->d_type != DT_REG && !is_regular_file(path)) continue;
        QCoreApplication::processEvents();
        const QString shownPath = folder + name;
        CartHeader header;
        const bool ok = readHeaderAt(path, shownPath, header);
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
