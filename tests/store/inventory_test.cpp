/*
 * Tests the inventory component on files of fixed-size records. Covered: loading with begin,
 * progress and end events; saving, with its messages and progress; inserting, editing, deleting
 * and sorting records in memory; searching; and converting stamps and times to text and writing a
 * text dump. The handlers record every event in EventLog or SaveLog. ProcessMessages is the hook
 * called during slow reads and during saves. The tests use it to grow, cut or empty the file, or
 * to swap the array, in the middle of an operation.
 */
#include "store/inventory.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

using namespace fixtures;

// Everything the component tells its events, in order.
struct EventLog {
    std::vector<std::string> events;
    void attach(TtvHVNInventory& inv) {
        // Each begin event records the percent, whether it is a save or a load, and the file name,
        // all in one string.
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

// Cart numbers are 1000 + i, so the records sort by cart in index order. Lengths are i * 100, aux
// marks are i, every begin date is day 38785, and the end date is day 38785 + i.
std::vector<TVESKINV> numbered(int count) {
    std::vector<TVESKINV> r;
    for (int i = 0; i < count; ++i)
        r.push_back(make_inv_record(std::to_string(1000 + i), "Cart " + std::to_string(i), "0:30", i * 100, i,
                                    inv_stamp_of_day(38785), inv_stamp_of_day(38785 + i)));
    return r;
}

// records starts as a 3-record array. A failed load can then be seen to keep or replace it.
class Inventory : public ::testing::Test {
  protected:
    TempFolder dir;
    std::string file = dir.file("cminv01.dat");
    TtvHVNInventory inv;
    EventLog log;
    // InvArray owns its array. The loader may replace or release it through the reference it is
    // given.
    InvArray records = std::make_unique<TStLArray>(3);
    void SetUp() override { log.attach(inv); }
};

// The offsets sum to a 55-byte record: cart 9, description 25, log length 5, then four 4-byte
// ints. Bytes 39 and 42 show that actual_length is stored little-endian.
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
    // 54 bytes is one byte short of a record, so the file holds no whole record.
    write_file(file, std::vector<uint8_t>(54, 'x'));
    ::mkfifo(dir.file("fifo.dat").c_str(), 0644);
    std::filesystem::create_directory(dir.file("folder.dat"));
    // For a short file, a missing file, a fifo and a folder, the load fails before any event. The
    // caller's array pointer is not replaced.
    for (const std::string& path : std::vector<std::string>{file, dir.file("missing.dat"),
                                                            dir.file("fifo.dat"), dir.file("folder.dat")}) {
        TStLArray* before = records.get();
        EXPECT_FALSE(inv.fGetVeskInventory(records, path, igNormal)) << path;
        EXPECT_EQ(records.get(), before) << "the previous array is kept";
        EXPECT_TRUE(log.events.empty()) << path;
    }
}

// 55 bytes is exactly one record. 109 bytes is one record plus 54 bytes of an incomplete second.
// Either way only the whole record is loaded.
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

// Progress is reported per block of 50 records. For 120 records that gives 50 * 100 / 120 = 41,
// then 100 * 100 / 120 = 83, then 100. The begin event reports 0 and the end event reports 100.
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

// ProcessMessages runs only at igSlow. 51 records make two blocks, 50 and 1, so it runs 2 + 51 =
// 53 times.
TEST_F(Inventory, SlowReadingLetsMessagesRunAfterEveryBlockAndRecord) {
    write_inventory_file(file, numbered(51));
    int pumped = 0;
    inv.ProcessMessages = [&] { ++pumped; };
    ASSERT_TRUE(inv.fGetVeskInventory(records, file, igNormal));
    EXPECT_EQ(pumped, 0);
    ASSERT_TRUE(inv.fGetVeskInventory(records, file, igSlow));
    EXPECT_EQ(pumped, 2 + 51);
}

// The record count is fixed when reading starts, so appended records are not read. When the file
// is cut to 70 records and 10 bytes, the 70 whole records are kept, and the last of them is cart
// 1069.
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
        // The file is cut on the first pump only, so the rest of the read meets the shorter file.
        if (!cut) std::filesystem::resize_file(file, 70 * kInvRecordSize + 10);
        cut = true;
    };
    ASSERT_TRUE(inv.fGetVeskInventory(records, file, igSlow));
    ASSERT_EQ(records->size(), 70u);
    EXPECT_EQ(records->back().cart_text(), "1069");
}

// Fields filled to their full width have no NUL. They must still read whole, without running into
// the next field.
TEST_F(Inventory, TextsFillingTheirFieldsReadWhole) {
    write_inventory_file(file, {make_inv_record("123456789", std::string(25, 'D'), "12345", 1, 2, 3, 4)});
    ASSERT_TRUE(inv.fGetVeskInventory(records, file, igNormal));
    const TVESKINV& r = (*records)[0];
    EXPECT_EQ(r.cart_text(), "123456789");
    EXPECT_EQ(r.description_text(), std::string(25, 'D'));
    EXPECT_EQ(r.log_length_text(), "12345");
}

