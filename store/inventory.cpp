/*
 * Reads the host's fixed-size inventory records from a file into a vector in blocks, and keeps
 * that vector edited, sorted, searched, saved and dumped as text. The component's FSortID links
 * the operations: a read resets it to cart order, fveskCartSort sets it, and insert and edit sort
 * again by it with a stable sort. Saves and dumps go through FileReplacer, whose commit ends a
 * successful write. Stamps become day numbers through tvVeskCalcBegDate, which the date orders,
 * validity checks and dump share, and fSetVeskInvDate maps a day back to a stamp.
 */
#include "store/inventory.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>

#include "platform/ascii.h"
#include "platform/file_names.h"
#include "platform/replace_file.h"

namespace quelmo {

// Copies the field up to its first NUL, or all width bytes when there is none, so a full nine-byte
// cart field with no terminator still gives nine characters.
std::string TVESKINV::field_text(const char* field, std::size_t width) {
    return std::string(field, static_cast<std::size_t>(std::find(field, field + width, '\0') - field));
}

// Worked numbers: stamps 0 and 28800 both give day 25569, since -28800 / 86400 truncates to 0
// rather than -1; 115200 gives 25570. The end-date and text variants below all go through this one
// formula.
int32_t tvVeskCalcBegDate(int32_t stamp) {
    return static_cast<int32_t>((static_cast<int64_t>(stamp) - 28800) / 86400 + 25569);
}

int32_t tvVeskCalcEndDate(int32_t stamp) {
    return tvVeskCalcBegDate(stamp);
}

std::string tvVeskCalcBegDateStr(int32_t stamp, const ShortDateFormat& format) {
    return format_short_date(tvVeskCalcBegDate(stamp), format);
}

std::string tvVeskCalcEndDateStr(int32_t stamp, const ShortDateFormat& format) {
    return tvVeskCalcBegDateStr(stamp, format);
}

namespace {
// A value with at least `width` integer digits and a sign when negative.
std::string padded(int64_t v, std::size_t width) {
    // Example: v = -5 with width 2 gives "-05"; v = 123 keeps "123". The sign stays outside the
    // width.
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return v < 0 ? "-" + digits : digits;
}
}  // namespace

std::string veskTimeText(int32_t hundredths, std::string_view decimal_separator) {
    // Minutes toward zero, then the rest as seconds with two decimals: the rest
    // is a whole count of hundredths, so it is formatted exactly.
    const int64_t h = hundredths;
    // Example: 6150 gives minutes 1, rest 150 and "01:01.50"; -150 gives minutes 0, rest -150 and
    // "00:-01.50", with the sign after the colon. Both divisions truncate toward zero, so minutes
    // and rest share a sign.
    const int64_t minutes = h / 6000;
    const int64_t rest = h - minutes * 6000;
    std::string text = padded(minutes, 2) + ":";
    const int64_t magnitude = rest < 0 ? -rest : rest;
    if (rest < 0) text += "-";
    text += padded(magnitude / 100, 2);
    text += decimal_separator;
    text += padded(magnitude % 100, 2);
    return text;
}

bool TtvHVNInventory::fGetVeskInventory(InvArray& Inv, const std::string& FileName, TGetSpeed Speed) {
    // When the file cannot be opened or stat'ed, or holds less than one whole record, no event
    // fires and the caller's array is not touched.
    UniqueFd fd = open_regular_file(FileName);
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(kInvRecordSize)) return false;
    // The host may append while we read: the array is sized now and reading stops there.
    const auto count = static_cast<std::size_t>(static_cast<unsigned long long>(st.st_size) / kInvRecordSize);
    // Trailing bytes short of a whole record are ignored: a 120-byte file gives count 2. The old
    // array is freed before the new one is allocated, so the two are never held at once.
    Inv.reset();

