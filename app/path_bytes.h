// Host paths carried in a QString without losing a byte.
//
// A Linux file name is bytes. Most are UTF-8, but a cart folder copied from
// another system may hold names that are not (a Windows-1252 "é" is the one
// byte 0xE9). Decoded as UTF-8 such a byte turns into U+FFFD, and the file can
// no longer be opened by the decoded name. pathFromBytes keeps every byte:
// valid UTF-8 decodes as usual, and each byte of an invalid sequence becomes
// one of the lone surrogates U+DC80 to U+DCFF, which pathBytes turns back into
// that byte. Such a QString is for opening files; what the user sees of it is
// pathDisplayText.
//
// Pure functions: any thread.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace quelmo {

QString pathFromBytes(std::string_view bytes);
// The bytes of a path made by pathFromBytes (other texts as UTF-8; a lone
// surrogate that stands for no byte as U+FFFD).
std::string pathBytes(const QString& path);
// The path as the list and the display show it: its bytes decoded as UTF-8,
// a sequence that is not UTF-8 shown as U+FFFD.
QString pathDisplayText(const QString& path);

}  // namespace quelmo
