/*
 * Checks the demo store writer end to end by writing into a scratch folder and reading the files
 * back through the store's own readers. The first test compares each cart header with a table of
 * the intended version, coding, rate, channel mode and cut kind. The second test parses the
 * inventory, and the third checks that settings are created only where no settings file exists
 * yet.
 */
#include "tools/demo_store.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "store/cart_header.h"
#include "store/inventory.h"
#include "store/settings.h"
#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

// A file that cannot be opened yields an empty string, which the settings test uses to see that no
// lowercase file was created.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The table covers every file in the listing, including the two cut files of 4001, but not the
// inventory.
TEST(DemoStore, EveryCartReadsBackWithTheIntendedHeader) {
    fixtures::TempFolder dir;
    const auto listing = demo::write_demo_store(dir.path());
    ASSERT_FALSE(listing.empty());

    struct Expect {
        const char* file;
        int version;  // CartFileVersion
        CartAudioCode type;
        int rate_code;
        bool stereo;
        bool multi;
    } table[] = {
        {"1001.daf", 0, CartAudioCode::PCM, 0, true, false},
        {"1002.daf", 1, CartAudioCode::PCM, 1, false, false},
        {"1003.daf", 1, CartAudioCode::PCM, 2, true, false},
        {"1004.daf", 0, CartAudioCode::PCM, 3, false, false},
        {"2001.daf", 1, CartAudioCode::MPEG, 0, true, false},
        {"3001.daf", 1, CartAudioCode::AptX, 2, true, false},
        {"3002.daf", 2, CartAudioCode::AptX, 3, false, false},
        {"4001.daf", 1, CartAudioCode::PCM, 1, false, true},
        {"4001-01.daf", 1, CartAudioCode::PCM, 1, false, false},
        {"4001-03.daf", 1, CartAudioCode::PCM, 1, false, false},
    };
    for (const auto& e : table) {
        SCOPED_TRACE(e.file);
        const std::string path = dir.file(e.file);
        CartHeader h;
        ASSERT_TRUE(ReadCartFileHeader(h, path));
        // The expected numbers follow the writer's versions: 1.2 is 0, 1.3 is 1 and 1.4 is 2.
        EXPECT_EQ(CartFileVersion(path), e.version);
        EXPECT_EQ(CartAudioType(h), e.type);
        EXPECT_EQ(h.rate_code(), e.rate_code);
        // The high bit of the format byte marks stereo.
        EXPECT_EQ((h.format_byte() & 0x80) != 0, e.stereo);
        EXPECT_EQ(h.is_multi_cut(), e.multi);
        EXPECT_EQ(h.is_single(), !e.multi);
        EXPECT_GT(h.start_date(), 0);
        EXPECT_GT(h.end_date(), h.start_date());
        EXPECT_LE(h.owner(), 2);
        if (e.type == CartAudioCode::MPEG) {
            EXPECT_EQ(h.mpeg_rate_code(), 10);  // 192 kbit/s
        }
        if (!e.multi) {
            // The header's length covers the audio behind it.
            const auto size = static_cast<int64_t>(slurp(path).size());
            // The 1.4 header is 2048 bytes. For 1001 the audio is 4 s × 48000 × 2 channels × 2
            // bytes = 768000 bytes, which is 3000 blocks.
            const int64_t header = e.version == 2 ? 2048 : 256;
            EXPECT_EQ((size - header + 255) / 256, h.length_blocks());
        }
    }

    // One description fills its whole 26-byte field, without a NUL.
    int long_ones = 0;
    // Only the single-cut carts are counted here; the multi-cut cart and its cuts carry different
    // descriptions.
    for (const char* f :
         {"1001.daf", "1002.daf", "1003.daf", "1004.daf", "2001.daf", "3001.daf", "3002.daf"}) {
        CartHeader h;
        ASSERT_TRUE(ReadCartFileHeader(h, dir.file(f)));
        // A length of exactly 26 means the text reached the field's end with no terminator; only
        // 1004's description has 26 characters.
        if (h.description().size() == 26) ++long_ones;
    }
    EXPECT_EQ(long_ones, 1);
}

TEST(DemoStore, InventoryListsTheSameCarts) {
    fixtures::TempFolder dir;
    demo::write_demo_store(dir.path());
    TtvHVNInventory inv;
    InvArray records;
    ASSERT_TRUE(inv.fGetVeskInventory(records, dir.file("cminv01.dat"), igNormal));
    ASSERT_TRUE(records);
    // Eight records: the seven single carts in writing order, then 4001.
    ASSERT_EQ(records->size(), 8u);
    EXPECT_EQ(std::string((*records)[0].cart_text()), "1001");
    EXPECT_EQ(std::string((*records)[7].cart_text()), "4001");
}

TEST(DemoStore, SettingsAreWrittenOnlyWhenNoneExist) {
    fixtures::TempFolder exe;
    fixtures::TempFolder store;
    ASSERT_EQ(demo::write_demo_settings(exe.path(), store.path()), demo::SettingsOutcome::Written);
    const IniValues v = ReadSettings(exe.path(), "quelmo.ini");
    EXPECT_EQ(v.cart_folder, store.path());
    // The demo settings leave the inventory file empty.
    EXPECT_EQ(v.inv_file, "");

    // An existing file, in any letter case, is never touched.
    fixtures::TempFolder other;
    // The existing file uses a different letter case and different values, so any overwrite or
    // merge would show in the byte comparison below.
    const std::string mine = "[Params]\r\nVeskAudioDir=/srv/carts/\r\nInvFile=/srv/cminv02.dat\r\n";
    fixtures::write_file(other.file("Quelmo.INI"), std::string_view(mine));
    EXPECT_TRUE(demo::has_settings_file(other.path()));
    EXPECT_EQ(demo::write_demo_settings(other.path(), store.path()), demo::SettingsOutcome::LeftAlone);
    EXPECT_EQ(slurp(other.file("Quelmo.INI")), mine);
    EXPECT_EQ(slurp(other.file("quelmo.ini")), "");
}

}  // namespace
}  // namespace quelmo
