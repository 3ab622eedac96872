#include "app/cart_header_read.h"

#include "app/message_service.h"

namespace quelmo {

bool readHeaderWith(const HeaderReader& reader, CartHeader& header, const std::string& file) {
    return reader ? reader(header, file) : ReadCartFileHeader(header, file);
}

void reportUnreadableHeader(QWidget* parent, const QString& shown) {
    messages().show(parent, MessageRequest{QStringLiteral("Quelmo"),
                                           "An Attempt to open " + shown + " the file does not exist.",
                                           MsgIcon::None, MsgButtons::OkCancel});
}

}  // namespace quelmo