    bool result = true;
    try {
        // Checked before any allocation; throwing bad_alloc sends an oversized file to the same
        // false result as a real allocation failure, and OnLoadEnd still fires below.
        if (count > kInvMaxRecords) throw std::bad_alloc();
        if (OnLoadBegin) OnLoadBegin(this, 0, false, FileName);
        Inv = std::make_unique<TStLArray>(count);
        TStLArray& records = *Inv;
        // The stack buffer holds kInvBlockRecords records (2750 bytes); each pass asks for at most
        // that many and copies only the whole records it got.
        unsigned char block[kInvBlockRecords * kInvRecordSize];
        std::size_t stored = 0;
        while (stored < count) {
            const std::size_t want = std::min(kInvBlockRecords, count - stored) * kInvRecordSize;
            // The byte count is compared with want below: a shorter count means the file ended
            // early, and a negative one ends the read as a failure through the catch.
            const long long got = read_fully(fd.get(), block, want);
            if (got < 0) throw std::runtime_error("read failed");
            if (Speed == igSlow && ProcessMessages) ProcessMessages();
            const std::size_t whole = static_cast<std::size_t>(got) / kInvRecordSize;
            for (std::size_t i = 0; i < whole; ++i) {
                std::memcpy(&records[stored], block + i * kInvRecordSize, kInvRecordSize);
                ++stored;
                if (Speed == igSlow && ProcessMessages) ProcessMessages();
            }
            // Percent is stored * 100 / count in 64 bits, e.g. 50 of 120 records gives 41.
            if (OnLoadProgress)
                OnLoadProgress(
                    this, static_cast<int>(static_cast<int64_t>(stored) * 100 / static_cast<int64_t>(count)));
            if (static_cast<std::size_t>(got) < want) {
                // The file was cut short while we read it: keep the records that exist.
                records.resize(stored);
                break;
            }
        }
        // A file emptied while we read it holds no inventory: the caller must
        // take its other road rather than show nothing.
        if (records.empty()) result = false;
    } catch (...) {
        result = false;
    }

    // The file is closed before OnLoadEnd, so the handler runs with the descriptor already
    // released.
    fd.reset();
    try {
        // OnLoadEnd always reports 100 and runs after success and failure alike; a throwing
        // handler turns the result into false.
        if (OnLoadEnd) OnLoadEnd(this, 100, result);
    } catch (...) {
        result = false;
    }
    // Every read that gets this far, failed or not, makes cart order the current order, which
    // insert and edit then sort by.
    FSortID = isCart;
    return result;
}

// ---------------------------------------------------------------- editing library

namespace {

const char kNoArray[] = "There is no inventory array.";
const char kNoRecords[] = "The inventory holds no records.";
const char kLastRecord[] = "An inventory keeps at least one record.";

std::string index_error(long long index) {
    return "List index out of bounds (" + std::to_string(index) + ")";
}

std::string full_error() {
    return "An inventory holds at most " + std::to_string(kInvMaxRecords) + " records.";
}

// The text of the exception in flight.
std::string exception_text() {
    // Must be called inside a catch block: the bare throw rethrows the active exception, and with
    // none active the program terminates.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return "Out of memory.";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error.";
    }
}

std::string system_text(int error) {
    return std::generic_category().message(error);
}

// Always false, so a caller can set the message and return in one statement.
bool fail(std::string& Msg, const std::string& text) {
    Msg = "Error: " + text;
    return false;
}

// The sign test comes before the cast, so a negative index is never turned into a large unsigned
// one.
bool in_array(const TStLArray& a, int index) {
    return index >= 0 && static_cast<std::size_t>(index) < a.size();
}

