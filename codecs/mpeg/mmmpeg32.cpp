// libmmmpeg32.so: the MPEG audio decoder library, over libmpg123. This file
// holds its C entry points (mmmpeg32.h), the table of instance handles and
// the encryption of a file.
//
// Thread contract: every entry point may be called from any thread. Each
// takes its instance from the handle table (which has its own lock) and
// works under the instance's lock, except the atomics that
// mpeg_GetPosition, mpeg_GetDone and mpeg_AbortReadData use; the notify
// routine is called after the lock is left, on the caller's thread.
#include "codecs/mpeg/mmmpeg32.h"

#include <fcntl.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/handle_table.h"
#include "codecs/mpeg/instance.h"
#include "codecs/mpeg/region_reader.h"

using namespace codecs::mpeg;

namespace {

// Capacity of the handle table; once every slot is taken, `add` returns 0 and mpeg_Init reports
// MPEG_ERR_NO_HANDLES.
constexpr int kSlots = 1024;

// mpg123_init runs once per process; its result is remembered, so after a failure every later
// mpeg_Init fails with MPEG_ERR_DECODER without trying again.
std::once_flag g_mpg123_once;
bool g_mpg123_ready = false;

// A function-local static is built on first use, and the language makes that first construction
// thread-safe, so the first entry points may race for it.
codecs::HandleTable<Instance, kSlots>& table() {
    static codecs::HandleTable<Instance, kSlots> instances;
    return instances;
}

// Null for an unknown or removed handle; the shared pointer returned keeps the instance alive for
// the whole call, even across a concurrent mpeg_Done.
std::shared_ptr<Instance> find(int32_t handle) {
    return table().get(handle);
}

// Codes are matched by magnitude, so -MPEG_ERR_HANDLE (as a read returns it) and MPEG_ERR_HANDLE
// give the same text; the widening to int64 keeps the negation of INT32_MIN from overflowing.
const char* error_text(int32_t code) {
    switch (code < 0 ? -static_cast<int64_t>(code) : code) {
        case MPEG_OK:
            return "No error";
        case MPEG_ERR_HANDLE:
            return "Invalid MPEG decoder handle";
        case MPEG_ERR_NO_HANDLES:
            return "Too many MPEG decoders in use";
        case MPEG_ERR_MEMORY:
            return "Out of memory";
        case MPEG_ERR_ARGUMENT:
            return "Invalid argument";
        case MPEG_ERR_OPEN:
            return "The file cannot be opened";
        case MPEG_ERR_NOT_MPEG:
            return "The file holds no MPEG audio";
        case MPEG_ERR_NO_FILE:
            return "No file selected";
        case MPEG_ERR_NOT_OPEN:
            return "The stream is not open";
        case MPEG_ERR_STREAM_OPEN:
            return "Not possible while the stream is open";
        case MPEG_ERR_SEEK:
            return "Seek failed";
        case MPEG_ERR_DECODER:
            return "MPEG decoder failure";
        case MPEG_ERR_NOT_SUPPORTED:
            return "Not supported";
        case MPEG_ERR_WRITE:
            return "The file cannot be written";
        // An unknown code gives no text, which mpeg_GetErrorText reports as failure.
        default:
            return nullptr;
    }
}

// Runs `act` under the instance's lock; a frame count that the end of the
// stream changed meanwhile is announced after the lock is left, on the
// caller's thread.
template <class Act>
int32_t with_length_news(Instance& inst, Act act) {
    // The news is taken under the same lock as `act`, so it reflects exactly what `act` did.
    bool news;
    int32_t result;
    {
        std::lock_guard<std::mutex> g(inst.lock);
        result = act();
        news = inst.take_length_news();
    }
    // The lock is a plain std::mutex; calling the routine while holding it would deadlock if the
    // routine calls back into this handle.
    if (news) inst.notify(MPEG_NOTIFY_SCAN);
    return result;
}

}  // namespace

