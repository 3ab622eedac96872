#include "app/jpeg_image.h"

#include <gtest/gtest.h>

namespace quelmo {
namespace {

TEST(JpegImage, TheStoredStripDecodesToItsSize) {
    const QByteArray data = stripJpegData();
    ASSERT_FALSE(data.isEmpty());
    const QImage img = decodeJpeg(data);
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.width(), 334);
    EXPECT_EQ(img.height(), 20);
    // A dark teal gradient: blue and green outweigh red everywhere.
    const QRgb px = img.pixel(300, 10);
    EXPECT_GT(qGreen(px), qRed(px));
}

TEST(JpegImage, DamagedDataGivesANullImageOrAPartialOneWithoutCrashing) {
    const QByteArray good = stripJpegData();
    EXPECT_TRUE(decodeJpeg({}).isNull());
    EXPECT_TRUE(decodeJpeg(QByteArray("not a picture at all")).isNull());
    EXPECT_TRUE(decodeJpeg(good.left(10)).isNull());
    // A stream cut in its scan data still decodes (libjpeg fills the rest).
    const QImage cut = decodeJpeg(good.left(good.size() / 2));
    EXPECT_EQ(cut.width(), 334);
    QByteArray flipped = good;
    for (qsizetype i = flipped.size() / 3; i < flipped.size(); i += 7) flipped[i] = static_cast<char>(~flipped[i]);
    (void)decodeJpeg(flipped);
}

}  // namespace
}  // namespace quelmo
