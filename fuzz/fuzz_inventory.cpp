// Inventory reading over arbitrary file contents: the array holds exactly the
// whole records of the file, and every record's texts can be made.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_file.h"
#include "store/inventory.h"

using fuzz_file::put;
using fuzz_file::temp_path;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quelmo;
    put(data, size);
    TtvHVNInventory inv;
    int last_percent = -1;
    bool ended = false;
    inv.OnLoadProgress = [&](TtvHVNInventory*, int p) {
        if (p < last_percent || p > 100) std::abort();
        last_percent = p;
    };
    inv.OnLoadEnd = [&](TtvHVNInventory*, int p, bool) { ended = p == 100; };
    inv.DateFormat = ShortDateFormat{ShortDateFormat::Order::DMY, "."};
    InvArray records;
    const bool ok = inv.fGetVeskInventory(records, temp_path(), igNormal);
    const size_t count = size / kInvRecordSize;
    if (ok != (count > 0) || ended != ok) std::abort();
    if (!ok) return 0;
    if (!records || records->size() != count || last_percent != 100) std::abort();
    if (std::memcmp(records->data(), data, count * kInvRecordSize) != 0) std::abort();
    size_t sink = 0;
    for (const TVESKINV& r : *records) {
        sink += r.cart_text().size() + r.description_text().size() + r.log_length_text().size();
        sink += inv.fveskCalcTimeStr(r.actual_length).size() + inv.fveskCalcTimeStr(r.aux_mark).size();
        sink += inv.fveskCalcBegDateStr(r.begin_date).size() + inv.fveskCalcEndDateStr(r.end_date).size();
    }
    if (sink == 0) std::abort();  // every record has at least its time and date texts
    return 0;
}