extern "C" {

int32_t mpeg_Version(void) {
    return MMMPEG_VERSION;
}

int32_t mpeg_Init(int32_t* code, MpegNotifyProc notify, void* user) {
    // Lets callers pass no code pointer; failure is then seen only as a 0 handle.
    int32_t dummy = 0;
    if (!code) code = &dummy;
    std::call_once(g_mpg123_once, [] { g_mpg123_ready = mpg123_init() == MPG123_OK; });
    if (!g_mpg123_ready) {
        *code = MPEG_ERR_DECODER;
        return 0;
    }
    std::shared_ptr<Instance> inst;
    try {
        // Allocation failure is caught here so that no exception crosses the C boundary.
        inst = std::make_shared<Instance>(notify, user);
    } catch (const std::bad_alloc&) {
        *code = MPEG_ERR_MEMORY;
        return 0;
    }
    // On failure the instance is never added to the table and is released when `inst` goes out of
    // scope.
    const int r = inst->init();
    if (r != MPEG_OK) {
        *code = r;
        return 0;
    }
    const int32_t handle = table().add(std::move(inst));
    *code = handle ? MPEG_OK : MPEG_ERR_NO_HANDLES;
    return handle;
}

void mpeg_Done(int32_t* handle) {
    if (!handle) return;
    // An unknown handle is still zeroed, so the caller's variable never keeps a stale value.
    std::shared_ptr<Instance> inst = table().remove(*handle);
    *handle = 0;
    // `inst` is released here, or by the last call still using it.
}

void mpeg_SetDecryptCallback(int32_t handle, MpegDecryptProc callback, int32_t user) {
    // Void setters silently ignore an unknown handle.
    if (auto inst = find(handle)) {
        std::lock_guard<std::mutex> g(inst->lock);
        inst->set_decrypt(callback, user);
    }
}

void mpeg_SetDecryptMode(int32_t handle, uint8_t mode) {
    if (auto inst = find(handle)) {
        std::lock_guard<std::mutex> g(inst->lock);
        inst->set_decrypt_mode(mode);
    }
}

void mpeg_Clear(int32_t handle) {
    if (auto inst = find(handle)) {
        std::lock_guard<std::mutex> g(inst->lock);
        inst->clear();
    }
}

int32_t mpeg_SetTrailingHeader(int32_t handle, int32_t bytes) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    std::lock_guard<std::mutex> g(inst->lock);
    return inst->set_trailing(bytes);
}

int32_t mpeg_SetFileOffset(int32_t handle, int32_t start, int32_t length) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    std::lock_guard<std::mutex> g(inst->lock);
    return inst->set_offset(start, length);
}

int32_t mpeg_SetExactPosition(int32_t handle, int32_t exact) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    std::lock_guard<std::mutex> g(inst->lock);
    // Only the low byte counts: 0x100 reads as false, 1 or 0x101 as true.
    inst->set_exact((exact & 0xff) != 0);
    return MPEG_OK;
}

int32_t mpeg_SetFileName(int32_t handle, const char* name) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    bool notify = false;
    int code;
    {
        std::lock_guard<std::mutex> g(inst->lock);
        // On allocation failure the instance is cleared, leaving no file selected rather than a
        // partly selected one.
        try {
            code = inst->select(name, notify);
        } catch (const std::bad_alloc&) {
            inst->clear();
            code = MPEG_ERR_MEMORY;
        }
    }
    // The file notification is sent after the lock is released, for the same reentry reason as in
    // with_length_news.
    if (notify) inst->notify(MPEG_NOTIFY_FILE);
    return code;
}

int32_t mpeg_GetFileName(int32_t handle, char* buffer, int32_t size) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    std::lock_guard<std::mutex> g(inst->lock);
    return inst->file_name(buffer, size);
}