// Ordering by comparison rather than subtraction keeps the result within -1..1 for any two int64
// values.
int sign(int64_t a, int64_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// The first four characters of a record's cart number.
std::string cart_key(const TVESKINV& r) {
    // substr returns the whole text when it is shorter: a cart of "AB" gives the key "AB".
    return r.cart_text().substr(0, 4);
}

using Compare = int (*)(const TVESKINV&, const TVESKINV&);

Compare compare_of(TInvSort order) {
    switch (order) {
        case isCart:
            return fSortByCart;
        case isDesc:
            return fSortByDesc;
        case isBegDate:
            return fSortByBegDate;
        case isEndDate:
            return fSortByEndDate;
    }
    // Reached only for a value outside the four enumerators; insert and edit then skip sorting,
    // and fveskCartSort returns -1.
    return nullptr;
}

// Stable, so records that compare equal keep their order, and an insert's
// index decides its place among them.
void sort_records(TStLArray& a, Compare compare) {
    std::stable_sort(a.begin(), a.end(),
                     [compare](const TVESKINV& x, const TVESKINV& y) { return compare(x, y) < 0; });
}

// The product is taken in 64 bits before dividing: i = 3, count = 7 gives 42. Callers pass a count
// above zero.
int percent_of(std::size_t i, std::size_t count) {
    return static_cast<int>(static_cast<int64_t>(i) * 100 / static_cast<int64_t>(count));
}

std::string padded_right(std::string text, std::size_t width) {
    // Never truncates: a text longer than width is kept whole and pushes the later columns of its
    // line to the right.
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

}  // namespace

int fSortByCart(const TVESKINV& El1, const TVESKINV& El2) {
    if (const int c = CompareText(El1.cart_text(), El2.cart_text())) return c;
    return CompareText(El1.description_text(), El2.description_text());
}

int fSortByDesc(const TVESKINV& El1, const TVESKINV& El2) {
    if (const int c = CompareText(El1.description_text(), El2.description_text())) return c;
    return CompareText(El1.cart_text(), El2.cart_text());
}

int fSortByBegDate(const TVESKINV& El1, const TVESKINV& El2) {
    // Stamps are compared as day numbers, so 28800 and 100000 (both day 25569) tie here and fall
    // through to the end day, then the cart number.
    if (const int c = sign(tvVeskCalcBegDate(El1.begin_date), tvVeskCalcBegDate(El2.begin_date))) return c;
    if (const int c = sign(tvVeskCalcEndDate(El1.end_date), tvVeskCalcEndDate(El2.end_date))) return c;
    return CompareText(El1.cart_text(), El2.cart_text());
}

int fSortByEndDate(const TVESKINV& El1, const TVESKINV& El2) {
    // The mirror of fSortByBegDate: end day first, then begin day, then cart number.
    if (const int c = sign(tvVeskCalcEndDate(El1.end_date), tvVeskCalcEndDate(El2.end_date))) return c;
    if (const int c = sign(tvVeskCalcBegDate(El1.begin_date), tvVeskCalcBegDate(El2.begin_date))) return c;
    return CompareText(El1.cart_text(), El2.cart_text());
}

bool TtvHVNInventory::fSaveVeskInventory(const InvArray& Inv, const std::string& FileName, TGetSpeed Speed,
                                         std::string& Msg) {
    Msg.clear();
    // These early returns fire no event; Msg is "Error: " followed by the reason.
    if (!Inv || Inv->empty()) return fail(Msg, Inv ? kNoRecords : kNoArray);
    // A handler or the message loop may change the caller's array while we
    // write; the file gets the records as they were now.
    TStLArray records;
    try {
        records = *Inv;
    } catch (...) {
        return fail(Msg, exception_text());
    }
    const std::size_t count = records.size();
    // The progress interval grows with size: 300 records report every 10th, 800 every 50th, 5000
    // every 100th.
    const std::size_t step = count <= 500 ? 10 : (count <= 1000 ? 50 : 100);

    FileReplacer out;
    // A failure to open returns before OnSaveBegin, so the begin and end events fire only once a
    // file is open.
    switch (out.open(resolve_path(FileName))) {
        case FileReplacer::Opened::Ok:
            break;
        case FileReplacer::Opened::Refused:
            Msg = "Unable to open " + FileName + "." + "Access to the file was denied.";
            return false;
        case FileReplacer::Opened::NotCreated:
            Msg = "Unable to create the file: " + FileName + ".";
            return false;
    }

    bool result = true;
    int percent = 0;
    try {
        if (OnSaveBegin) OnSaveBegin(this, 0, true, FileName);
        for (std::size_t i = 0; i < count; ++i) {
            // percent is taken before record i is written, so the first report is 0 and the loop
            // itself never reports 100; OnSaveEnd carries 100 instead.
            percent = percent_of(i, count);
            if (i % step == 0 && OnSaveProgress) OnSaveProgress(this, percent);
            if (!out.write(&records[i], kInvRecordSize)) {
                Msg = "Unable to write output inventory record " + std::to_string(i) +
                      "Error: " + system_text(out.error());
                // A failure on the final record still reports 100 to OnSaveEnd; an earlier failure
                // reports the percent reached before the failing record.
                if (i + 1 == count) percent = 100;
                result = false;
                break;
            }
            if (Speed == igSlow && ProcessMessages) ProcessMessages();
        }
        if (result) {
            percent = 100;
            // commit runs only when every record was written, and only its success leaves the
            // result true.
            if (!out.commit()) {
                Msg = "Unable to write inventory end-of-file marker: " + system_text(out.error());
                result = false;
            }
        }
    } catch (...) {
        Msg = "Error: " + exception_text();
        result = false;
    }
    // Runs on every path out of the write, after a commit as well as after a failure.
    out.abandon();

    try {
        // Gets the percent reached and the result, whatever happened above.
        if (OnSaveEnd) OnSaveEnd(this, percent, result);
    } catch (...) {
        // The file may be saved already; the caller still learns that its
        // handler failed, as with the read.
        if (result) Msg = "Error: " + exception_text();
        result = false;
    }
    return result;
}

bool TtvHVNInventory::fCreateNewInventory(InvArray& Inv) {
    // The old array is freed first; when the allocation fails, Inv is left empty.
    Inv.reset();
    try {
        // vector(1) value-initializes its element, so the new record's bytes are all zero.
        Inv = std::make_unique<TStLArray>(1);
    } catch (...) {
        Inv.reset();
        return false;
    }
    return true;
}

bool TtvHVNInventory::fInsertInvItem(InvArray& Inv, const TVESKINV& Rec, int Index, std::string& Msg) {
    Msg.clear();
    if (!Inv) return fail(Msg, kNoArray);
    if (Index < 0) return fail(Msg, index_error(Index));
    TStLArray& a = *Inv;
    // Checked before push_back, so a full array is left unchanged.
    if (a.size() >= kInvMaxRecords) return fail(Msg, full_error());
    try {
        a.push_back(Rec);
    } catch (...) {
        return fail(Msg, exception_text());
    }
    // Example: [A,B,C] with Index 1 becomes [A,B,C,D] after push_back, place is 1, and the rotate
    // gives [A,D,B,C]; Index 9 leaves D last.
    const std::size_t place = std::min(static_cast<std::size_t>(Index), a.size() - 1);
    std::rotate(a.begin() + static_cast<std::ptrdiff_t>(place), a.end() - 1, a.end());
    // Msg names the requested Index; the sort below may move the record elsewhere.
    Msg = "Insertion at index " + std::to_string(Index) + " successful.";
    if (const Compare compare = compare_of(FSortID)) sort_records(a, compare);
    return true;
}

bool TtvHVNInventory::fEditInvItem(InvArray& Inv, const TVESKINV& Rec, int Index, std::string& Msg) {
    Msg.clear();
    if (!Inv) return fail(Msg, kNoArray);
    TStLArray& a = *Inv;
    if (!in_array(a, Index)) return fail(Msg, index_error(Index));
    TVESKINV& slot = a[static_cast<std::size_t>(Index)];
    const TVESKINV old = slot;
    slot = Rec;
    Msg = "Edit at index " + std::to_string(Index) + " successful.";
    // Keys compare byte for byte over whole fields, bytes after a NUL included, and dates as raw
    // stamps; a change only in the lengths or the aux mark skips the sort.
    const bool same_keys = std::memcmp(old.cart, Rec.cart, sizeof Rec.cart) == 0 &&
                           std::memcmp(old.description, Rec.description, sizeof Rec.description) == 0 &&
                           old.begin_date == Rec.begin_date && old.end_date == Rec.end_date;
    if (!same_keys)
        if (const Compare compare = compare_of(FSortID)) sort_records(a, compare);
    return true;
}

bool TtvHVNInventory::fDeleteInvItem(InvArray& Inv, int Index, std::string& Msg) {
    Msg.clear();
    if (!Inv) return fail(Msg, kNoArray);
    TStLArray& a = *Inv;
    if (!in_array(a, Index)) return fail(Msg, index_error(Index));
    // Tested after the index, so a bad index on a one-record array reports the index error.
    if (a.size() == 1) return fail(Msg, kLastRecord);
    // erase shifts the later records down by one, so a sorted array stays sorted without a new
    // sort.
    a.erase(a.begin() + Index);
    Msg = "Deletion at index " + std::to_string(Index) + " successful.";
    return true;
}

int TtvHVNInventory::fFindInvCart(const InvArray& Inv, const std::string& Cart) const {
    // The "****" test is exact and case-sensitive, made before the key is uppercased.
    if (Cart == "****" || !Inv || Inv->empty()) return -1;
    const TStLArray& a = *Inv;
    const std::string key = upper_ascii(Cart);
    const auto compare_at = [&](std::size_t i) { return compare_bytes(key, upper_ascii(cart_key(a[i]))); };

    const std::size_t last = a.size() - 1;
    // The ends are tested first: a key above the last or below the first returns -1 at once, and
    // from then on the key lies strictly between a[lo] and a[hi].
    int c = compare_at(last);
    if (c > 0) return -1;
    if (c == 0) return static_cast<int>(last);
    c = compare_at(0);
    if (c == 0) return 0;
    if (c < 0) return -1;
    // Each turn narrows [lo, hi] to a proper part of itself, so the search ends
    // also when the array is not sorted.
    std::size_t lo = 0, hi = last;
    for (;;) {
        // Example with five records: lo 0, hi 4, mid 2; a key below a[2] gives hi 2, then mid 1,
        // and so on until hi - lo is at most 1, when the one or two records left are scanned
        // directly.
        const std::size_t mid = lo + (hi - lo) / 2;
        if (mid == lo) {
            for (std::size_t i = lo; i <= hi; ++i)
                if (compare_at(i) == 0) return static_cast<int>(i);
            return -1;
        }
        c = compare_at(mid);
        if (c < 0)
            hi = mid;
        else
            lo = mid;
        // lo or hi has already moved to mid, but a match returns before that matters.
        if (c == 0) return static_cast<int>(mid);
    }
}

int TtvHVNInventory::fFindInvCartS(const InvArray& Inv, const std::string& Text) const {
    // An empty Text is contained in every cart number, so it is refused here rather than matching
    // record 0.
    if (Text.empty() || !Inv) return -1;
    const std::string key = upper_ascii(Text);
    const TStLArray& a = *Inv;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper_ascii(a[i].cart_text()).find(key) != std::string::npos) return static_cast<int>(i);
    return -1;
}

