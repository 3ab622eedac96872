#include "store/inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

using namespace fixtures;

// Everything the component tells its events, in order.
struct EventLog {
    std::vector<std::string> events;
    void attach(TtvHVNInventory& inv) {
        inv.OnLoadBegin = [this](TtvHVNInventory*, int p, bool saving, const std::string& name) {
            events.push_back("begin " + std::to_string(p) + (saving ? " save " : " load ") + name);
        };
        inv.OnLoadProgress = [this](TtvHVNInventory*, int p) {
            events.push_back("progress " + std::to_string(p));
        };
        inv.OnLoadEnd = [this](TtvHVNInventory*, int p, bool ok) {
            events.push_back("end " + std::to_string(p) + (ok ? " true" : " false"));
        };
    }
};

std::vector<TVESKINV> numbered(int count) {
    std::vector<TVESKINV> r;
    for (int i = 0; i < count; ++i)
        r.push_back(make_inv_record(std::to_string(1000 + i), "Cart " + std::to_string(i), "0:30", i * 100, i,
                                    inv_stamp_of_day(38785), inv_stamp_of_day(38785 + i)));
    return r;
}

class Inventory : public ::testing::Test {
  protected:
    TempFolder dir;
    std::string file = dir.file("cminv01.dat");
    TtvHVNInventory inv;
    EventLog log;
    InvArray records = std::make_unique<TStLArray>(3);
    void SetUp() override { log.attach(inv); }
};

TEST_F(Inventory, RecordLayoutIsTheFilesLayout) {
    EXPECT_EQ(offsetof(TVESKINV, cart), 0u);
    EXPECT_EQ(offsetof(TVESKINV, description), 9u);
    EXPECT_EQ(offsetof(TVESKINV, log_length), 34u);
    EXPECT_EQ(offsetof(TVESKINV, actual_length), 39u);
    EXPECT_EQ(offsetof(TVESKINV, aux_mark), 43u);
    EXPECT_EQ(offsetof(TVESKINV, begin_date), 47u);
    EXPECT_EQ(offsetof(TVESKINV, end_date), 51u);
    const auto bytes = make_inventory_bytes({make_inv_record("1", "", "", 0x04030201)});
    EXPECT_EQ(bytes[39], 0x01);
    EXPECT_EQ(bytes[42], 0x04);
}

TEST_F(Inventory, TooShortOrUnopenableFilesChangeNothing) {
    write_file(file, std::vector<uint8_t>(54, 'x'));
    ::mkfifo(dir.file("fifo.dat").c_str(), 0644);
    std::filesystem::create_directory(dir.file("folder.dat"));
    for (const std::string& path : std::vector<std::string>{file, dir.file("missing.dat"),
                                                            dir.file("fifo.dat"), dir.file("folder.dat")}) {
        TStLArray* before = records.get();
        EXPECT_FALSE(inv.fGetVeskInventory(records, path, igNormal)) << path;
        EXPECT_EQ(records.get(), before) << "the previous array is kept";
        EXPECT_TRUE(log.events.empty()) << path;
    }
}

TEST_F(Inventory, TrailingPartOfARecordIsNotRead) {
    for (std::size_t size : {55u, 109u}) {
        std::vector<uint8_t> bytes = make_inventory_bytes({make_inv_record("0042", "Desc", "1:00", 6000)});
        bytes.resize(size, 'z');
        write_file(file, bytes);
        ASSERT_TRUE(inv.fGetVeskInventory(records, file, igNormal)) << size;
        ASSERT_EQ(records->size(), 1u);
        EXPECT_EQ((*records)[0].cart_text(), "0042");
        EXPECT_EQ((*records)[0].actual_length, 6000);
    }
}

