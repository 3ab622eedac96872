/*
 * Checks the cart list's text helpers and its folder rows. Times in milliseconds and header day
 * counts become display strings, Windows-1252 bytes become UTF-8, and cart file names and short
 * date pictures are recognised. folderRow turns one cart header into a row of columns. The header
 * helper builds headers from a CartSpec, and folderRow's rate argument carries a bit rate from one
 * row to the next.
 */
#include "app/cart_rows.h"

#include <gtest/gtest.h>

#include "app/cart_list_fields.h"
#include "app/cp1252.h"
#include "app/display_text.h"
#include "app/locale_date.h"
#include "store/cart_header.h"
#include "tests/app/qt_print.h"
#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

using fixtures::CartSpec;

// Negative times show as zero, and hours do not wrap at 24: 2147483647 ms is 2147483 s, or 596 h
// 31 min 23 s. Day 0 is 12/31/1900, so day 1 is the first of 1901.
TEST(DisplayText, TimesAndHeaderDates) {
    const struct {
        int32_t ms;
        const char* text;
    } times[] = {{0, "00:00:00"},
                 {-5, "00:00:00"},
                 {3723, "00:00:03"},
                 {3723456, "01:02:03"},
                 {2147483647, "596:31:23"}};
    for (const auto& t : times) EXPECT_EQ(hmsText(t.ms), t.text) << t.ms;

    const struct {
        uint16_t day;
        const char* text;
    } dates[] = {
        {1, "1/1/1901"}, {0, "12/31/1900"}, {37687, "3/7/2004"}, {38419, "3/9/2006"}, {65535, "6/4/2080"}};
    for (const auto& d : dates) EXPECT_EQ(headerDateText(d.day), d.text) << d.day;

    // cartText drops the folder and the extension, while fileNameOf keeps the extension.
    EXPECT_EQ(cartText("/carts/1234.daf"), "1234");
    EXPECT_EQ(fileNameOf("/carts/1234-03.daf"), "1234-03.daf");
}

// Every byte except zero must convert the same way through either function.
TEST(DisplayText, Cp1252GoesStraightToUtf8ByTheSameTable) {
    for (int b = 1; b < 256; ++b) {
        const std::string byte(1, char(b));
        EXPECT_EQ(cp1252ToUtf8(byte), fromCp1252(byte).toStdString()) << b;
    }
    EXPECT_EQ(cp1252ToUtf8("Caf\xe9 \x80 5"), "Caf\xc3\xa9 \xe2\x82\xac 5");
}

// The four counts characters, not bytes: a two-byte UTF-8 letter followed by 123 passes. The
// extension matches in any case, and a cut suffix such as -01 makes the name no cart name.
TEST(DisplayText, CartFileNamesAreFourCharactersAndDafInAnyCase) {
    const struct {
        const char* name;
        bool cart;
    } cases[] = {{"1234.daf", true},
                 {"1234.DAF", true},
                 {"ab_1.DaF", true},
                 {"12345.daf", false},
                 {"123.daf", false},
                 {"1234.dat", false},
                 {"1234daf", false},
                 {"1234-01.daf", false},
                 {"\xc3\xa9"
                  "123.daf",
                  true}};
    for (const auto& c : cases) EXPECT_EQ(isCartFileName(QString::fromUtf8(c.name)), c.cart) << c.name;
}

// An empty picture gives MDY with /, and a picture split only by spaces keeps / as its separator.
TEST(DisplayText, ShortDatePicturesGiveOrderAndSeparator) {
    using O = ShortDateFormat::Order;
    const struct {
        const char* picture;
        O order;
        const char* sep;
    } cases[] = {{"M/d/yy", O::MDY, "/"},   {"dd.MM.yyyy", O::DMY, "."}, {"yyyy-MM-dd", O::YMD, "-"},
                 {"d/M/yyyy", O::DMY, "/"}, {"", O::MDY, "/"},           {"dd MMM yyyy", O::DMY, "/"}};
    for (const auto& c : cases) {
        const ShortDateFormat f = shortDateFormatOf(c.picture);
        EXPECT_EQ(f.order, c.order) << c.picture;
        EXPECT_EQ(f.separator, c.sep) << c.picture;
    }
}

CartHeader header(int32_t blocks, int rateCode, uint8_t format, int mpegCode = 0) {
    CartSpec cart_spec;
    cart_spec.length_blocks = blocks;
    cart_spec.rate_code = rateCode;
    cart_spec.format = format;
    cart_spec.mpeg_rate_code = mpegCode;
    return fixtures::make_header(cart_spec);
}