int TtvHVNInventory::fveskCartSort(InvArray& Inv, TInvSort Order, bool Relocate, int Index) {
    const Compare compare = compare_of(Order);
    // A null array or an unknown order returns before anything, FSortID included, changes.
    if (!Inv || !compare) return -1;
    std::string key;
    if (Relocate) {
        if (!in_array(*Inv, Index)) return -1;
        // The key is read before the sort because Index refers to the old order.
        key = cart_key((*Inv)[static_cast<std::size_t>(Index)]);
    }
    sort_records(*Inv, compare);
    // Set only after the sort, so insert and edit sort by the new order from now on. Without
    // Relocate the result is -1 even on success.
    FSortID = Order;
    // The first record containing the old key, which may be another cart.
    return Relocate ? fFindInvCartS(Inv, key) : -1;
}

bool TtvHVNInventory::fveskValidDate(int32_t BegStamp, int32_t EndStamp, TDateTime Date) const {
    const double day = date_days(Date);
    // Example: begin and end stamps of 28800 both give day 25569, so a date with day number 25569
    // is valid and one with 25570 is not.
    return tvVeskCalcBegDate(BegStamp) <= day && day <= tvVeskCalcEndDate(EndStamp);
}

bool TtvHVNInventory::fveskValidDateDT(TDateTime BegDate, TDateTime EndDate, TDateTime Date) const {
    const double day = date_days(Date);
    return date_days(BegDate) <= day && day <= date_days(EndDate);
}