int32_t mpeg_GetEmpty(int32_t handle) {
    auto inst = find(handle);
    // An unknown handle is reported as empty.
    if (!inst) return 1;
    std::lock_guard<std::mutex> g(inst->lock);
    return inst->empty() ? 1 : 0;
}

int32_t mpeg_GetFileInfo(int32_t handle, TMpegFileInfo* info) {
    auto inst = find(handle);
    if (!inst) {
        // An unknown handle still zeroes the caller's structure, so no stale fields are read.
        if (info) std::memset(info, 0, sizeof *info);
        return MPEG_ERR_HANDLE;
    }
    std::lock_guard<std::mutex> g(inst->lock);
    return inst->file_info(info);
}

int32_t mpeg_SetChannelMode(int32_t handle, int32_t mode) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    bool notify = false;
    int code;
    {
        std::lock_guard<std::mutex> g(inst->lock);
        code = inst->set_channel_mode(mode, notify);
    }
    if (notify) inst->notify(MPEG_NOTIFY_CHANNELS);
    return code;
}

void mpeg_GetChannelMode(int32_t handle, int32_t* mode) {
    if (!mode) return;
    auto inst = find(handle);
    if (!inst) {
        *mode = MPEG_CHANNEL_BOTH;
        return;
    }
    std::lock_guard<std::mutex> g(inst->lock);
    *mode = inst->channel_mode();
}

int32_t mpeg_SetPosition(int32_t handle, int32_t frame) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    // A seek can meet the stream's end, which fixes the frame count, so it goes through
    // with_length_news.
    return with_length_news(*inst, [&] { return inst->set_position(frame); });
}

int32_t mpeg_GetPosition(int32_t handle) {
    auto inst = find(handle);
    // Read without the lock, so it answers even while another thread holds the lock decoding; an
    // unknown handle gives 0.
    return inst ? inst->position_.load() : 0;
}

int32_t mpeg_OpenFile(int32_t handle) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    bool notify = false, news = false;
    int code;
    {
        std::lock_guard<std::mutex> g(inst->lock);
        try {
            code = inst->open_stream(notify);
        } catch (const std::bad_alloc&) {
            inst->close_stream();
            code = MPEG_ERR_MEMORY;
        }
        news = inst->take_length_news();
    }
    // When both events occur, the file notification is sent before the scan notification.
    if (notify) inst->notify(MPEG_NOTIFY_FILE);
    if (news) inst->notify(MPEG_NOTIFY_SCAN);
    return code;
}

int32_t mpeg_CloseFile(int32_t handle) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    std::lock_guard<std::mutex> g(inst->lock);
    inst->close_stream();
    return MPEG_OK;
}

int32_t mpeg_ResetFile(int32_t handle) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    return with_length_news(*inst, [&] { return inst->reset(); });
}

int32_t mpeg_ReadDataBytes(int32_t handle, void* buffer, int32_t length) {
    auto inst = find(handle);
    // Read errors are negative, because non-negative results are byte counts.
    if (!inst) return -MPEG_ERR_HANDLE;
    // The generation is taken before the lock is requested, so an mpeg_AbortReadData issued while
    // this call waits for the lock or reads makes abort_gen_ differ from `mark`.
    const uint32_t mark = inst->abort_gen_.load();
    // The end of the stream met while reading is announced on this thread.
    return with_length_news(*inst, [&]() -> int32_t {
        try {
            return inst->read(static_cast<uint8_t*>(buffer), length, mark);
        } catch (const std::bad_alloc&) {
            return -MPEG_ERR_MEMORY;
        }
    });
}

int32_t mpeg_ReadDataBytesEx(int32_t handle, void*, int32_t, int32_t*) {
    // Negative like a read error, so callers treat both read entry points alike.
    return find(handle) ? -MPEG_ERR_NOT_SUPPORTED : -MPEG_ERR_HANDLE;
}

