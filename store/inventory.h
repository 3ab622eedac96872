// The host's inventory file (cminv??.dat): a headerless sequence of 55-byte
// TVESKINV records, and the inventory component TtvHVNInventory that reads it
// into an array of records, turns its numbers into display texts, and offers
// the editing library around it: saving, a new inventory, insert, edit and
// delete, finding a cart, sorting in four orders, validity dates and a text
// dump. The player uses only the reading and the texts; it never writes the
// host's inventory.
//
// The component reports every failure as a false result (or -1), with a
// message text where the operation has one; it never lets an error (its own
// or one raised by an event handler) reach its caller. Every operation checks
// the array, the index and the record bound before it changes anything, so a
// failed call leaves the array as it was.
//
// A save never writes into the host's file: it writes a new file beside it and
// renames it over the old one when every record is written (see
// platform/replace_file.h for what that keeps and what it cannot).
//
// The design-time palette registration of the old component family has no
// counterpart here.
//
// Thread contract: runs on its caller's thread (the player: the user-interface
// thread). With igSlow the ProcessMessages routine is called inside the read
// and the save; re-entrance is the caller's concern, except that a save writes
// the records as they were when it started, whatever a handler does to the
// array meanwhile. No state is shared between instances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "store/dates.h"

namespace quelmo {

// A signed 32-bit little-endian number as a file holds it, byte-aligned: records
// are read straight from the file, and a field can be bound to a reference
// (an unaligned int32_t of a packed record could not).
struct LeInt32 {
    unsigned char bytes[4];

    constexpr operator int32_t() const {
        return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                                    (static_cast<uint32_t>(bytes[2]) << 16) |
                                    (static_cast<uint32_t>(bytes[3]) << 24));
    }
    constexpr int32_t value() const { return *this; }
    constexpr LeInt32& operator=(int32_t v) {
        const auto u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * i));
        return *this;
    }
};

// One inventory record, 55 bytes, no padding. Texts are Windows-1252 bytes
// ending at their first NUL, or filling their field.
struct TVESKINV {
    char cart[9];
    char description[25];
    char log_length[5];     // as text
    LeInt32 actual_length;  // hundredths of a second
    LeInt32 aux_mark;       // hundredths of a second
    LeInt32 begin_date;     // seconds stamp
    LeInt32 end_date;       // seconds stamp

    std::string cart_text() const { return field_text(cart, sizeof cart); }
    std::string description_text() const { return field_text(description, sizeof description); }
    std::string log_length_text() const { return field_text(log_length, sizeof log_length); }

    static std::string field_text(const char* field, std::size_t width);
};
static_assert(sizeof(TVESKINV) == 55, "an inventory record is 55 bytes on disk");
static_assert(std::is_trivially_copyable_v<TVESKINV> && std::is_standard_layout_v<TVESKINV>);

inline constexpr std::size_t kInvRecordSize = sizeof(TVESKINV);
inline constexpr std::size_t kInvBlockRecords = 50;  // records read at once
// Files of more records than this are refused rather than sized into memory.
inline constexpr std::size_t kInvMaxRecords = 16u << 20;

// The record array. The caller's variable owns it and may hold none.
using TStLArray = std::vector<TVESKINV>;
using InvArray = std::unique_ptr<TStLArray>;

enum TInvSort : int { isCart = 0, isDesc = 1, isBegDate = 2, isEndDate = 3 };
enum TGetSpeed : int { igNormal = 0, igSlow = 1 };

class TtvHVNInventory;
using TProgressBeginEvent =
    std::function<void(TtvHVNInventory* Sender, int Percent, bool Saving, const std::string& InvFileName)>;
using TProgressEvent = std::function<void(TtvHVNInventory* Sender, int Percent)>;
using TProgressEndEvent = std::function<void(TtvHVNInventory* Sender, int Percent, bool Success)>;

// Seconds stamp to day number: (s - 28800) div 86400 + 25569, truncated toward
// zero; computed in 64 bits, so every 32-bit stamp has a day.
int32_t tvVeskCalcBegDate(int32_t stamp);
int32_t tvVeskCalcEndDate(int32_t stamp);
// The day of the stamp as a short date (two-digit day and month, four-digit year).
std::string tvVeskCalcBegDateStr(int32_t stamp, const ShortDateFormat& format = {});
std::string tvVeskCalcEndDateStr(int32_t stamp, const ShortDateFormat& format = {});
// Hundredths of a second as minutes ("00" picture), ":", seconds ("00.00" picture).
std::string veskTimeText(int32_t hundredths, std::string_view decimal_separator = ".");