// folderRow reads the bit rate from the header and writes it back through rate. An unknown MPEG
// code leaves rate as it came in: the first row gets 0 and length 00:00:00, while a later row
// reuses 128 and shows 16 s for 1000 blocks.
TEST(FolderRows, BitRatesAndLengthsOfTheThreeAudioTypes) {
    const struct {
        const char* what;
        CartHeader h;
        int32_t previous;
        int32_t rate;
        const char* length;
    } cases[] = {
        {"PCM stereo 44100", header(2560, 1, 0x80), 0, 1408, "00:00:03"},
        {"PCM mono 48000", header(1500, 0, 0x00), 0, 768, "00:00:04"},
        {"apt-X stereo 32000", header(1000, 2, 0xE6), 0, 256, "00:00:08"},
        {"apt-X mono 16000", header(1000, 3, 0x66), 0, 64, "00:00:32"},
        {"MPEG code 15", header(1000, 0, 0x68, 15), 0, 512, "00:00:04"},
        {"MPEG code 4", header(1000, 0, 0xE8, 4), 0, 32, "00:01:04"},
        {"MPEG unknown code, first row", header(1000, 0, 0x68, 3), 0, 0, "00:00:00"},
        {"MPEG unknown code after a row", header(1000, 0, 0x68, 0), 128, 128, "00:00:16"},
    };
    for (const auto& c : cases) {
        int32_t rate = c.previous;
        const ReportRow row = folderRow(&c.h, "1234.daf", "/c/1234.daf", rate);
        EXPECT_EQ(rate, c.rate) << c.what;
        EXPECT_EQ(row.text(kActualLength), c.length) << c.what;
    }
}

// Worked case: 2560 blocks at rate 1408 give 3723 ms, shown as 00:00:03. The start date's sort
// value is its header day plus 366.
TEST(FolderRows, ColumnsFromTheHeader) {
    CartSpec cart_spec;
    cart_spec.description = "Caf\xe9 Spot";
    cart_spec.agency = "Agency A";
    cart_spec.log_length = "0:30";
    cart_spec.length_blocks = 2560;
    cart_spec.rate_code = 1;
    cart_spec.format = 0x80;
    cart_spec.start_date = 37687;
    cart_spec.end_date = 1;
    cart_spec.aux_mark = 1280;
    const CartHeader single = fixtures::make_header(cart_spec);
    int32_t rate = 0;
    const ReportRow row = folderRow(&single, "1234.DAF", "/c/1234.DAF", rate);
    const char* expected[kCartFieldCount] = {"1234.DAF", "S",          "Caf\xc3\xa9 Spot", "Agency A",
                                             "0:30",     "00:00:01",   "00:00:01",         "3/7/2004",
                                             "1/1/1901", "/c/1234.DAF"};
    expected[kActualLength] = "00:00:03";
    for (int f = 0; f < kCartFieldCount; ++f) EXPECT_EQ(row.text(f), QString::fromUtf8(expected[f])) << f;
    EXPECT_EQ(row.value(kActualLength), 3723);
    EXPECT_EQ(row.value(kStartDate), 37687 + 366);

    // A multi-cut cart's bytes 132 on are its next cut and cut table, no aux
    // mark: its AuxMark stays empty and sorts as no value, while its other
    // columns come from the header as a single cart's do.
    cart_spec.multi_cut = true;
    cart_spec.next_cut = 1;
    cart_spec.cuts = {1, 2, 3};
    const CartHeader multi = fixtures::make_header(cart_spec);
    const ReportRow multiRow = folderRow(&multi, "1234.daf", "/c/1234.daf", rate);
    EXPECT_EQ(multiRow.text(kType), "M");
    EXPECT_EQ(multiRow.text(kAuxMark), "");
    EXPECT_EQ(multiRow.value(kAuxMark), ReportRow::kNoValue);
    EXPECT_EQ(multiRow.text(kActualLength), "00:00:03");
    EXPECT_EQ(multiRow.text(kDescription), QString::fromUtf8("Caf\xc3\xa9 Spot"));
    // A kind word that is neither single nor multi leaves the type empty, but the aux mark is
    // still read.
    cart_spec.multi_cut = false;
    cart_spec.kind_word = 0x12345678u;
    const CartHeader neither = fixtures::make_header(cart_spec);
    const ReportRow neitherRow = folderRow(&neither, "1234.daf", "/c/1234.daf", rate);
    EXPECT_EQ(neitherRow.text(kType), "");
    EXPECT_EQ(neitherRow.text(kAuxMark), "00:00:01");
}

// With no header, rate passes through unchanged and only the name and location columns, taken from
// the arguments, are filled.
TEST(FolderRows, AnUnreadableHeaderLeavesItsColumnsEmptyAndTheRateAsItWas) {
    int32_t rate = 384;
    const ReportRow row = folderRow(nullptr, "9999.daf", "/c/9999.daf", rate);
    EXPECT_EQ(rate, 384);
    EXPECT_EQ(row.text(kCartNumber), "9999.daf");
    EXPECT_EQ(row.text(kFileLocation), "/c/9999.daf");
    for (int f = kType; f <= kStopDate; ++f) EXPECT_TRUE(row.text(f).isEmpty()) << f;
}

}  // namespace
}  // namespace quelmo