void mpeg_AbortReadData(int32_t handle) {
    // Takes no lock, so it works while a read holds the lock; uint32 wraparound still changes the
    // value.
    if (auto inst = find(handle)) inst->abort_gen_.fetch_add(1);
}

int32_t mpeg_GetDone(int32_t handle) {
    auto inst = find(handle);
    return inst && inst->done_.load() ? 1 : 0;
}

namespace {
int32_t scan_file(int32_t handle, int32_t& frames) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    bool notify = false;
    int code;
    {
        std::lock_guard<std::mutex> g(inst->lock);
        code = inst->scan(notify);
        // The count is read under the same lock as the scan, so it is the count that scan left.
        frames = inst->frames();
    }
    if (notify) inst->notify(MPEG_NOTIFY_SCAN);
    return code;
}
}  // namespace

int32_t mpeg_ScanFile(int32_t handle, int32_t report, uint32_t user, MpegProgressProc progress) {
    // Only the low byte of `report` counts; progress is given only at 0 and, on success, at 100.
    const bool tell = (report & 0xff) != 0 && progress;
    if (tell && find(handle)) progress(0, user);
    int32_t frames = 0;
    const int32_t code = scan_file(handle, frames);
    if (tell && code == MPEG_OK) progress(100, user);
    return code;
}

int32_t mpeg_ScanFileEx(int32_t handle, uint32_t user, MpegProgressExProc progress) {
    if (progress && find(handle)) progress(0, user, 0, 0);
    int32_t frames = 0;
    const int32_t code = scan_file(handle, frames);
    if (progress && code == MPEG_OK)
        progress(100, user, static_cast<uint32_t>(frames), static_cast<uint32_t>(frames));
    return code;
}