TEST_F(Inventory, ProgressOfOneHundredTwentyRecords) {
    write_inventory_file(file, numbered(120));
    ASSERT_TRUE(inv.fGetVeskInventory(records, file, igNormal));
    EXPECT_EQ(log.events, (std::vector<std::string>{"begin 0 load " + file, "progress 41", "progress 83",
                                                    "progress 100", "end 100 true"}));
    ASSERT_EQ(records->size(), 120u);
    for (int i = 0; i < 120; ++i) {
        const TVESKINV& r = (*records)[static_cast<std::size_t>(i)];
        ASSERT_EQ(r.cart_text(), std::to_string(1000 + i));
        ASSERT_EQ(r.description_text(), "Cart " + std::to_string(i));
        ASSERT_EQ(r.actual_length, i * 100);
        ASSERT_EQ(r.end_date, inv_stamp_of_day(38785 + i));
    }
}

TEST_F(Inventory, SlowReadingLetsMessagesRunAfterEveryBlockAndRecord) {
    write_inventory_file(file, numbered(51));
    int pumped = 0;
    inv.ProcessMessages = [&] { ++pumped; };
    ASSERT_TRUE(inv.fGetVeskInventory(records, file, igNormal));
    EXPECT_EQ(pumped, 0);
    ASSERT_TRUE(inv.fGetVeskInventory(records, file, igSlow));
    EXPECT_EQ(pumped, 2 + 51);
}

TEST_F(Inventory, FileChangingWhileReadStaysWithinTheArray) {
    // The host appends records while we read: reading stops at the count of the start.
    write_inventory_file(file, numbered(60));
    const auto more = make_inventory_bytes(numbered(500));
    bool appended = false;
    inv.ProcessMessages = [&] {
        if (appended) return;
        appended = true;
        std::FILE* f = std::fopen(file.c_str(), "ab");
        std::fwrite(more.data(), 1, more.size(), f);
        std::fclose(f);
    };
    ASSERT_TRUE(inv.fGetVeskInventory(records, file, igSlow));
    EXPECT_EQ(records->size(), 60u);

    // The file is cut short while we read: the records that exist are kept.
    write_inventory_file(file, numbered(120));
    bool cut = false;
    inv.ProcessMessages = [&] {
        if (!cut) std::filesystem::resize_file(file, 70 * kInvRecordSize + 10);
        cut = true;
    };
    ASSERT_TRUE(inv.fGetVeskInventory(records, file, igSlow));
    ASSERT_EQ(records->size(), 70u);
    EXPECT_EQ(records->back().cart_text(), "1069");
}

TEST_F(Inventory, TextsFillingTheirFieldsReadWhole) {
    write_inventory_file(file, {make_inv_record("123456789", std::string(25, 'D'), "12345", 1, 2, 3, 4)});
    ASSERT_TRUE(inv.fGetVeskInventory(records, file, igNormal));
    const TVESKINV& r = (*records)[0];
    EXPECT_EQ(r.cart_text(), "123456789");
    EXPECT_EQ(r.description_text(), std::string(25, 'D'));
    EXPECT_EQ(r.log_length_text(), "12345");
}

TEST_F(Inventory, ThrowingHandlersMakeTheReadFail) {
    write_inventory_file(file, numbered(120));
    struct {
        const char* where;
        std::function<void(TtvHVNInventory&)> arm;
        std::size_t array_size;  // SIZE_MAX: no array
    } const cases[] = {
        {"begin",
         [](TtvHVNInventory& i) { i.OnLoadBegin = [](auto*, int, bool, const std::string&) { throw 1; }; },
         SIZE_MAX},
        {"progress",
         [](TtvHVNInventory& i) { i.OnLoadProgress = [](auto*, int) { throw std::runtime_error("x"); }; },
         120},
        {"pump", [](TtvHVNInventory& i) { i.ProcessMessages = [] { throw std::bad_alloc(); }; }, 120},
    };
    for (const auto& c : cases) {
        TtvHVNInventory failing;
        bool end_ok = true;
        int end_percent = -1;
        c.arm(failing);
        failing.OnLoadEnd = [&](auto*, int p, bool ok) {
            end_percent = p;
            end_ok = ok;
        };
        InvArray arr = std::make_unique<TStLArray>(1);
        EXPECT_FALSE(failing.fGetVeskInventory(arr, file, igSlow)) << c.where;
        EXPECT_EQ(end_percent, 100) << c.where;
        EXPECT_FALSE(end_ok) << c.where;
        if (c.array_size == SIZE_MAX) {
            EXPECT_EQ(arr, nullptr) << c.where;
        } else {
            ASSERT_NE(arr, nullptr) << c.where;
            EXPECT_EQ(arr->size(), c.array_size) << c.where;
            // Records not stored yet are zero.
            EXPECT_EQ(arr->back().cart_text(), "") << c.where;
        }
    }
    TtvHVNInventory end_throws;
    end_throws.OnLoadEnd = [](auto*, int, bool) { throw 1; };
    EXPECT_FALSE(end_throws.fGetVeskInventory(records, file, igNormal));
}