// A throwing handler makes the load fail. The end event still fires, reporting 100 and false. A
// throw from the begin handler leaves the caller's array null. A later throw leaves the 120-record
// array allocated at the start, with unread records still zero.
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
        // The end handler is set after arm. This keeps it from being overwritten, and it records
        // what the failing load reports.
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
    // A throw from the end handler alone also makes the load report failure.
    TtvHVNInventory end_throws;
    end_throws.OnLoadEnd = [](auto*, int, bool) { throw 1; };
    EXPECT_FALSE(end_throws.fGetVeskInventory(records, file, igNormal));
}

// The setters for sort order and version have no effect. A subclass reaches the protected FSortID
// to force another order. A successful load sets the order back to cart.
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

// The rows fit day = 25569 + (stamp - 28800) / 86400, divided toward zero in 64 bits. Stamp 0
// gives -0.33, which truncates to 0, so day 25569. For INT32_MIN the result is 25569 - 24855 =
// 714, which is 12/14/1901, as checked below.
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

// Hundredths are written as minutes, seconds and hundredths, with minutes not capped at 99. For
// example, INT32_MAX is 21474836.47 s, which is 357913 minutes and 56.47 seconds. A negative value
// signs each part. The decimal separator comes from DecimalSeparator.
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

// The member date texts follow DateFormat, which defaults to month/day/year with "/". The free
// functions take the format as an argument.
TEST(InventoryTexts, DateTextFollowsTheGivenOrderAndSeparator) {
    const int32_t stamp = inv_stamp_of_day(38785);  // 9 March 2006
    TtvHVNInventory inv;
    EXPECT_EQ(inv.fveskCalcBegDateStr(stamp), "03/09/2006");
    inv.DateFormat = ShortDateFormat{ShortDateFormat::Order::DMY, "."};
    EXPECT_EQ(inv.fveskCalcEndDateStr(stamp), "09.03.2006");
    EXPECT_EQ(tvVeskCalcEndDateStr(stamp, {ShortDateFormat::Order::YMD, "-"}), "2006-03-09");
    EXPECT_EQ(tvVeskCalcBegDateStr(28800), "01/01/1970");
}

// The begin handler runs after the size check but before the first read. Emptying the file there
// makes the load fail, and the end event reports false.
TEST_F(Inventory, AFileEmptiedBeforeItsFirstReadIsAFailedRead) {
    write_inventory_file(file, numbered(120));
    TtvHVNInventory emptying;
    // The host empties the file between our size check and our first read.
    emptying.OnLoadBegin = [&](auto*, int, bool, const std::string&) {
        std::filesystem::resize_file(file, 0);
    };
    bool end_ok = true;
    emptying.OnLoadEnd = [&](auto*, int, bool ok) { end_ok = ok; };
    EXPECT_FALSE(emptying.fGetVeskInventory(records, file, igNormal));
    EXPECT_FALSE(end_ok);
}

// ---------------------------------------------------------------- saving

std::vector<uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Sorted names of everything in the folder. The save tests use it to show no extra file is left
// behind.
std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Wraps a copy of the records in a new owned array.
InvArray array_of(const std::vector<TVESKINV>& records) {
    return std::make_unique<TStLArray>(records);
}

// Records unlike those of numbered(), for the old contents of a file.
std::vector<TVESKINV> old_records(int count) {
    // Records marked "OLD". The old contents of a file can then never match what numbered()
    // writes.
    std::vector<TVESKINV> r;
    for (int i = 0; i < count; ++i) r.push_back(make_inv_record("OLD" + std::to_string(i), "old", "9:99", 7));
    return r;
}

struct SaveLog {
    std::vector<std::string> events;
    void attach(TtvHVNInventory& inv) {
        inv.OnSaveBegin = [this](TtvHVNInventory*, int p, bool saving, const std::string& name) {
            events.push_back("begin " + std::to_string(p) + (saving ? " save " : " load ") + name);
        };
        // Each progress event is a bare number. ProgressSteps reads it back with stoi.
        inv.OnSaveProgress = [this](TtvHVNInventory*, int p) { events.push_back(std::to_string(p)); };
        inv.OnSaveEnd = [this](TtvHVNInventory*, int p, bool ok) {
            events.push_back("end " + std::to_string(p) + (ok ? " true" : " false"));
        };
    }
};

class InventorySave : public ::testing::Test {
  protected:
    TempFolder dir;
    std::string file = dir.file("cminv01.dat");
    TtvHVNInventory inv;
    SaveLog log;
    // msg starts as "not touched". A successful save that sets it to "" can then be seen.
    std::string msg = "not touched";
    void SetUp() override { log.attach(inv); }
    // The log is cleared first, so each save's events stand alone.
    bool save(const InvArray& records, const std::string& name, TGetSpeed speed = igNormal) {
        log.events.clear();
        return inv.fSaveVeskInventory(records, name, speed, msg);
    }
};