namespace {
// Writes `dest` as a copy of the source file whose audio units went through
// `proc`; the copy is made beside `dest` and renamed into place, so `dest`
// is either the whole encrypted file or untouched.
int32_t encrypt_copy(const Source& src, uint8_t mode, const char* dest, uint32_t value, MpegDecryptProc proc,
                     MpegProgressProc progress) {
    Region r;
    bool tag = false;
    uint8_t block[kTagSize];
    int code = open_region(src, r, block, tag);
    if (code != MPEG_OK) return code;
    // Comparing device and inode rejects a destination that is the source itself, even by another
    // path or link; a destination that does not exist yet passes.
    struct stat from {
    }, to{};
    if (fstat(r.fd, &from) != 0 ||
        (stat(dest, &to) == 0 && to.st_dev == from.st_dev && to.st_ino == from.st_ino)) {
        close_region(r);
        return MPEG_ERR_ARGUMENT;  // the copy would overwrite what it reads
    }
    std::vector<Unit> units;
    // Mode 1 transforms each MPEG frame found in the region; any other mode uses fixed blocks from
    // the region start, the last one shorter: a region of 2.5 blocks gives units at 0, 1 and 2
    // blocks, the last half a block long.
    if (mode == 1) {
        units = frame_units(r.fd, r.start, r.size);
    } else {
        for (int64_t at = 0; at < r.size; at += kCryptBlock)
            units.push_back(Unit{at, std::min(kCryptBlock, r.size - at)});
    }
    // An empty region, or mode 1 finding no frame, yields nothing to encrypt.
    if (units.empty()) {
        close_region(r);
        return MPEG_ERR_NOT_MPEG;
    }
    // mkstemp replaces the Xs and creates the file (mode 0600) in the destination's directory, so
    // the final rename stays within one filesystem.
    std::string temp = std::string(dest) + ".XXXXXX";
    const int out = mkstemp(temp.data());
    if (out < 0) {
        close_region(r);
        return MPEG_ERR_WRITE;
    }
    auto write_all = [&](const uint8_t* p, size_t n, int64_t at) {
        while (n > 0) {
            const ssize_t put = pwrite(out, p, n, static_cast<off_t>(at));
            if (put < 0 && errno == EINTR) continue;
            // A write of 0 counts as failure, so the loop cannot spin forever.
            if (put <= 0) return false;
            p += put;
            n -= static_cast<size_t>(put);
            at += put;
        }
        return true;
    };
    bool ok = true;
    std::vector<uint8_t> buf(1 << 16);
    // The whole file as it is, then the units transformed in place.
    for (int64_t at = 0; ok;) {
        // Offsets are absolute file offsets, so the header, trailing bytes and tag outside the
        // region are copied unchanged.
        const ssize_t got = pread_all(r.fd, buf.data(), buf.size(), at);
        if (got < 0) ok = false;
        if (got <= 0) break;
        ok = write_all(buf.data(), static_cast<size_t>(got), at);
        at += got;
    }
    int last_percent = 0;
    for (size_t i = 0; ok && i < units.size(); ++i) {
        const Unit& u = units[i];
        buf.resize(static_cast<size_t>(u.size));
        // Unit offsets are relative to the region, so the region start is added to reach file
        // offsets.
        ok = pread_all(r.fd, buf.data(), buf.size(), r.start + u.start) == static_cast<ssize_t>(u.size);
        if (!ok) break;
        proc(buf.data(), static_cast<int32_t>(u.size), static_cast<int32_t>(value));
        ok = write_all(buf.data(), buf.size(), r.start + u.start);
        const int percent = static_cast<int>((i + 1) * 100 / units.size());
        // Reported at each new tens step below 100: with 250 units, unit 25 gives 10%; 100 is left
        // to the entry point on success.
        if (progress && percent / 10 > last_percent / 10 && percent < 100) progress(percent, value);
        last_percent = percent;
    }
    // Copies the source's read and write permission bits, replacing mkstemp's 0600; execute and
    // special bits are dropped.
    ok = ok && fchmod(out, from.st_mode & 0666) == 0;
    // `close` runs even after a failure, so the descriptor is never leaked.
    ok = close(out) == 0 && ok;
    close_region(r);
    if (ok) ok = rename(temp.c_str(), dest) == 0;
    // On any failure the temporary file is removed and the destination is left as it was.
    if (!ok) {
        unlink(temp.c_str());
        return MPEG_ERR_WRITE;
    }
    return MPEG_OK;
}
}  // namespace

int32_t mpeg_EncryptFile(int32_t handle, const char* destination, uint32_t value, MpegDecryptProc callback,
                         MpegProgressProc progress) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    Source src;
    uint8_t mode = 0;
    {
        std::lock_guard<std::mutex> g(inst->lock);
        // The source is copied out under the lock and the lock is released, so the long copy does
        // not block the instance; a missing file is reported before bad arguments.
        if (!inst->encrypt_source(src, mode)) return MPEG_ERR_NO_FILE;
    }
    if (!destination || !*destination || !callback) return MPEG_ERR_ARGUMENT;
    if (progress) progress(0, value);
    int32_t code;
    try {
        code = encrypt_copy(src, mode, destination, value, callback, progress);
    } catch (const std::bad_alloc&) {
        code = MPEG_ERR_MEMORY;
    }
    if (progress && code == MPEG_OK) progress(100, value);
    return code;
}

int32_t mpeg_ReadID3Tag(int32_t handle, uint8_t* block128) {
    auto inst = find(handle);
    if (!inst) return 0;
    std::lock_guard<std::mutex> g(inst->lock);
    // Returns 1 when the tag block was filled, 0 otherwise or for an unknown handle.
    return inst->read_tag(block128) ? 1 : 0;
}

int32_t mpeg_GetErrorText(int32_t code, char* buffer, int32_t size) {
    const char* text = error_text(code);
    if (!text || !buffer || size <= 0) return 1;
    // Truncates to size-1 bytes and always terminates: with size 4, "No error" becomes "No ".
    const size_t n = std::min(std::strlen(text), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return 0;
}

}  // extern "C"
