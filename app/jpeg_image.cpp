/*
 * Decodes JPEG bytes from memory with libjpeg into an RGB888 QImage. libjpeg's fatal errors go to
 * on_error, which long-jumps back into decodeJpeg, where the decoder and the heap image are freed
 * and a null image is returned. Warnings are discarded. stripJpegData registers the resources and
 * reads the strip image from them.
 */
#include "app/jpeg_image.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include <QFile>

// Resources of a static library are registered by hand.
static void init_quelmo_resources() { Q_INIT_RESOURCE(quelmo); }

namespace quelmo {
namespace {

// base is the first member, so the jpeg_error_mgr pointer libjpeg holds can be cast back to the
// whole struct in on_error.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

// libjpeg expects error_exit not to return, so control jumps to the setjmp point in decodeJpeg.
[[noreturn]] void on_error(j_common_ptr info) {
    auto* err = reinterpret_cast<ErrorManager*>(info->err);
    std::longjmp(err->jump, 1);
}

void on_message(j_common_ptr) {}  // warnings of a damaged stream stay quiet

}  // namespace

QImage decodeJpeg(const QByteArray& data) {
    if (data.isEmpty()) return {};
    jpeg_decompress_struct info{};
    ErrorManager err{};
    info.err = jpeg_std_error(&err.base);
    err.base.error_exit = on_error;
    err.base.output_message = on_message;
    // Everything the jump may skip over lives outside this frame's locals
    // that change after setjmp.
    QImage* volatile image = new QImage();
    // setjmp returns nonzero only after on_error has jumped here.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        delete image;
        return {};
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.constData()),
                 static_cast<unsigned long>(data.size()));
    jpeg_read_header(&info, TRUE);
    // RGB output is requested; the component check below rejects any stream that does not decode
    // to three components.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // Empty images, sides over 16384 pixels and outputs other than three components all give a
    // null image.
    if (info.output_width == 0 || info.output_height == 0 || info.output_width > 16384 ||
        info.output_height > 16384 || info.output_components != 3) {
        jpeg_destroy_decompress(&info);
        delete image;
        return {};
    }
    *image = QImage(static_cast<int>(info.output_width), static_cast<int>(info.output_height),
                    QImage::Format_RGB888);
    while (info.output_scanline < info.output_height) {
        // Each scanline is decoded straight into the image row; RGB888 stores three bytes per
        // pixel, the same layout as JCS_RGB.
        JSAMPROW row = image->scanLine(static_cast<int>(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    // The result is copied out before the heap image is deleted.
    QImage out = *image;
    delete image;
    return out;
}

QByteArray stripJpegData() {
    init_quelmo_resources();
    QFile f(QStringLiteral(":/quelmo/strip.jpg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace quelmo