// Saving over no file, a longer file and a shorter file all give exactly the three records. A
// longer old file is therefore not left with a tail. Three records give a single progress event at
// 0. Only the target remains in the folder.
TEST_F(InventorySave, WritesExactlyTheRecordsAndReadsBackEqual) {
    const auto three = numbered(3);
    for (int old : {-1, 10, 1}) {  // -1: no file yet
        std::filesystem::remove(file);
        if (old >= 0) write_inventory_file(file, old_records(old));
        ASSERT_TRUE(save(array_of(three), file)) << old << ": " << msg;
        EXPECT_EQ(msg, "") << old;
        EXPECT_EQ(file_bytes(file), make_inventory_bytes(three)) << old;
        EXPECT_EQ(log.events, (std::vector<std::string>{"begin 0 save " + file, "0", "end 100 true"})) << old;
        InvArray back;
        ASSERT_TRUE(inv.fGetVeskInventory(back, file, igNormal)) << old;
        ASSERT_EQ(back->size(), 3u);
        EXPECT_EQ(std::memcmp(back->data(), three.data(), 3 * kInvRecordSize), 0) << old;
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"cminv01.dat"}) << old;
    }
}

// A read-only file, a fifo and a folder fail to open with the "denied" text. A path in a missing
// folder fails to create with its own text. No event fires, and the old file and the folder's
// entries stay as they were.
TEST_F(InventorySave, RefusedTargetsKeepTheirFileAndFireNoEvent) {
    write_inventory_file(file, old_records(4));
    ::chmod(file.c_str(), 0444);  // no write bit: read-only also for a privileged user
    make_fifo(dir.file("fifo.dat"));
    make_folder(dir.file("folder.dat"));
    const struct {
        std::string target, msg;
    } cases[] = {
        {file, "Unable to open " + file + ".Access to the file was denied."},
        {dir.file("fifo.dat"), "Unable to open " + dir.file("fifo.dat") + ".Access to the file was denied."},
        {dir.file("folder.dat"),
         "Unable to open " + dir.file("folder.dat") + ".Access to the file was denied."},
        {dir.file("missing/cminv01.dat"),
         "Unable to create the file: " + dir.file("missing/cminv01.dat") + "."},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(save(array_of(numbered(3)), c.target)) << c.target;
        EXPECT_EQ(msg, c.msg);
        EXPECT_TRUE(log.events.empty()) << c.target;
    }
    EXPECT_EQ(file_bytes(file), make_inventory_bytes(old_records(4)));
    EXPECT_EQ(folder_entries(dir.path()),
              (std::vector<std::string>{"cminv01.dat", "fifo.dat", "folder.dat"}));
}

// A null array and an empty array both fail with a message starting "Error: ". Neither fires an
// event, changes the old file or creates a new one.
TEST_F(InventorySave, NoRecordsWriteNothing) {
    write_inventory_file(file, old_records(2));
    InvArray none;
    EXPECT_FALSE(save(none, file));
    EXPECT_EQ(msg.rfind("Error: ", 0), 0u) << msg;
    EXPECT_FALSE(save(std::make_unique<TStLArray>(), file));
    EXPECT_EQ(msg.rfind("Error: ", 0), 0u) << msg;
    EXPECT_FALSE(save(none, dir.file("new.dat")));
    EXPECT_TRUE(log.events.empty());
    EXPECT_EQ(file_bytes(file), make_inventory_bytes(old_records(2)));
    EXPECT_FALSE(std::filesystem::exists(dir.file("new.dat")));
}

// The child's file size limit is 5 records. SIGXFSZ is ignored, so the failing write returns EFBIG
// instead of killing the child. The end event reports 5 * 100 / 12 = 41 and false. The old file is
// unchanged, and no other entry is left.
TEST_F(InventorySave, AFailedRecordWriteKeepsTheOldFile) {
    // The child may write only five records: the sixth (index 5) fails with EFBIG.
    write_inventory_file(file, old_records(20));
    const auto before = file_bytes(file);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{5 * kInvRecordSize, 5 * kInvRecordSize};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool ok = save(array_of(numbered(12)), file);
        // The child sends the result, the message and the last event, separated by "|", through
        // the pipe.
        const std::string report =
            (ok ? "true|" : "false|") + msg + "|" + (log.events.empty() ? std::string() : log.events.back());
        (void)!::write(pipe_fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string report;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    const std::string prefix = "false|Unable to write output inventory record 5Error: ";
    EXPECT_EQ(report.rfind(prefix, 0), 0u) << report;
    EXPECT_EQ(report.substr(report.rfind('|') + 1), "end " + std::to_string(5 * 100 / 12) + " false");
    EXPECT_EQ(file_bytes(file), before);
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"cminv01.dat"});
}

// A name differing only in case updates the existing "cminv01.dat" and makes no second entry.
// Through a symlink, the link stays a link and its target is rewritten. Both ways, the target
// keeps its 0640 permissions.
TEST_F(InventorySave, UpdatesTheExistingEntryThroughCaseAndLinks) {
    write_inventory_file(file, old_records(3));
    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(save(array_of(numbered(2)), dir.file("CMINV01.DAT"))) << msg;
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"cminv01.dat"});
    EXPECT_EQ(file_bytes(file), make_inventory_bytes(numbered(2)));
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));

    std::filesystem::create_symlink(file, dir.file("link.dat"));
    ASSERT_TRUE(save(array_of(numbered(5)), dir.file("link.dat"))) << msg;
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.dat")));
    EXPECT_EQ(file_bytes(file), make_inventory_bytes(numbered(5)));
    EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"cminv01.dat", "link.dat"}));
}