TEST_F(Inventory, SortOrderAndVersionCannotBeWritten) {
    EXPECT_EQ(inv.CurrentSortOrder(), isCart);
    inv.SetCurrentSortOrder(isEndDate);
    EXPECT_EQ(inv.CurrentSortOrder(), isCart);
    inv.SetVersion("1.02");
    EXPECT_EQ(inv.Version(), "1.06 03/09/2006");

    struct Sorted : TtvHVNInventory {
        void force(TInvSort s) { FSortID = s; }
    } sorted;
    sorted.force(isDesc);
    write_inventory_file(file, numbered(2));
    ASSERT_TRUE(sorted.fGetVeskInventory(records, file, igNormal));
    EXPECT_EQ(sorted.CurrentSortOrder(), isCart);
}

TEST(InventoryTexts, StampToDayTable) {
    const struct {
        int32_t stamp, day;
    } cases[] = {
        {28800, 25569},
        {28800 + 86400 - 1, 25569},
        {28800 + 86400, 25570},
        {0, 25569},
        {-57600, 25568},
        {INT32_MIN, 25569 + (int64_t{INT32_MIN} - 28800) / 86400},
        {INT32_MAX, 25569 + (int64_t{INT32_MAX} - 28800) / 86400},
    };
    TtvHVNInventory inv;
    for (const auto& c : cases) {
        EXPECT_EQ(tvVeskCalcBegDate(c.stamp), c.day) << c.stamp;
        EXPECT_EQ(inv.fveskCalcEndDate(c.stamp), c.day) << c.stamp;
    }
    EXPECT_EQ(tvVeskCalcBegDateStr(INT32_MIN), "12/14/1901");  // no overflow
}

TEST(InventoryTexts, TimeTextTable) {
    const struct {
        int32_t hundredths;
        const char* text;
    } cases[] = {{0, "00:00.00"},  {6550, "01:05.50"}, {359999, "59:59.99"},  {600000, "100:00.00"},
                 {99, "00:00.99"}, {6000, "01:00.00"}, {-6550, "-01:-05.50"}, {INT32_MAX, "357913:56.47"}};
    TtvHVNInventory inv;
    for (const auto& c : cases) EXPECT_EQ(inv.fveskCalcTimeStr(c.hundredths), c.text) << c.hundredths;
    inv.DecimalSeparator = ",";
    EXPECT_EQ(inv.fveskCalcTimeStr(6550), "01:05,50");
}

TEST(InventoryTexts, DateTextFollowsTheGivenOrderAndSeparator) {
    const int32_t stamp = inv_stamp_of_day(38785);  // 9 March 2006
    TtvHVNInventory inv;
    EXPECT_EQ(inv.fveskCalcBegDateStr(stamp), "03/09/2006");
    inv.DateFormat = ShortDateFormat{ShortDateFormat::Order::DMY, "."};
    EXPECT_EQ(inv.fveskCalcEndDateStr(stamp), "09.03.2006");
    EXPECT_EQ(tvVeskCalcEndDateStr(stamp, {ShortDateFormat::Order::YMD, "-"}), "2006-03-09");
    EXPECT_EQ(tvVeskCalcBegDateStr(28800), "01/01/1970");
}

}  // namespace
}  // namespace quelmo
