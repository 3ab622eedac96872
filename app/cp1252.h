// Cart and inventory texts are Windows-1252 bytes. Qt 6 has no such codec
// without ICU, so the player converts them with its own table.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace quelmo {

// Bytes to text; bytes 0x81, 0x8D, 0x8F, 0x90 and 0x9D (unassigned) map to the
// C1 control of the same value, as the platform's own conversion does.
QString fromCp1252(std::string_view bytes);

// Bytes to UTF-8 bytes, by the same table (for lists that keep UTF-8).
std::string cp1252ToUtf8(std::string_view bytes);
// The same, appended to `out` (a list build reuses its strings).
void appendCp1252AsUtf8(std::string& out, std::string_view bytes);

// Text to bytes; a character without a Windows-1252 byte becomes '?'.
std::string toCp1252(const QString& text);

}  // namespace quelmo