// Progress is reported every 10 records up to 500 records, every 50 up to 1000, and every 100
// above that. Each report gives i * 100 / count. For example, 501 records give 50 * 100 / 501 = 9.
// progress_of drops the first and last events, which are the begin and end events.
TEST_F(InventorySave, ProgressSteps) {
    const auto progress_of = [&](int count) {
        EXPECT_TRUE(save(array_of(numbered(count)), file)) << msg;
        std::vector<int> p;
        for (std::size_t i = 1; i + 1 < log.events.size(); ++i) p.push_back(std::stoi(log.events[i]));
        return p;
    };
    EXPECT_EQ(progress_of(120), (std::vector<int>{0, 8, 16, 25, 33, 41, 50, 58, 66, 75, 83, 91}));
    EXPECT_EQ(log.events.front(), "begin 0 save " + file);
    EXPECT_EQ(log.events.back(), "end 100 true");
    const struct { int count, step; } steps[] = {{500, 10}, {501, 50}, {1000, 50}, {1001, 100}};
    for (const auto& s : steps) {
        std::vector<int> expected;
        for (int i = 0; i < s.count; i += s.step)
            expected.push_back(static_cast<int>(int64_t{i} * 100 / s.count));
        EXPECT_EQ(progress_of(s.count), expected) << s.count;
    }
    EXPECT_EQ(progress_of(501), (std::vector<int>{0, 9, 19, 29, 39, 49, 59, 69, 79, 89, 99}));
}

// The save works from the records as they were when it started. Releasing the array on turn 3 and
// replacing it on turn 4 still leaves the 30 original records in the file. ProcessMessages runs
// once per record.
TEST_F(InventorySave, WritesTheRecordsAsTheyWereWhenItStarted) {
    // The message loop runs after every record and may replace or shrink the array.
    InvArray records = array_of(numbered(30));
    int turns = 0;
    inv.ProcessMessages = [&] {
        if (++turns == 3) records.reset();
        if (turns == 4) records = array_of(numbered(1));
    };
    ASSERT_TRUE(save(records, file, igSlow)) << msg;
    EXPECT_EQ(turns, 30);
    EXPECT_EQ(file_bytes(file), make_inventory_bytes(numbered(30)));
}

// A throw from begin, progress or the pump fails the save. The message is "Error: " followed by
// the exception's text; a non-exception gives "Unknown error." and bad_alloc gives "Out of
// memory.". The end event fires once, at the percent reached: 41 for the progress throw, the first
// report above 40. The old file and the folder stay unchanged.
TEST_F(InventorySave, ThrowingHandlersFailTheSaveAndLeaveNoTrace) {
    write_inventory_file(file, old_records(3));
    const auto before = file_bytes(file);
    const struct {
        const char* where;
        std::function<void(TtvHVNInventory&)> arm;
        const char* msg;
        int end_percent;
    } cases[] = {
        {"begin",
         [](TtvHVNInventory& i) { i.OnSaveBegin = [](auto*, int, bool, const std::string&) { throw 1; }; },
         "Error: Unknown error.", 0},
        {"progress",
         [](TtvHVNInventory& i) {
             i.OnSaveProgress = [](auto*, int p) {
                 if (p > 40) throw std::runtime_error("handler failed");
             };
         },
         "Error: handler failed", 41},
        {"pump", [](TtvHVNInventory& i) { i.ProcessMessages = [] { throw std::bad_alloc(); }; },
         "Error: Out of memory.", 0},
    };
    for (const auto& c : cases) {
        TtvHVNInventory failing;
        c.arm(failing);
        std::vector<std::string> ends;
        failing.OnSaveEnd = [&](auto*, int p, bool ok) {
            ends.push_back(std::to_string(p) + (ok ? " true" : " false"));
        };
        EXPECT_FALSE(failing.fSaveVeskInventory(array_of(numbered(120)), file, igSlow, msg)) << c.where;
        EXPECT_EQ(msg, c.msg) << c.where;
        EXPECT_EQ(ends, std::vector<std::string>{std::to_string(c.end_percent) + " false"}) << c.where;
        EXPECT_EQ(file_bytes(file), before) << c.where;
        EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"cminv01.dat"}) << c.where;
    }
    // An end handler that throws runs after the file is complete; the caller still hears of it.
    TtvHVNInventory end_throws;
    // A throw from the end handler comes after the file is written, yet the save still returns
    // false with "Error: late".
    end_throws.OnSaveEnd = [](auto*, int, bool) { throw std::runtime_error("late"); };
    EXPECT_FALSE(end_throws.fSaveVeskInventory(array_of(numbered(2)), file, igNormal, msg));
    EXPECT_EQ(msg, "Error: late");
}

// ---------------------------------------------------------------- editing

std::vector<std::string> carts_of(const InvArray& a) {
    std::vector<std::string> r;
    for (const TVESKINV& rec : *a) r.push_back(rec.cart_text());
    return r;
}

// Records with the given cart numbers and the description "desc" followed by the number.
InvArray carts(std::initializer_list<const char*> numbers) {
    auto a = std::make_unique<TStLArray>();
    for (const char* n : numbers) a->push_back(make_inv_record(n, std::string("desc ") + n));
    return a;
}

