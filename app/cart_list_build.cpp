// The cart list's build; what it does and when it runs: app/cart_list_build.h.
#include "app/cart_list_build.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QSignalBlocker>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string_view>

#include "app/cart_list_fields.h"
#include "app/cart_rows.h"
#include "app/cp1252.h"
#include "app/message_service.h"
#include "app/path_bytes.h"
#include "app/player_state.h"
#include "app/report_model.h"
#include "app/report_view.h"
#include "platform/file_names.h"
#include "store/inventory.h"

namespace quelmo {

namespace {

// The build's event pump: by time, not per row, so clicks, timers, Refresh and
// Exit are served every few milliseconds while a pump per cart would cost
// more than reading the cart. The clock is read every few rows (a row takes
// microseconds). The first call pumps.
class BuildPump {
  public:
    static constexpr std::chrono::milliseconds kInterval{5};
    static constexpr unsigned kRowsPerLook = 8;

    void operator()() {
        if (rows_++ % kRowsPerLook != 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (now < next_) return;
        next_ = now + kInterval;
        // The build itself runs from a posted event: events posted before it
        // began are delivered here, not only those the event loop sees as new.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

  private:
    std::chrono::steady_clock::time_point next_{};
    unsigned rows_ = 0;
};

// A name that may be a cart ("????.daf"), judged on its bytes before it is decoded.
bool mayBeCartName(std::string_view bytes) {
    return bytes.size() >= 8 && names_equal_nocase(bytes.substr(bytes.size() - 4), ".daf");
}

bool isAscii(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Whether a folder entry is a cart, "????.daf" counted in characters. ASCII
// names, the usual ones, need no decoding.
bool isCartName(std::string_view name) {
    if (isAscii(name)) return name.size() == 8;
    return isCartFileName(QString::fromUtf8(name.data(), qsizetype(name.size())));
}

}  // namespace

CartListBuild::CartListBuild(PlayerState& state, ReportModel& rows, ReportView& view,
                             TtvHVNInventory& inventory, QWidget* messageParent)
    : state_(state), rows_(rows), view_(view), inventory_(inventory), messageParent_(messageParent) {}

void CartListBuild::execute() {
    // A build pumps events, so Refresh or new settings can arrive inside one.
    // A second build must not start there (it would replace the records the
    // first is reading): it runs when the first has ended.
    if (building_) {
        rebuildPending_ = true;
        return;
    }
    if (scheduled_) return;
    scheduled_ = true;
    QTimer::singleShot(0, this, &CartListBuild::Thread1Thread);
}

void CartListBuild::Thread1Thread() {
    scheduled_ = false;
    building_ = true;
    do {
        rebuildPending_ = false;
        // The event loop cannot carry an exception: it is shown, and a build
        // asked for meanwhile still runs.
        try {
            ThreadRun();
        } catch (const std::exception& e) {
            showMessage(messageParent_, QStringLiteral("Quelmo"), QString::fromLocal8Bit(e.what()),
                        MsgIcon::Error);
        }
    } while (rebuildPending_ && !state_.ClosingFlag);
    rebuildPending_ = false;
    building_ = false;
    keepChoice();
}

void CartListBuild::keepChoice() {
    // The new rows come without a highlight. The cart chosen before stays
    // chosen where the list shows it again, and is highlighted there. Anything
    // else (a cart of the folder used before, a cut of a multi-cut cart) is
    // no longer chosen, so that a press cannot play what no row shows; but
    // while a playback holds the output the choice stays with it (Play
    // restarts or resumes it) until that playback has ended.
    state_.CurrentCartUnlisted = false;
    if (state_.CurrentCartPath.isEmpty()) return;
    const std::string chosen = pathBytes(state_.CurrentCartPath);
    for (int row = 0; row < rows_.count(); ++row) {
        if (rows_.bytes(row, kFileLocation) != chosen) continue;
        // Highlighted, not clicked: the choice stands as it was made.
        const QSignalBlocker quiet(view_);
        view_.setCurrentRow(row);
        return;
    }
    if (playbackHolds_ && playbackHolds_()) {
        state_.CurrentCartUnlisted = true;
        return;
    }
    state_.CurrentCartPath.clear();
}

void CartListBuild::ThreadRun() {
    const QString invPath = state_.InvFilePath;
    const std::string invFile = invPath.isEmpty() ? std::string() : resolve_path(pathBytes(invPath));
    if (invFile.empty() || !is_regular_file(invFile) ||
        !inventory_.fGetVeskInventory(state_.InventoryRecords, invFile, igNormal) ||
        !state_.InventoryRecords) {
        ScanCartFolder();
        return;
    }

    view_.setActiveView(QStringLiteral("Main"));
    rows_.beginUpdate();
    rows_.clear();
    const std::string folder = pathBytes(state_.AudioFolder);
    // No other build runs before this one ends, so the array stays as it is.
    const TStLArray& records = *state_.InventoryRecords;
    rows_.reserve(records.size(), records.size() * 96);
    BuildPump pump;
    for (std::size_t i = 0; i < records.size(); ++i) {
        pump();
        const TVESKINV& r = records[i];
        ReportRow row(kCartFieldCount);
        const std::string cart = cp1252ToUtf8(r.cart_text());
        row.setUtf8(kDescription, cp1252ToUtf8(r.description_text()));
        row.setUtf8(kLogLength, cp1252ToUtf8(r.log_length_text()));
        row.setUtf8(kActualLength, inventory_.fveskCalcTimeStr(r.actual_length));
        row.setValue(kActualLength, r.actual_length);
        row.setUtf8(kAuxMark, inventory_.fveskCalcTimeStr(r.aux_mark));
        row.setValue(kAuxMark, r.aux_mark);
        row.setUtf8(kStartDate, inventory_.fveskCalcBegDateStr(r.begin_date));
        row.setValue(kStartDate, inventory_.fveskCalcBegDate(r.begin_date));
        row.setUtf8(kStopDate, inventory_.fveskCalcEndDateStr(r.end_date));
        row.setValue(kStopDate, inventory_.fveskCalcEndDate(r.end_date));
        row.setBytes(kFileLocation, folder + cart + ".daf");
        row.setUtf8(kCartNumber, cart);
        rows_.addRow(row);
    }
    rows_.endUpdate();
}

void CartListBuild::ScanCartFolder() {
    const QString folder = state_.AudioFolder;
    const std::string folderBytes = pathBytes(folder);
    rows_.beginUpdate();
    rows_.clear();
    // One read of the folder, in the order the host lists its carts (name order
    // without regard to case); each cart then opens relative to the folder.
    FolderListing listing(folderBytes);
    std::vector<FolderListing::Entry>& entries = listing.entries();
    std::erase_if(entries, [](const FolderListing::Entry& e) {
        // Folders, FIFOs and devices named like carts are no carts; links and
        // entries of unknown type are looked at below.
        const bool mayBeRegular = e.type == DT_REG || e.type == DT_LNK || e.type == DT_UNKNOWN;
        return !mayBeRegular || !mayBeCartName(e.name);
    });
    listing.sort_by_name_nocase();
    BuildPump pump;
    std::string path;
    ReportRow row(kCartFieldCount);
    rows_.reserve(entries.size(), entries.size() * (folderBytes.size() + 160));
    int32_t bitRate = 0;  // an MPEG cart without a known rate as the first row shows 00:00:00
    for (const FolderListing::Entry& e : entries) {
        if (state_.ClosingFlag) break;
        pump();
        if (!isCartName(e.name)) continue;
        if (e.type != DT_REG) {
            struct stat st;
            if (::fstatat(listing.fd(), e.name.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        }
        // The row keeps the name's bytes, which need not be UTF-8: the click opens by them.
        path.assign(folderBytes).append(e.name);
        const bool read = readHeader_
                              ? readHeader_(state_.SharedHeader, path)
                              : ReadCartFileHeaderAt(state_.SharedHeader, listing.fd(), e.name.c_str());
        if (!read)
            reportCartFault(messageParent_, unreadableFault(path),
                            QString::fromUtf8(path.data(), qsizetype(path.size())));
        fillFolderRow(row, read ? &state_.SharedHeader : nullptr, e.name, path, bitRate);
        rows_.addRow(row);
    }
    rows_.endUpdate();
    view_.setActiveView(QStringLiteral("Basic"));
}

}  // namespace quelmo
