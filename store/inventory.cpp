#include "store/inventory.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "platform/file_names.h"

namespace quelmo {

std::string TVESKINV::field_text(const char* field, std::size_t width) {
    return std::string(field, static_cast<std::size_t>(std::find(field, field + width, '\0') - field));
}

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
    std::string digits = std::to_string(v < 0 ? -v : v);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return v < 0 ? "-" + digits : digits;
}
}  // namespace

std::string veskTimeText(int32_t hundredths, std::string_view decimal_separator) {
    // Minutes toward zero, then the rest as seconds with two decimals: the rest
    // is a whole count of hundredths, so it is formatted exactly.
    const int64_t h = hundredths;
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
    UniqueFd fd = open_regular_file(FileName);
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || st.st_size < static_cast<off_t>(kInvRecordSize)) return false;
    // The host may append while we read: the array is sized now and reading stops there.
    const auto count = static_cast<std::size_t>(static_cast<unsigned long long>(st.st_size) / kInvRecordSize);
    Inv.reset();

    bool result = true;
    try {
        if (count > kInvMaxRecords) throw std::bad_alloc();
        if (OnLoadBegin) OnLoadBegin(this, 0, false, FileName);
        Inv = std::make_unique<TStLArray>(count);
        TStLArray& records = *Inv;
        unsigned char block[kInvBlockRecords * kInvRecordSize];
        std::size_t stored = 0;
        while (stored < count) {
            const std::size_t want = std::min(kInvBlockRecords, count - stored) * kInvRecordSize;
            const long long got = read_fully(fd.get(), block, want);
            if (got < 0) throw std::runtime_error("read failed");
            if (Speed == igSlow && ProcessMessages) ProcessMessages();
            const std::size_t whole = static_cast<std::size_t>(got) / kInvRecordSize;
            for (std::size_t i = 0; i < whole; ++i) {
                std::memcpy(&records[stored], block + i * kInvRecordSize, kInvRecordSize);
                ++stored;
                if (Speed == igSlow && ProcessMessages) ProcessMessages();
            }
            if (OnLoadProgress)
                OnLoadProgress(
                    this, static_cast<int>(static_cast<int64_t>(stored) * 100 / static_cast<int64_t>(count)));
            if (static_cast<std::size_t>(got) < want) {
                // The file was cut short while we read it: keep the records that exist.
                records.resize(stored);
                break;
            }
        }
    } catch (...) {
        result = false;
    }

    fd.reset();
    try {
        if (OnLoadEnd) OnLoadEnd(this, 100, result);
    } catch (...) {
        result = false;
    }
    FSortID = isCart;
    return result;
}

}  // namespace quelmo