// Inserting keeps the array in its current order, which here is by cart. "0000" inserted at index
// 99 ends up first. The message quotes the index passed. An edit that changes the cart number
// re-sorts, so "0009" moves to the end.
TEST(InventoryEdit, InsertEditDeleteTexts) {
    TtvHVNInventory inv;
    std::string msg;
    InvArray a = carts({"0001", "0003", "0005"});
    ASSERT_TRUE(inv.fInsertInvItem(a, make_inv_record("0004"), 2, msg));
    EXPECT_EQ(msg, "Insertion at index 2 successful.");
    EXPECT_EQ(carts_of(a), (std::vector<std::string>{"0001", "0003", "0004", "0005"}));
    ASSERT_TRUE(inv.fInsertInvItem(a, make_inv_record("0000"), 99, msg));
    EXPECT_EQ(msg, "Insertion at index 99 successful.");  // the index passed, not the final place
    EXPECT_EQ(carts_of(a).front(), "0000");
    ASSERT_TRUE(inv.fEditInvItem(a, make_inv_record("0009"), 0, msg));
    EXPECT_EQ(msg, "Edit at index 0 successful.");
    EXPECT_EQ(carts_of(a), (std::vector<std::string>{"0001", "0003", "0004", "0005", "0009"}));
    ASSERT_TRUE(inv.fDeleteInvItem(a, 0, msg));
    EXPECT_EQ(msg, "Deletion at index 0 successful.");
    EXPECT_EQ(carts_of(a), (std::vector<std::string>{"0003", "0004", "0005", "0009"}));
}

// Sorting by description ignores case, and without relocation the sort returns -1. The sort is
// stable: a twin inserted at index 1, among equal records, stays between the two it was placed
// between.
TEST(InventoryEdit, InsertKeepsTheCurrentOrder) {
    TtvHVNInventory inv;
    std::string msg;
    auto a = std::make_unique<TStLArray>();
    for (const char* d : {"Zulu", "alpha", "Mike"}) a->push_back(make_inv_record(std::string("C") + d, d));
    ASSERT_EQ(inv.fveskCartSort(a, isDesc, false, 0), -1);
    ASSERT_TRUE(inv.fInsertInvItem(a, make_inv_record("C0", "golf"), 0, msg));
    std::vector<std::string> descriptions;
    for (const auto& r : *a) descriptions.push_back(r.description_text());
    EXPECT_EQ(descriptions, (std::vector<std::string>{"alpha", "golf", "Mike", "Zulu"}));

    // Among equal records the index decides: stable, so the inserted one stays where it was put.
    inv.fveskCartSort(a, isBegDate, false, 0);  // all dates equal: carts decide
    a = carts({"0001", "0001"});
    (*a)[1].aux_mark = 1;
    TVESKINV twin = make_inv_record("0001", "desc 0001");
    twin.aux_mark = 2;
    ASSERT_TRUE(inv.fInsertInvItem(a, twin, 1, msg));
    EXPECT_EQ((*a)[0].aux_mark, 0);
    EXPECT_EQ((*a)[1].aux_mark, 2);
    EXPECT_EQ((*a)[2].aux_mark, 1);
}

// An edit that changes only lengths, the aux mark or the log length keeps the order. Changing the
// end date, which a sort order uses, re-sorts by the current cart order. A byte after the cart's
// NUL also counts as a change.
TEST(InventoryEdit, EditResortsOnlyForSortKeys) {
    TtvHVNInventory inv;
    std::string msg;
    InvArray a = carts({"0003", "0001", "0002"});  // not sorted: a re-sort shows
    TVESKINV lengths = (*a)[0];
    lengths.actual_length = 999;
    lengths.aux_mark = 5;
    std::memcpy(lengths.log_length, "1:23", 4);
    ASSERT_TRUE(inv.fEditInvItem(a, lengths, 0, msg));
    EXPECT_EQ(carts_of(a), (std::vector<std::string>{"0003", "0001", "0002"}));
    EXPECT_EQ((*a)[0].actual_length, 999);

    TVESKINV dated = (*a)[0];
    dated.end_date = 86400 * 3;
    ASSERT_TRUE(inv.fEditInvItem(a, dated, 0, msg));
    EXPECT_EQ(carts_of(a), (std::vector<std::string>{"0001", "0002", "0003"}));

    // Bytes after the NUL of a field count too: the whole field is compared.
    a = carts({"0003", "0001"});
    TVESKINV hidden = (*a)[0];
    hidden.cart[8] = 'x';
    ASSERT_TRUE(inv.fEditInvItem(a, hidden, 0, msg));
    EXPECT_EQ(carts_of(a), (std::vector<std::string>{"0001", "0003"}));
}