std::string TtvHVNInventory::fveskCalcTimeStrNC(int32_t hundredths) const {
    // Whole minutes toward zero; the rest rounded to whole seconds, halves away
    // from zero, as the number formatter does (6450 is "0105").
    const int64_t h = hundredths;
    const int64_t minutes = h / 6000;
    const int64_t rest = h - minutes * 6000;
    // Example: 5999 hundredths gives minutes 0, rest 5999 and seconds 60, so the text is "0060".
    const int64_t seconds = rest >= 0 ? (rest + 50) / 100 : -((-rest + 50) / 100);
    return padded(minutes, 2) + padded(seconds, 2);
}

int32_t TtvHVNInventory::fSetVeskInvDate(TDateTime Date) const {
    // A NaN would pass through the clamp and make the cast below undefined, so it maps to the
    // lowest stamp first.
    if (std::isnan(Date)) return INT32_MIN;
    // Far beyond the 32-bit stamps either way, and small enough for the product.
    const double day = std::clamp(date_days(Date), -1e9, 1e9);
    // The cast truncates toward zero: day 25570.75 gives 25570 and stamp 115200, which
    // tvVeskCalcBegDate maps back to 25570.
    const int64_t stamp = (static_cast<int64_t>(day) - 25569) * 86400 + 28800;
    return static_cast<int32_t>(std::clamp<int64_t>(stamp, INT32_MIN, INT32_MAX));
}

