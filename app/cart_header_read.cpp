/*
 * Reads cart headers through an optional reader and classifies why a file cannot be played.
 * playFault reads the header, asks unreadableFault when the read fails, and otherwise judges by
 * the kind word. reportCartFault turns each fault into its message box.
 */
#include "app/cart_header_read.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/message_service.h"

namespace quelmo {

bool readHeaderWith(const HeaderReader& reader, CartHeader& header, const std::string& file) {
    // An empty function means the store's ReadCartFileHeader.
    return reader ? reader(header, file) : ReadCartFileHeader(header, file);
}

CartFault unreadableFault(const std::string& file) {
    struct stat st {};
    // A name that leads nowhere (a link to nothing, a folder on the way that
    // is gone) does not exist either.
    if (::stat(file.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return CartFault::Missing;
    // Every other case is Unreadable: a stat that succeeds (the file exists but the read failed)
    // or one that fails with another error, such as EACCES.
    return CartFault::Unreadable;
}

CartFault playFault(CartHeader& header, const std::string& file) {
    // An empty reader selects the store's reader.
    return playFault(HeaderReader{}, header, file);
}

CartFault playFault(const HeaderReader& reader, CartHeader& header, const std::string& file) {
    if (!readHeaderWith(reader, header, file)) return unreadableFault(file);
    // A file shorter than its header reads as zeros from where it ends, so
    // its kind word is neither.
    if (header.is_single()) return CartFault::None;
    // A multi-cut header reaching a press means no playable cut, so it gives NoCuts. Any other
    // kind word gives NoCartHeader.
    return header.is_multi_cut() ? CartFault::NoCuts : CartFault::NoCartHeader;
}

void reportCartFault(QWidget* parent, CartFault fault, const QString& shown) {
    // For shown "/carts/0001.daf", a missing file reads "An Attempt to open /carts/0001.daf the
    // file does not exist."
    const QString open = QStringLiteral("An Attempt to open ") + shown;
    switch (fault) {
        // No fault shows nothing.
        case CartFault::None:
            return;
        case CartFault::Missing:
            messages().show(parent,
                            {QStringLiteral("Quelmo"), open + QStringLiteral(" the file does not exist."),
                             MsgIcon::None, MsgButtons::OkCancel});
            return;
        case CartFault::Unreadable:
            messages().show(parent,
                            {QStringLiteral("Quelmo"), open + QStringLiteral(" the file cannot be read."),
                             MsgIcon::None, MsgButtons::OkCancel});
            return;
        case CartFault::NoCartHeader:
            messages().show(
                parent, {QStringLiteral("Quelmo"), open + QStringLiteral(" the file holds no cart header."),
                         MsgIcon::None, MsgButtons::OkCancel});
            return;
        case CartFault::NoCuts:
            // This fault has its own caption and uses showMessage, not the OK/Cancel box of the
            // others.
            showMessage(parent, QStringLiteral("Quelmo - Corrupt Multicut Cart"),
                        QStringLiteral("This cart appears to be corrupt, no cuts found."));
            return;
    }
}

}  // namespace quelmo