// Out-of-range indexes fail edit and delete with an "Error: " message, and relocation returns -1.
// None of these changes the bytes or the order. Inserting at -1 is refused before the array grows.
// Deleting the only record is refused. Every operation on a null array fails, and the array stays
// null.
TEST(InventoryEdit, BadIndexesAndMissingArraysChangeNothing) {
    TtvHVNInventory inv;
    std::string msg;
    InvArray a = carts({"0003", "0001", "0002"});
    const auto before = make_inventory_bytes(*a);
    const auto unchanged = [&] { return make_inventory_bytes(*a) == before; };
    for (int index : {-1, 3, INT_MIN, INT_MAX}) {
        EXPECT_FALSE(inv.fEditInvItem(a, make_inv_record("9"), index, msg)) << index;
        EXPECT_EQ(msg.rfind("Error: ", 0), 0u) << msg;
        EXPECT_FALSE(inv.fDeleteInvItem(a, index, msg)) << index;
        EXPECT_EQ(msg.rfind("Error: ", 0), 0u) << msg;
        EXPECT_EQ(inv.fveskCartSort(a, isCart, true, index), -1) << index;
        EXPECT_TRUE(unchanged()) << index;
        EXPECT_EQ(inv.CurrentSortOrder(), isCart);
    }
    EXPECT_FALSE(inv.fInsertInvItem(a, make_inv_record("9"), -1, msg));  // before anything grows
    EXPECT_EQ(msg, "Error: List index out of bounds (-1)");
    EXPECT_TRUE(unchanged());

    InvArray one = carts({"0001"});
    EXPECT_FALSE(inv.fDeleteInvItem(one, 0, msg));
    EXPECT_EQ(carts_of(one), std::vector<std::string>{"0001"});

    InvArray none;
    EXPECT_FALSE(inv.fInsertInvItem(none, make_inv_record("1"), 0, msg));
    EXPECT_FALSE(inv.fEditInvItem(none, make_inv_record("1"), 0, msg));
    EXPECT_FALSE(inv.fDeleteInvItem(none, 0, msg));
    EXPECT_EQ(inv.fFindInvCart(none, "0001"), -1);
    EXPECT_EQ(inv.fFindInvCartS(none, "0001"), -1);
    EXPECT_EQ(inv.fveskCartSort(none, isDesc, false, 0), -1);
    EXPECT_EQ(inv.CurrentSortOrder(), isCart);
    EXPECT_FALSE(inv.ftvDumpInv(none, "/nonexistent/dump.txt"));
    EXPECT_EQ(none, nullptr);

    InvArray empty = std::make_unique<TStLArray>();
    EXPECT_EQ(inv.fFindInvCart(empty, "0001"), -1);
    EXPECT_EQ(inv.fveskCartSort(empty, isCart, true, 0), -1);
}

// Deleting keeps the remaining records in order. A new inventory holds a single record of all zero
// bytes.
TEST(InventoryEdit, DeleteKeepsTheOthersInOrderAndNewInventoryHasOneZeroRecord) {
    TtvHVNInventory inv;
    std::string msg;
    InvArray a = carts({"0003", "0001", "0002"});
    ASSERT_TRUE(inv.fDeleteInvItem(a, 0, msg));
    EXPECT_EQ(carts_of(a), (std::vector<std::string>{"0001", "0002"}));

    ASSERT_TRUE(inv.fCreateNewInventory(a));
    ASSERT_EQ(a->size(), 1u);
    EXPECT_EQ(make_inventory_bytes(*a), std::vector<uint8_t>(kInvRecordSize, 0));
}

// ---------------------------------------------------------------- ordering and searching

TEST(InventoryOrder, CompareTable) {
    // Builds a record whose begin and end stamps fall on the given days.
    const auto rec = [](const char* cart, const char* desc, int32_t beg_day, int32_t end_day) {
        return make_inv_record(cart, desc, "", 0, 0, inv_stamp_of_day(beg_day), inv_stamp_of_day(end_day));
    };
    // By cart, carts compare first, folded to upper case as unsigned bytes. So "_" (0x5F) sorts
    // after "Z" (0x5A), and 0xE9 sorts after "Z". A prefix comes first, and the description breaks
    // ties. By date, records compare by day, not by stamp; the other date breaks a tie, and then
    // the cart.
    const struct {
        const char* what;
        int (*compare)(const TVESKINV&, const TVESKINV&);
        TVESKINV a, b;
        int expected;  // sign
    } cases[] = {
        {"cart tie, description decides", fSortByCart, rec("0001", "b", 0, 0), rec("0001", "a", 0, 0), 1},
        {"cart and description tie", fSortByCart, rec("0001", "a", 1, 2), rec("0001", "A", 3, 4), 0},
        {"cart folds case", fSortByCart, rec("abc", "", 0, 0), rec("ABC", "", 0, 0), 0},
        {"upper folding puts _ after Z", fSortByCart, rec("AB_1", "", 0, 0), rec("ABZ1", "", 0, 0), 1},
        {"unsigned bytes: 0xE9 after Z", fSortByCart, rec("\xE9", "", 0, 0), rec("Z", "", 0, 0), 1},
        {"prefix first", fSortByCart, rec("000", "z", 0, 0), rec("0001", "a", 0, 0), -1},
        {"description tie, cart decides", fSortByDesc, rec("0002", "Same", 0, 0), rec("0001", "same", 0, 0),
         1},
        {"description first", fSortByDesc, rec("0002", "a", 0, 0), rec("0001", "b", 0, 0), -1},
        {"begin day first", fSortByBegDate, rec("0001", "", 5, 1), rec("0000", "", 4, 9), 1},
        {"begin tie, end decides", fSortByBegDate, rec("0000", "", 4, 9), rec("0001", "", 4, 8), 1},
        {"begin and end tie, cart decides", fSortByBegDate, rec("0001", "", 4, 9), rec("0000", "", 4, 9), 1},
        {"end day first", fSortByEndDate, rec("0000", "", 1, 9), rec("0001", "", 9, 8), 1},
        {"end tie, begin decides", fSortByEndDate, rec("0000", "", 5, 9), rec("0001", "", 4, 9), 1},
        {"end and begin tie, cart decides", fSortByEndDate, rec("0000", "", 4, 9), rec("0001", "", 4, 9), -1},
    };
    // Each pair is also compared reversed, to check the sign flips.
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (const auto& c : cases) {
        EXPECT_EQ(sign(c.compare(c.a, c.b)), c.expected) << c.what;
        EXPECT_EQ(sign(c.compare(c.b, c.a)), -c.expected) << c.what;
    }
    // Stamps of one day tie, so the end day decides; far-apart stamps do not overflow.
    TVESKINV morning = rec("0001", "", 38785, 38790), evening = rec("0000", "", 38785, 38789);
    // 86399 seconds after the morning stamp is still the same day, so the end day decides.
    evening.begin_date = morning.begin_date + 86399;
    EXPECT_GT(fSortByBegDate(morning, evening), 0);
    TVESKINV low = rec("0001", "", 0, 0), high = rec("0000", "", 0, 0);
    // INT32_MIN against INT32_MAX must not overflow, so the comparison cannot be a 32-bit
    // subtraction.
    low.begin_date = INT32_MIN;
    high.begin_date = INT32_MAX;
    EXPECT_LT(fSortByBegDate(low, high), 0);
    EXPECT_GT(fSortByBegDate(high, low), 0);
}