int32_t TtvHVNInventory::FSetVeskInvTime(TDateTime Time) const {
    const TimeOfDay t = decode_time(Time);
    // Example: 01:02:03.456 gives 3723456 milliseconds and 372345 hundredths; the last millisecond
    // digit is dropped.
    return ((t.hours * 3600 + t.minutes * 60 + t.seconds) * 1000 + t.milliseconds) / 10;
}

bool TtvHVNInventory::ftvDumpInv(const InvArray& Inv, const std::string& FileName) const {
    if (!Inv) return false;
    FileReplacer out;
    if (out.open(resolve_path(FileName)) != FileReplacer::Opened::Ok) return false;
    // A header row and an 80-dash rule, each ending in CR LF; each header width matches the
    // padded_right width of its column in the rows below.
    std::string text = padded_right("Cart", 8) + padded_right("BegValue", 12) + padded_right("BegDate", 8) +
                       padded_right("BegDate Str", 13) + padded_right("EndValue", 12) +
                       padded_right("EndDate", 8) + padded_right("EndDate Str", 13) + "\r\n" +
                       std::string(80, '-') + "\r\n";
    // Text is written in chunks of at least 64 KiB, so the buffer stays bounded whatever the
    // record count.
    constexpr std::size_t kFlushAt = 64 * 1024;
    try {
        for (const TVESKINV& r : *Inv) {
            text += padded_right(r.cart_text(), 8);
            text += padded_right(std::to_string(r.begin_date.value()), 12);
            text += padded_right(std::to_string(fveskCalcBegDate(r.begin_date)), 8);
            text += padded_right(fveskCalcBegDateStr(r.begin_date), 13);
            text += padded_right(std::to_string(r.end_date.value()), 12);
            text += padded_right(std::to_string(fveskCalcEndDate(r.end_date)), 8);
            text += padded_right(fveskCalcEndDateStr(r.end_date), 13);
            text += "\r\n";
            if (text.size() >= kFlushAt) {
                // A failed write, like a throw, returns before commit.
                if (!out.write(text)) return false;
                text.clear();
            }
        }
    } catch (...) {
        return false;
    }
    // The rest, possibly only the header, is written and then committed; both must succeed for
    // true.
    return out.write(text) && out.commit();
}

}  // namespace quelmo
