// How the player reads a cart's header, and how it tells the operator of a
// cart it cannot play. The list build, the cart selection and the playback
// share it, so that each names the file alike.
//
// Thread contract: user-interface thread for reportCartFault (it shows
// message boxes); the reads and the faults on any thread, as the reader given.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "store/cart_header.h"

class QWidget;

namespace quelmo {

// Reads a header into its first argument from the file named by the second;
// false when it cannot be read. Tests put a failing reader in the store's place.
using HeaderReader = std::function<bool(CartHeader&, const std::string&)>;

// Reads with `reader`, or with the store's reader when it is empty.
bool readHeaderWith(const HeaderReader& reader, CartHeader& header, const std::string& file);

// Why a file cannot be played as a cart.
enum class CartFault {
    None,
    Missing,       // no such file
    Unreadable,    // it exists, but cannot be opened or read: no access, a folder, a FIFO
    NoCartHeader,  // read, but its kind word is neither a single nor a multi-cut cart's
    NoCuts,        // a multi-cut cart none of whose cut files exists
};

// Why `file`, whose header the store could not read, cannot be read.
CartFault unreadableFault(const std::string& file);

// Why the file cannot be played, read as a press reads it: None for a single
// cart. A multi-cut cart is never played itself (its cuts are), so one that
// reaches a press is one without cuts. `header` is filled when the file could
// be read.
CartFault playFault(CartHeader& header, const std::string& file);
// The same, with the header read by `reader` (the store's when it is empty).
CartFault playFault(const HeaderReader& reader, CartHeader& header, const std::string& file);

// The message of a fault; `shown` is the path as the operator sees it.
void reportCartFault(QWidget* parent, CartFault fault, const QString& shown);

}  // namespace quelmo
