// How the player reads a cart's header, and how it tells the operator of a
// header it could not read. The list build, the cart selection and the
// playback share it, so that each names the file alike.
//
// Thread contract: user-interface thread only (it shows message boxes).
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

// The message box of a header that could not be read; `shown` is the path as
// the operator sees it.
void reportUnreadableHeader(QWidget* parent, const QString& shown);

}  // namespace quelmo
