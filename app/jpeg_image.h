// The main window's JPEG strip is decoded with libjpeg, from memory into an
// image. Bad or truncated data gives a null image, never a crash.
#pragma once

#include <QByteArray>
#include <QImage>

namespace quelmo {

QImage decodeJpeg(const QByteArray& data);

// The JPEG strip stored with the main window's layout.
QByteArray stripJpegData();

}  // namespace quelmo
