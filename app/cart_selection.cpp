// Choosing a cart in the list: a single cart is played as it is, a multi-cut
// cart by the cut its header names next, among the cut files that exist. Any
// other row is chosen too, so that a press tells why it cannot be played
// instead of playing the cart chosen before it.
#include <QAction>
#include <memory>

#include "app/cart_list_fields.h"
#include "app/cart_rows.h"
#include "app/cuts_window.h"
#include "app/main_window.h"
#include "app/path_bytes.h"
#include "app/playback_controls.h"
#include "app/store_reads.h"
#include "platform/file_names.h"

namespace quelmo {

namespace {

// What the store holds of a chosen row: read on a reader thread.
struct Chosen {
    std::string file;
    bool read = false;
    CartHeader header{};
    QStringList cuts;
};

}  // namespace

void TZy2::AudioFilesClick() {
    const int row = AudioFiles->currentRow();
    if (row < 0 || !playback_) return;   // an empty list, or one being rebuilt
    state_.CurrentCartUnlisted = false;  // what is chosen now is what the list shows
    // The row's path as the host names it, by its bytes (a name need not be
    // UTF-8); the file may differ in letter case (an inventory says 1234, the
    // folder holds 1234.DAF): what is read is what plays.
    const std::string row_file = rows_->bytes(row, kFileLocation);
    const unsigned choice = ++choices_;
    StoreReads& reads = playback_->player().storeReads();
    reads.when_free(StoreReads::Kind::Choice, [this, &reads, row_file, choice] {
        auto found = std::make_shared<Chosen>();
        found->file = row_file;
        reads.read(
            [found, reader = readHeader_] {
                found->file = resolve_path(found->file);
                found->read = readHeaderWith(reader, found->header, found->file);
                if (found->read && found->header.is_multi_cut())
                    found->cuts = existingCuts(found->header, pathFromBytes(found->file));
            },
            [this, found, row_file, choice](bool answered) {
                // A read the store has not answered is a file that cannot be
                // read; what the reader may still write is not looked at.
                if (answered)
                    chooseCart(pathFromBytes(found->file), found->read, found->header, found->cuts,
                               choice == choices_);
                else
                    chooseCart(pathFromBytes(row_file), false, {}, {}, choice == choices_);
            });
    });
}

void TZy2::chooseCart(const QString& path, bool read, const CartHeader& header, const QStringList& cuts,
                      bool latest) {
    ShowCuts1->setEnabled(false);
    PlayNextCut1->setEnabled(false);
    if (read && header.is_multi_cut()) {
        state_.CutList = cuts;
        ShowCuts1->setEnabled(true);
        PlayNextCut1->setEnabled(true);
        if (state_.CutList.isEmpty()) {
            // Told of the row still chosen only, not of one passed over.
            if (latest) reportCartFault(this, CartFault::NoCuts, path);
            // The cart itself is what a press then finds: it has nothing to play.
            state_.CurrentCartPath = path;
            return;
        }
        const int next = header.next_cut();
        state_.CurrentCartPath =
            next >= 0 && next < state_.CutList.size() ? state_.CutList[next] : state_.CutList.front();
    } else {
        // A single cart, or a file that cannot be played as one: the highlighted
        // row is what a press plays or tells of, never the cart chosen before.
        state_.CurrentCartPath = path;
    }
}

QStringList existingCuts(const CartHeader& header, const QString& cartPath) {
    const std::string cart = pathBytes(cartPath);
    const std::size_t slash = cart.rfind('/');
    const FolderNames folder(slash == std::string::npos ? std::string() : cart.substr(0, slash + 1));
    QStringList cuts;
    for (std::size_t slot = 0; slot < kCartCutSlots; ++slot) {
        const std::string cut = CutFileName(cart, header.cut_number(slot));
        const std::string name = cut.substr(slash == std::string::npos ? 0 : slash + 1);
        if (const std::optional<std::string> found = folder.find(name); found && is_regular_file(*found))
            cuts.push_back(pathFromBytes(*found));
    }
    return cuts;
}

void TZy2::ShowCuts1Click() {
    if (!Cuts) return;
    if (Cuts->exec() != QDialog::Rejected) PlayCart(state_.CurrentCartPath);
}

}  // namespace quelmo