// The search ignores case and needs the key's length to match, so "000" and "00010" are not found.
// Only a number's first four characters are compared, so "1234" finds "12345678". On unsorted
// input the result is -1 or an index that holds the key.
TEST(InventoryOrder, FindInvCartTable) {
    TtvHVNInventory inv;
    const InvArray five = carts({"0001", "0002", "0003", "0100", "A001"});
    const struct {
        const char* key;
        int expected;
    } cases[] = {{"****", -1}, {"0001", 0},  {"a001", 4},  {"A001", 4}, {"0003", 2},   {"0002", 1},
                 {"0100", 3},  {"0000", -1}, {"Z999", -1}, {"000", -1}, {"00010", -1}, {"", -1}};
    for (const auto& c : cases) EXPECT_EQ(inv.fFindInvCart(five, c.key), c.expected) << c.key;

    // Only the first four characters of a number count; a longer key is never found.
    const InvArray longer = carts({"12345678", "5555"});
    EXPECT_EQ(inv.fFindInvCart(longer, "1234"), 0);
    EXPECT_EQ(inv.fFindInvCart(longer, "12345678"), -1);

    const InvArray one = carts({"0007"});
    EXPECT_EQ(inv.fFindInvCart(one, "0007"), 0);
    EXPECT_EQ(inv.fFindInvCart(one, "0006"), -1);
    const InvArray two = carts({"0001", "0009"});
    for (const char* k : {"0001", "0009"}) EXPECT_NE(inv.fFindInvCart(two, k), -1) << k;
    EXPECT_EQ(inv.fFindInvCart(two, "0005"), -1);

    // Unsorted arrays give some answer, always in range, and the search ends.
    InvArray shuffled = carts({"0005", "0009", "0001", "0007", "0003", "0008", "0002", "0006"});
    for (const char* k : {"0001", "0002", "0003", "0004", "0005", "0006", "0007", "0008", "0009"}) {
        const int i = inv.fFindInvCart(shuffled, k);
        EXPECT_GE(i, -1);
        if (i >= 0) {
            EXPECT_EQ((*shuffled)[static_cast<std::size_t>(i)].cart_text(), k);
        }
    }
}

// fFindInvCartS finds the first cart that contains the key, ignoring case. An empty key gives -1.
// Relocation searches for the old record's first four characters. "12345678" gives "1234", which
// is first found inside "01234", at index 1. An index of 99 still sets the order to description.
// Order value 7 leaves the order as it was.
TEST(InventoryOrder, FindInvCartSAndRelocate) {
    TtvHVNInventory inv;
    InvArray a = carts({"X0042", "Y0042", "ab12"});
    EXPECT_EQ(inv.fFindInvCartS(a, ""), -1);
    EXPECT_EQ(inv.fFindInvCartS(a, "0042"), 0);  // the first of several
    EXPECT_EQ(inv.fFindInvCartS(a, "AB1"), 2);
    EXPECT_EQ(inv.fFindInvCartS(a, "y00"), 1);
    EXPECT_EQ(inv.fFindInvCartS(a, "0043"), -1);

    // Relocation finds the first number containing the old key, which may be another cart.
    InvArray r = carts({"5555", "12345678", "0123", "01234"});
    EXPECT_EQ(inv.fveskCartSort(r, isCart, true, 1), 1);
    EXPECT_EQ(carts_of(r), (std::vector<std::string>{"0123", "01234", "12345678", "5555"}));
    EXPECT_EQ(inv.fveskCartSort(r, isDesc, false, 99), -1);
    EXPECT_EQ(inv.CurrentSortOrder(), isDesc);
    EXPECT_EQ(inv.fveskCartSort(r, static_cast<TInvSort>(7), false, 0), -1);
    EXPECT_EQ(inv.CurrentSortOrder(), isDesc);
}

// ---------------------------------------------------------------- dates, times and the dump

