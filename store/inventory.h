// The host's inventory file (cminv??.dat): a headerless sequence of 55-byte
// TVESKINV records, and the inventory component TtvHVNInventory that reads it
// into an array of records and turns its numbers into display texts.
//
// The component reports every failure as a false result; it never lets an
// error (its own or one raised by an event handler) reach its caller.
//
// Thread contract: runs on its caller's thread (the player: the user-interface
// thread). With igSlow the ProcessMessages routine is called inside the read;
// re-entrance is the caller's concern. No state is shared between instances.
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

class TtvHVNInventory {
  public:
    TtvHVNInventory() = default;
    virtual ~TtvHVNInventory() = default;

    // Reads the whole file into a new array in Inv (the old one is freed first).
    bool fGetVeskInventory(InvArray& Inv, const std::string& FileName, TGetSpeed Speed);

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
