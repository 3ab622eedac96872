// Inventory reading over arbitrary file contents: the array holds exactly the
// whole records of the file, and every record's texts can be made. Then the
// records are saved (the saved file holds exactly the input's whole records),
// sorted in every order (each sort is a permutation in its order, and the
// relocated index lies in the array), and searched (a cart-sorted array finds
// every record's key).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_file.h"
#include "platform/ascii.h"
#include "store/inventory.h"

using fuzz_file::put;
using fuzz_file::temp_path;

namespace {

// The save replaces a file by rename, which needs a real folder: one for the
// whole run, removed at exit (a crash leaves at most this folder and one file).
const std::string& saved_path() {
    static const std::string path = [] {
        for (const char* folder : {"/dev/shm", "/tmp"}) {
            std::string templ = std::string(folder) + "/quelmo-fuzz-save-XXXXXX";
            if (!::mkdtemp(templ.data())) continue;
            static std::string made;
            made = templ;
            std::atexit([] {
                ::unlink((made + "/saved.dat").c_str());
                ::rmdir(made.c_str());
            });
            return templ + "/saved.dat";
        }
        std::abort();
    }();
    return path;
}

std::vector<unsigned char> read_back(const std::string& path) {
    std::vector<unsigned char> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    unsigned char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    ::close(fd);
    return bytes;
}

// The records' bytes in a fixed order, to tell a permutation.
std::vector<std::string> sorted_bytes(const quelmo::TStLArray& records) {
    std::vector<std::string> r;
    for (const auto& rec : records) r.emplace_back(reinterpret_cast<const char*>(&rec), sizeof rec);
    std::sort(r.begin(), r.end());
    return r;
}

}  // namespace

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

    std::string msg;
    if (!inv.fSaveVeskInventory(records, saved_path(), igNormal, msg) || !msg.empty()) std::abort();
    const std::vector<unsigned char> saved = read_back(saved_path());
    if (saved.size() != count * kInvRecordSize || std::memcmp(saved.data(), data, saved.size()) != 0)
        std::abort();

    const std::vector<std::string> original = sorted_bytes(*records);
    int (*const compares[])(const TVESKINV&, const TVESKINV&) = {fSortByCart, fSortByDesc, fSortByBegDate,
                                                                 fSortByEndDate};
    for (int order = 0; order < 4; ++order) {
        const int index = static_cast<int>(data[order % size] % count);
        const int found = inv.fveskCartSort(records, static_cast<TInvSort>(order), true, index);
        if (found < -1 || found >= static_cast<int>(count) || inv.CurrentSortOrder() != order) std::abort();
        const auto compare = compares[order];
        for (size_t i = 1; i < count; ++i) {
            const TVESKINV &a = (*records)[i - 1], &b = (*records)[i];
            if (compare(a, b) > 0 || compare(b, a) < 0) std::abort();
        }
        if (sorted_bytes(*records) != original) std::abort();
    }

    inv.fveskCartSort(records, isCart, false, 0);
    for (size_t i = 0; i < count && i < 64; ++i) {
        const std::string key = (*records)[i].cart_text().substr(0, 4);
        const int at = inv.fFindInvCart(records, key);
        if (key == "****") {
            if (at != -1) std::abort();
            continue;
        }
        if (at < 0 ||
            upper_ascii((*records)[static_cast<size_t>(at)].cart_text().substr(0, 4)) != upper_ascii(key))
            std::abort();
        const int first = inv.fFindInvCartS(records, key);
        if (key.empty() ? first != -1 : (first < 0 || static_cast<size_t>(first) > i)) std::abort();
    }
    return 0;
}