TEST(InventoryTexts, ConversionTable) {
    TtvHVNInventory inv;
    // The NC text gives minutes and seconds as digits, rounded half up. 6450 is 64.5 s, giving
    // "0105". 5960 is 59.6 s, which rounds to "0060" with no carry into the minutes.
    // fveskCalcTimeStTime truncates toward zero, so -150 gives -1.
    const struct {
        int32_t h;
        const char* text;
    } nc[] = {{6560, "0106"}, {5960, "0060"}, {6450, "0105"}, {0, "0000"}, {600000, "10000"}, {6449, "0104"}};
    for (const auto& c : nc) EXPECT_EQ(inv.fveskCalcTimeStrNC(c.h), c.text) << c.h;
    EXPECT_EQ(inv.fveskCalcTimeStTime(6599), 65);
    EXPECT_EQ(inv.fveskCalcTimeStTime(-150), -1);

    // The rows fit stamp = (trunc(day) - 25569) * 86400 + 28800, clamped to int32, with the time
    // of day ignored. 50423 gives 24854 * 86400 + 28800 = 2147414400. 713 falls below INT32_MIN
    // and clamps to it, as NaN does.
    const struct {
        double date;
        int32_t stamp;
    } dates[] = {{25569.75, 28800},         {50423, 2147414400},    {50424, INT32_MAX},
                 {1e300, INT32_MAX},        {713, INT32_MIN},       {-1e300, INT32_MIN},
                 {std::nan(""), INT32_MIN}, {-HUGE_VAL, INT32_MIN}, {25568.5, 28800 - 86400}};
    for (const auto& c : dates) EXPECT_EQ(inv.fSetVeskInvDate(c.date), c.stamp) << c.date;
    EXPECT_EQ(inv.fveskCalcBegDate(inv.fSetVeskInvDate(25569)), 25569);

    // 12:34:56.789 is 45296.789 s, truncated to 4529678 hundredths. The date part is ignored. NaN
    // and huge values give 0.
    const double time = (12 * 3600 + 34 * 60 + 56.789) / 86400.0;
    EXPECT_EQ(inv.FSetVeskInvTime(time), 4529678);
    EXPECT_EQ(inv.FSetVeskInvTime(38785 + time), 4529678);
    EXPECT_EQ(inv.FSetVeskInvTime(0.5), 4320000);
    EXPECT_EQ(inv.FSetVeskInvTime(std::nan("")), 0);
    EXPECT_EQ(inv.FSetVeskInvTime(1e300), 0);
}

// Both ends are included and the time of day is ignored. The DT form truncates the bounds toward
// zero, so -1.5 and -0.5 become -1 and 0, and -1.2 truncates to -1, inside them.
TEST(InventoryTexts, ValidDatesIncludeBothEndsAndIgnoreTheTime) {
    TtvHVNInventory inv;
    const int32_t beg = inv_stamp_of_day(38785), end = inv_stamp_of_day(38790);
    const struct {
        double date;
        bool valid;
    } cases[] = {{38784.99, false}, {38785, true},  {38785.5, true},
                 {38790.99, true},  {38791, false}, {std::nan(""), false}};
    for (const auto& c : cases) {
        EXPECT_EQ(inv.fveskValidDate(beg, end, c.date), c.valid) << c.date;
        EXPECT_EQ(inv.fveskValidDateDT(38785.7, 38790.2, c.date), c.valid) << c.date;
    }
    EXPECT_TRUE(inv.fveskValidDateDT(-1.5, -0.5, -1.2));  // integer parts toward zero: -1 and 0
    EXPECT_FALSE(inv.fveskValidDateDT(-0.5, 0.5, -1.2));
}

// The dump is a 74-character header, CRLF, 80 dashes, then one CRLF line per record. Each line
// holds the cart in 8 columns, the stamp, the day number and the date text for both dates. A
// 9-character cart runs into the next column. Stamp -1 gives day 25569, because the division
// truncates toward zero.
TEST(InventoryTexts, DumpHeaderAndLines) {
    TempFolder dir;
    const std::string path = dir.file("dump.txt");
    TtvHVNInventory inv;
    const InvArray a =
        array_of({make_inv_record("0042", "d", "", 0, 0, inv_stamp_of_day(38785), inv_stamp_of_day(38790)),
                  make_inv_record("123456789", "", "", 0, 0, -1, 0)});
    ASSERT_TRUE(inv.ftvDumpInv(a, path));
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string header = "Cart    BegValue    BegDate BegDate Str  EndValue    EndDate EndDate Str  ";
    ASSERT_EQ(header.size(), 74u);
    const std::string expected =
        header + "\r\n" + std::string(80, '-') + "\r\n" +
        "0042    1141891200  38785   03/09/2006   1142323200  38790   03/14/2006   \r\n" +
        "123456789-1          25569   01/01/1970   0           25569   01/01/1970   \r\n";
    EXPECT_EQ(text, expected);

    // A dump that cannot be made writes nothing.
    EXPECT_FALSE(inv.ftvDumpInv(a, dir.file("missing/dump.txt")));
    // The failed dump leaves only the earlier dump.txt in the folder.
    EXPECT_EQ(folder_entries(dir.path()), std::vector<std::string>{"dump.txt"});
}

}  // namespace
}  // namespace quelmo