// The compare routines of the four sort orders: negative, zero or positive as
// El1 sorts before, with or after El2. Texts compare with CompareText (a-z
// folded to upper case, then unsigned bytes); days by sign, never as a
// difference. Each is a strict weak ordering.
int fSortByCart(const TVESKINV& El1, const TVESKINV& El2);
int fSortByDesc(const TVESKINV& El1, const TVESKINV& El2);
int fSortByBegDate(const TVESKINV& El1, const TVESKINV& El2);
int fSortByEndDate(const TVESKINV& El1, const TVESKINV& El2);

class TtvHVNInventory {
  public:
    TtvHVNInventory() = default;
    virtual ~TtvHVNInventory() = default;

    // Reads the whole file into a new array in Inv (the old one is freed first).
    // A file that yields no record is a failed read.
    bool fGetVeskInventory(InvArray& Inv, const std::string& FileName, TGetSpeed Speed);

    // Writes every record of Inv to FileName (the existing entry that matches
    // without regard to case). Msg is empty on success. A missing or empty
    // array writes nothing and fires no event.
    bool fSaveVeskInventory(const InvArray& Inv, const std::string& FileName, TGetSpeed Speed,
                            std::string& Msg);
    // Inv := a new array of one zeroed record.
    bool fCreateNewInventory(InvArray& Inv);
    // Rec goes to Index (an Index at or past the end: last), then the array is
    // sorted by the current order; Index must not be negative.
    bool fInsertInvItem(InvArray& Inv, const TVESKINV& Rec, int Index, std::string& Msg);
    // Rec replaces record Index; the array is sorted again when a sort key changed.
    bool fEditInvItem(InvArray& Inv, const TVESKINV& Rec, int Index, std::string& Msg);
    // Removes record Index; the others keep their order. The only record stays.
    bool fDeleteInvItem(InvArray& Inv, int Index, std::string& Msg);
    // A search over an array sorted by cart number, on the first four
    // characters of the numbers; any of several equal ones may be found, and a
    // key of more than four characters never is. "****" finds nothing.
    int fFindInvCart(const InvArray& Inv, const std::string& Cart) const;
    // The first record whose cart number contains Text without regard to case.
    int fFindInvCartS(const InvArray& Inv, const std::string& Text) const;
    // Sorts Inv (stable) and makes Order the current order. With Relocate:
    // the first record, in the new order, whose number contains the first four
    // characters of the number record Index had; Index must lie in the array.
    int fveskCartSort(InvArray& Inv, TInvSort Order, bool Relocate, int Index);

    // Both ends included; the time of day is ignored.
    bool fveskValidDate(int32_t BegStamp, int32_t EndStamp, TDateTime Date) const;
    bool fveskValidDateDT(TDateTime BegDate, TDateTime EndDate, TDateTime Date) const;

    // Writes the records as a text table (lines end in CR LF).
    bool ftvDumpInv(const InvArray& Inv, const std::string& FileName) const;

    // Minutes ("00") followed directly by the seconds rounded to whole ones ("00").
    std::string fveskCalcTimeStrNC(int32_t hundredths) const;
    // Whole seconds, toward zero.
    int32_t fveskCalcTimeStTime(int32_t hundredths) const { return hundredths / 100; }
    // The seconds stamp of the date's day, limited to the 32-bit range (not a
    // number: the lowest stamp).
    int32_t fSetVeskInvDate(TDateTime Date) const;
    // The time of day in hundredths of a second.
    int32_t FSetVeskInvTime(TDateTime Time) const;

    std::string fveskCalcTimeStr(int32_t hundredths) const {
        return veskTimeText(hundredths, DecimalSeparator);
    }
    int32_t fveskCalcBegDate(int32_t stamp) const { return tvVeskCalcBegDate(stamp); }
    int32_t fveskCalcEndDate(int32_t stamp) const { return tvVeskCalcEndDate(stamp); }
    std::string fveskCalcBegDateStr(int32_t stamp) const { return tvVeskCalcBegDateStr(stamp, DateFormat); }
    std::string fveskCalcEndDateStr(int32_t stamp) const { return tvVeskCalcEndDateStr(stamp, DateFormat); }

    // Published properties; their writes have no effect.
    TInvSort CurrentSortOrder() const { return FSortID; }
    void SetCurrentSortOrder(TInvSort) {}
    std::string Version() const { return "1.06 03/09/2006"; }
    void SetVersion(const std::string&) {}

    TProgressBeginEvent OnLoadBegin;
    TProgressEndEvent OnLoadEnd;
    TProgressEvent OnLoadProgress;
    TProgressBeginEvent OnSaveBegin;
    TProgressEndEvent OnSaveEnd;
    TProgressEvent OnSaveProgress;

    // What the system's locale supplies: set once by the player.
    ShortDateFormat DateFormat;
    std::string DecimalSeparator = ".";
    // Lets the application process its pending messages (igSlow).
    std::function<void()> ProcessMessages;

  protected:
    TInvSort FSortID = isCart;
};

}  // namespace quelmo
