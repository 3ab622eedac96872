/*
 * Tests the cart header reader against cart bytes built by the fixtures. Covered: the version
 * classified from the text at byte zero, the header view read from a file by path or relative to
 * an open folder, the typed field accessors and their code tables, block-to-millisecond
 * conversion, and cut file names. Most cases are gtest tables; the file-backed ones write into a
 * TempFolder. A second group checks that the fixtures place audio right after the header of each
 * version.
 */
#include "store/cart_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/file_names.h"
#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

using namespace fixtures;

// Puts the text at byte 0 of a 256-byte block and leaves the rest zero, so any text shorter than
// the block ends in a NUL.
std::vector<uint8_t> with_version_text(std::string_view text) {
    std::vector<uint8_t> b(256, 0);
    std::copy(text.begin(), text.end(), b.begin());
    return b;
}

// One row of the version table. In these rows 0 stands for 1.2, 1 for 1.3, 2 for 1.4, and 3 for
// text that matches no version.
struct VersionCase {
    const char* name;
    std::vector<uint8_t> start;
    int version;
};

class CartVersionTable : public ::testing::TestWithParam<VersionCase> {};

// Each row is checked twice: on the bytes in memory through cart_version_of, and on a written file
// through CartFileVersion. Both paths must give the same answer.
TEST_P(CartVersionTable, ClassifiesTheTextAtByteZero) {
    EXPECT_EQ(cart_version_of(GetParam().start), GetParam().version);
    TempFolder dir;
    write_file(dir.file("1234.daf"), GetParam().start);
    EXPECT_EQ(CartFileVersion(dir.file("1234.daf")), GetParam().version);
}

std::vector<uint8_t> no_nul_anywhere() {
    // The 1.2 text would match only if the reader ran past the 37-byte field.
    std::vector<uint8_t> b(256, 'x');
    return b;
}

std::vector<uint8_t> text_past_field() {
    // The 37-byte field holds 37 blanks; the version text follows outside it.
    std::vector<uint8_t> b(256, 0);
    // Blanks fill exactly bytes 0 to 36, so the version text starts at byte 37, the first byte
    // outside the field.
    std::fill(b.begin(), b.begin() + 37, ' ');
    const std::string_view t = kCartVersionText13;
    // No NUL sits between the blanks and the text, so a reader that ignored the field width would
    // find the 1.3 text.
    std::copy(t.begin(), t.end(), b.begin() + 37);
    return b;
}

// The rows show the rules. Leading blanks and control characters around the text are passed over,
// and a further digit after "1.4" still reads as 1.4. Case matters, and a cut-off or empty text is
// no version. The text must also lie inside the 37-byte field. The last lambda names each instance
// after its row.
INSTANTIATE_TEST_SUITE_P(
    Cases, CartVersionTable,
    ::testing::Values(VersionCase{"V12", with_version_text("Digital Audio Data File Version 1.2"), 0},
                      VersionCase{"V13", with_version_text("DAF File Version 1.3"), 1},
                      VersionCase{"V14", with_version_text("DAF File Version 1.4"), 2},
                      VersionCase{"LeadingBlanks", with_version_text("  DAF File Version 1.4"), 2},
                      VersionCase{"ControlCharsAround",
                                  with_version_text("\t\x01"
                                                    "DAF File Version 1.3\r\n"),
                                  1},
                      VersionCase{"FurtherDigit", with_version_text("DAF File Version 1.45"), 2},
                      VersionCase{"LowerCase", with_version_text("daf file version 1.3"), 3},
                      VersionCase{"Shorter", with_version_text("DAF File Version 1."), 3},
                      VersionCase{"Empty", with_version_text(""), 3},
                      VersionCase{"NoNulAnywhere", no_nul_anywhere(), 3},
                      VersionCase{"TextPastItsField", text_past_field(), 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing file and a folder both give kCartVersionNone and raise no error.
TEST(CartHeader, VersionOfMissingOrFolderIsNone) {
    TempFolder dir;
    EXPECT_EQ(CartFileVersion(dir.file("none.daf")), kCartVersionNone);
    EXPECT_EQ(CartFileVersion(dir.path()), kCartVersionNone);
}

// One row of the kind table. When cut_at is not zero the written file is cut to that many bytes,
// to test reads that run past the end.
struct KindCase {
    const char* name;
    CartSpec cart_spec;
    std::size_t cut_at;  // 0: whole file
    uint32_t kind;
};

class CartKindTable : public ::testing::TestWithParam<KindCase> {};

// Reads the header once by path and once relative to an open folder descriptor. Both views must
// hold the same bytes, and any byte past the file's end must read as zero.
TEST_P(CartKindTable, KindWordAsTheViewHoldsIt) {
    TempFolder dir;
    std::vector<uint8_t> bytes = make_cart_bytes(GetParam().cart_spec);
    // A cut_at of zero leaves the fixture's full size untouched.
    if (GetParam().cut_at) bytes.resize(GetParam().cut_at);
    write_file(dir.file("1234.daf"), bytes);
    CartHeader h;
    ASSERT_TRUE(ReadCartFileHeader(h, dir.file("1234.daf")));
    // kind_word is read from where the file's version keeps it. The 1.4 rows below depend on this.
    EXPECT_EQ(h.kind_word(), GetParam().kind);
    // Bytes 0-251 are the file's own.
    for (std::size_t i = 0; i < 252; ++i)
        ASSERT_EQ(h.bytes[i], i < bytes.size() ? bytes[i] : 0) << "byte " << i;
    // Opened relative to its folder, the same view.
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A fresh header, so the equality below proves the folder-relative read filled it by itself.
    CartHeader at;
    ASSERT_TRUE(ReadCartFileHeaderAt(at, folder.get(), "1234.daf"));
    EXPECT_EQ(at.bytes, h.bytes);
}

// Builds a cart spec with 600 audio bytes. For 1.4 carts the rows set bytes_252 to the opposite
// kind. That way the expected kind can only come from the word at byte 2044, never from byte 252.
CartSpec spec_of(CartVersion v, bool multi, uint32_t bytes_252 = 0) {
    CartSpec s;
    s.version = v;
    s.multi_cut = multi;
    s.bytes_252_in_v14 = bytes_252;
    s.description = "Morning jingle";
    s.audio.assign(600, 0x11);
    return s;
}

// A 1.4 file cut at 2044 has none of the kind word, so the kind reads 0. Cut at 2046 it has half
// the word, and the rest reads as zero. A 1.2 file cut at 200 ends before its kind field.
INSTANTIATE_TEST_SUITE_P(
    Cases, CartKindTable,
    ::testing::Values(
        KindCase{"V12Single", spec_of(CartVersion::V12, false), 0, kCartKindSingle},
        KindCase{"V13Multi", spec_of(CartVersion::V13, true), 0, kCartKindMultiCut},
        KindCase{"V14MultiAt2044", spec_of(CartVersion::V14, true, kCartKindSingle), 0, kCartKindMultiCut},
        KindCase{"V14SingleAt2044", spec_of(CartVersion::V14, false, kCartKindMultiCut), 0, kCartKindSingle},
        KindCase{"V14ShorterThan2048", spec_of(CartVersion::V14, true, kCartKindSingle), 2044, 0},
        // Two bytes of the word are there: they are read, the missing two are zero.
        KindCase{"V14EndsInTheKindWord", spec_of(CartVersion::V14, true, kCartKindSingle), 2046, 0xDADA},
        KindCase{"V12ShorterThan256", spec_of(CartVersion::V12, false), 200, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// rate_code 1 gives 44100, as in RateCodes, even with 0xE7 set in the other bits of that byte.
// mpeg_rate_code 15 gives 512, the table's last entry. Day 1 is 1901-01-01, so day 0 is
// 1900-12-31. A 26-character description has no NUL, yet the accessor stops at its field's end.
TEST(CartHeader, FieldsOfTheView) {
    CartSpec s;
    s.version = CartVersion::V13;
    s.description = std::string(26, 'D');  // fills the field: no NUL
    s.agency = "Agency \xE9";
    s.log_length = "00:30";
    s.length_blocks = 1234;
    s.rate_code = 1;
    s.rate_byte_other_bits = 0xE7;
    s.format = format_byte(CartAudioCode::MPEG, true);
    s.start_date = 1;
    s.end_date = 0xFFFF;
    s.owner = 15;
    s.aux_mark = 0x01020304;
    s.mpeg_rate_code = 15;
    const CartHeader h = make_header(s);
    EXPECT_EQ(h.description(), std::string(26, 'D'));  // the agency does not run on
    EXPECT_EQ(h.agency(), "Agency \xE9");
    EXPECT_EQ(h.log_length(), "00:30");
    EXPECT_EQ(h.length_blocks(), 1234);
    EXPECT_EQ(h.sample_rate(), 44100);
    EXPECT_EQ(h.channels(), 2);
    EXPECT_EQ(h.start_date(), 1);
    EXPECT_EQ(cart_day_to_date(h.start_date()), (CivilDate{1901, 1, 1}));
    EXPECT_EQ(cart_day_to_date(0), (CivilDate{1900, 12, 31}));
    EXPECT_EQ(h.end_date(), 0xFFFF);
    EXPECT_EQ(h.owner(), 15);
    EXPECT_EQ(h.aux_mark(), 0x01020304u);
    EXPECT_EQ(h.mpeg_bit_rate(), 512);
    EXPECT_EQ(CartAudioType(h), CartAudioCode::MPEG);
    EXPECT_TRUE(h.is_single());
}

// With 98 cut entries, -5 in the last entry shows up as the single byte 0xFB at offset 230. So cut
// numbers are stored as signed bytes.
TEST(CartHeader, MultiCutTable) {
    CartSpec s;
    s.multi_cut = true;
    s.next_cut = -2;
    s.cuts.assign(98, 0);
    s.cuts[0] = 1;
    s.cuts[97] = -5;
    const CartHeader h = make_header(s);
    EXPECT_TRUE(h.is_multi_cut());
    EXPECT_EQ(h.next_cut(), -2);
    EXPECT_EQ(h.cut_number(0), 1);
    EXPECT_EQ(h.cut_number(97), -5);
    EXPECT_EQ(h.u8(230), static_cast<uint8_t>(-5));
}

// 0xE7 is 11100111 in binary, with every bit set except bits 3 and 4. A correct result for each
// code therefore proves only those two bits are read. For example, code 2 gives the byte 0xF7 and
// must read as 32000.
TEST(CartHeader, RateCodes) {
    const int32_t expected[] = {48000, 44100, 32000, 16000};
    for (int code = 0; code < 4; ++code) {
        CartHeader h;
        h.set_u8(cart_field::kRate, static_cast<uint8_t>((code << 3) | 0xE7));  // other bits not read
        EXPECT_EQ(h.sample_rate(), expected[code]) << code;
    }
}

// The bit-rate code sits in the high nibble, with the low nibble forced to all ones. Codes 0 to 3
// map to 0 kbps.
TEST(CartHeader, MpegBitRateTable) {
    const int32_t expected[16] = {0, 0, 0, 0, 32, 64, 96, 112, 128, 160, 192, 224, 256, 320, 384, 512};
    for (int code = 0; code < 16; ++code) {
        CartHeader h;
        h.set_u8(cart_field::kMpegRate, static_cast<uint8_t>((code << 4) | 0x0F));
        EXPECT_EQ(h.mpeg_bit_rate(), expected[code]) << code;
    }
}

// The format byte decides the audio type. Any byte not listed as aptX or MPEG falls to PCM, 0x00
// and 0x80 included.
TEST(CartHeader, AudioTypeTable) {
    const struct {
        uint8_t format;
        CartAudioCode type;
    } cases[] = {{0x66, CartAudioCode::AptX}, {0x6E, CartAudioCode::AptX}, {0xE6, CartAudioCode::AptX},
                 {0x68, CartAudioCode::MPEG}, {0xE8, CartAudioCode::MPEG}, {0x69, CartAudioCode::MPEG},
                 {0x78, CartAudioCode::PCM},  {0x6A, CartAudioCode::PCM},  {0x48, CartAudioCode::PCM},
                 {0x08, CartAudioCode::PCM},  {0x00, CartAudioCode::PCM},  {0x80, CartAudioCode::PCM}};
    for (const auto& c : cases) {
        CartHeader h;
        h.set_u8(cart_field::kFormat, c.format);
        EXPECT_EQ(CartAudioType(h), c.type) << int(c.format);
    }
    // format_byte and cart_audio_type_of round-trip each type in mono and stereo.
    for (auto type : {CartAudioCode::PCM, CartAudioCode::MPEG, CartAudioCode::AptX})
        for (bool stereo : {false, true}) EXPECT_EQ(cart_audio_type_of(format_byte(type, stereo)), type);
}

// The rows fit ms = blocks * 2048 / kbps, truncated toward zero and clamped to int32. For example,
// 7 blocks at 3 kbps gives 14336 / 3 = 4778.67, so 4778. INT32_MIN at -1 kbps would be positive
// and too large, so it clamps to INT32_MAX. A rate of 0 gives 0.
TEST(CartHeader, BlocksToMsTable) {
    const struct {
        int32_t blocks, kbps, ms;
    } cases[] = {
        {1000, 128, 16000},
        {1000, 0, 0},
        {0, 128, 0},
        {7, 3, 4778},
        {1 << 20, 128, 16777216},   // a 256 MiB cart stays positive
        {1200000, 1411, 1741743},   // a 300 MB PCM cart
        {INT32_MAX, 1, INT32_MAX},  // held to the 32-bit range
        {INT32_MIN, 1, INT32_MIN},
        {INT32_MIN, -1, INT32_MAX},
        {-7, 3, -4778},  // truncated toward zero
    };
    for (const auto& c : cases) EXPECT_EQ(BlocksToMs(c.blocks, c.kbps), c.ms) << c.blocks << "/" << c.kbps;
}

// The last four characters of the cart path are replaced by "-", the number padded to at least two
// digits, and ".daf" in lower case. A name shorter than four characters is dropped whole, so "abc"
// gives "-01.daf".
TEST(CartHeader, CutFileNameTable) {
    const struct {
        const char* cart;
        int n;
        const char* cut;
    } cases[] = {
        {"/carts/1234.daf", 3, "/carts/1234-03.daf"},
        {"/carts/1234.daf", 0, "/carts/1234-00.daf"},
        {"/carts/1234.daf", 12, "/carts/1234-12.daf"},
        {"/carts/1234.daf", 100, "/carts/1234-100.daf"},
        {"/carts/1234.daf", -1, "/carts/1234--1.daf"},
        {"/carts/1234.DAF", 9, "/carts/1234-09.daf"},
        {"abc", 1, "-01.daf"},
        {"", 5, "-05.daf"},
    };
    for (const auto& c : cases) EXPECT_EQ(CutFileName(c.cart, c.n), c.cut) << c.cart << " " << c.n;
}

// A missing file, a folder, a fifo and the temp folder itself must all be refused. For the fifo,
// the reader must return rather than wait for a writer. Each read is tried by path, by AT_FDCWD
// with the full path, and relative to the folder descriptor. The 0xA5 fill must survive every
// attempt, and ReadFileStart must give only zeros.
TEST(CartHeader, UnopenablePathsLeaveTheHeaderUntouched) {
    TempFolder dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo.daf").c_str(), 0644), 0);
    std::filesystem::create_directory(dir.file("dir.daf"));
    for (const std::string& path : std::vector<std::string>{dir.file("missing.daf"), dir.file("dir.daf"),
                                                            dir.file("fifo.daf"), dir.path()}) {
        CartHeader h;
        h.bytes.fill(0xA5);
        EXPECT_FALSE(ReadCartFileHeader(h, path)) << path;
        for (auto b : h.bytes) ASSERT_EQ(b, 0xA5) << path;
        // name keeps whatever follows the folder's path in the full path. It is passed relative to
        // the open folder below.
        const std::string name = path.substr(dir.path().size());
        EXPECT_FALSE(ReadCartFileHeaderAt(h, AT_FDCWD, path.c_str())) << path;
        const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_FALSE(ReadCartFileHeaderAt(h, folder.get(), name.c_str())) << path;
        for (auto b : h.bytes) ASSERT_EQ(b, 0xA5) << path;
        EXPECT_EQ(ReadFileStart(path, 2048), std::vector<uint8_t>(2048, 0)) << path;
    }
}

// An empty file still counts as a successful read. It overwrites the 0xA5 fill with zeros,
// matching a default-built header. A 3-byte file is padded with zeros to the 256 bytes asked for.
TEST(CartHeader, ShortFilesReadAsZeroPastTheirEnd) {
    TempFolder dir;
    write_file(dir.file("empty.daf"), std::string_view());
    CartHeader h;
    h.bytes.fill(0xA5);
    ASSERT_TRUE(ReadCartFileHeader(h, dir.file("empty.daf")));
    EXPECT_EQ(h.bytes, CartHeader().bytes);

    write_file(dir.file("short.daf"), std::string_view("DAF"));
    const auto start = ReadFileStart(dir.file("short.daf"), 256);
    ASSERT_EQ(start.size(), 256u);
    EXPECT_EQ(start[0], 'D');
    EXPECT_EQ(start[3], 0);
}

}  // namespace
}  // namespace quelmo

namespace quelmo {
namespace {

// Audio starts at byte 256 for 1.2 and 1.3 and at byte 2048 for 1.4. Three audio bytes give a
// length of one block, so a partial block counts as a whole one.
TEST(CartFixtures, AudioFollowsTheHeaderOfEachVersion) {
    for (auto [version, start] :
         {std::pair{fixtures::CartVersion::V12, 256u}, std::pair{fixtures::CartVersion::V13, 256u},
          std::pair{fixtures::CartVersion::V14, 2048u}}) {
        fixtures::CartSpec s;
        s.version = version;
        s.audio = {1, 2, 3};
        const auto bytes = fixtures::make_cart_bytes(s);
        ASSERT_EQ(bytes.size(), start + 3);
        EXPECT_EQ(bytes[start], 1);
        EXPECT_EQ(make_header(s).length_blocks(), 1);
    }
}

}  // namespace
}  // namespace quelmo
