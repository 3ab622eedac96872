/*
 * Loads the decoder library with dlopen on first demand and keeps its handle and entry points in
 * one process-wide record guarded by a mutex. MpegLoaded searches, binds every entry point and
 * checks the library's version before it stores the module; on any failure it closes what it
 * opened and hands a message to the installed procedure, or to standard error. MpegDLL returns the
 * table without taking the lock, so callers depend on MpegLoaded having succeeded first.
 */
#include "engine/files/mmmpegdll.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <mutex>

namespace mm {

namespace {

// The loader's only state. The mutex guards every other field; module stays null until a load
// fully succeeds, and entries is filled at the same moment.
struct Binding {
    std::mutex lock;
    void* module = nullptr;
    TMpegEntryPoints entries;
    std::string name = MMMPEG_LIBRARY_NAME;
    TMpegMessageProc message;

    // Closes the library at static destruction when MpegUnload never ran.
    ~Binding() {
        if (module) dlclose(module);
    }
};

// A function-local static, so the record is built on first use rather than during static
// initialisation.
Binding& binding() {
    static Binding b;
    return b;
}

// readlink adds no terminating zero, so the count it returns sizes the string. For
// /opt/app/bin/player it answers /opt/app/bin; on failure it answers empty, and the caller then
// looks in the root folder.
std::string executable_folder() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    const std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

void show(const TMpegMessageProc& proc, const std::string& text) {
    if (proc)
        proc(text);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

template <class F>
bool bind(void* module, const char* name, F& slot) {
    // dlsym answers null for a missing symbol; the cast to the slot's pointer type lets one
    // template fill every entry.
    slot = reinterpret_cast<F>(dlsym(module, name));
    return slot != nullptr;
}

// Answers true only when every symbol resolved; the table is still filled otherwise, and
// MpegLoaded then discards it.
bool bind_all(void* module, TMpegEntryPoints& e) {
    bool ok = true;
    // Every lookup runs, so a test can see which ones are there.
    ok &= bind(module, "mpeg_Version", e.mpeg_Version);
    ok &= bind(module, "mpeg_Init", e.mpeg_Init);
    ok &= bind(module, "mpeg_Done", e.mpeg_Done);
    ok &= bind(module, "mpeg_SetDecryptCallback", e.mpeg_SetDecryptCallback);
    ok &= bind(module, "mpeg_SetDecryptMode", e.mpeg_SetDecryptMode);
    ok &= bind(module, "mpeg_Clear", e.mpeg_Clear);
    ok &= bind(module, "mpeg_SetTrailingHeader", e.mpeg_SetTrailingHeader);
    ok &= bind(module, "mpeg_SetFileOffset", e.mpeg_SetFileOffset);
    ok &= bind(module, "mpeg_SetExactPosition", e.mpeg_SetExactPosition);
    ok &= bind(module, "mpeg_SetFileName", e.mpeg_SetFileName);
    ok &= bind(module, "mpeg_GetFileName", e.mpeg_GetFileName);
    ok &= bind(module, "mpeg_GetEmpty", e.mpeg_GetEmpty);
    ok &= bind(module, "mpeg_GetFileInfo", e.mpeg_GetFileInfo);
    ok &= bind(module, "mpeg_SetChannelMode", e.mpeg_SetChannelMode);
    ok &= bind(module, "mpeg_GetChannelMode", e.mpeg_GetChannelMode);
    ok &= bind(module, "mpeg_SetPosition", e.mpeg_SetPosition);
    ok &= bind(module, "mpeg_GetPosition", e.mpeg_GetPosition);
    ok &= bind(module, "mpeg_OpenFile", e.mpeg_OpenFile);
    ok &= bind(module, "mpeg_CloseFile", e.mpeg_CloseFile);
    ok &= bind(module, "mpeg_ResetFile", e.mpeg_ResetFile);
    ok &= bind(module, "mpeg_ReadDataBytes", e.mpeg_ReadDataBytes);
    ok &= bind(module, "mpeg_ReadDataBytesEx", e.mpeg_ReadDataBytesEx);
    ok &= bind(module, "mpeg_AbortReadData", e.mpeg_AbortReadData);
    ok &= bind(module, "mpeg_GetDone", e.mpeg_GetDone);
    ok &= bind(module, "mpeg_ScanFile", e.mpeg_ScanFile);
    ok &= bind(module, "mpeg_ScanFileEx", e.mpeg_ScanFileEx);
    ok &= bind(module, "mpeg_EncryptFile", e.mpeg_EncryptFile);
    ok &= bind(module, "mpeg_ReadID3Tag", e.mpeg_ReadID3Tag);
    ok &= bind(module, "mpeg_GetErrorText", e.mpeg_GetErrorText);
    return ok;
}

}  // namespace

bool MpegLoaded() {
    Binding& b = binding();
    std::string message;
    TMpegMessageProc proc;
    {
        std::lock_guard<std::mutex> guard(b.lock);
        if (b.module) return true;
        // Copied under the lock so the procedure can be called after the lock is released.
        proc = b.message;
        void* module = nullptr;
        // Only a bare name is tried beside the executable; a name containing a slash is used
        // exactly as given.
        if (b.name.find('/') == std::string::npos) {
            const std::string beside = executable_folder() + "/" + b.name;
            module = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
        if (!module) module = dlopen(b.name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            message = std::string("Unable to load ") + MpegLibraryTitle;
        } else {
            TMpegEntryPoints e;
            const bool complete = bind_all(module, e);
            // mpeg_Version is called only when bind_all succeeded, so it is never null here. A
            // library older than MpegRequiredVersion is closed again.
            if (!complete || e.mpeg_Version() < MpegRequiredVersion) {
                dlclose(module);
                message = "Invalid Mpeg Decoder DLL version";
            } else {
                b.module = module;
                b.entries = e;
                return true;
            }
        }
    }
    // Shown without the lock: the box runs a message loop.
    show(proc, message);
    return false;
}

const TMpegEntryPoints& MpegDLL() {
    return binding().entries;
}

void MpegUnload() {
    Binding& b = binding();
    std::lock_guard<std::mutex> guard(b.lock);
    if (!b.module) return;
    dlclose(b.module);
    b.module = nullptr;
    // Cleared so that MpegDLL yields null pointers instead of pointers into the closed library.
    b.entries = TMpegEntryPoints{};
}

// Takes effect at the next load attempt; a library that is already bound stays bound.
void SetMpegLibraryName(const std::string& Name) {
    Binding& b = binding();
    std::lock_guard<std::mutex> guard(b.lock);
    b.name = Name;
}

void SetMpegMessageProc(TMpegMessageProc Proc) {
    Binding& b = binding();
    std::lock_guard<std::mutex> guard(b.lock);
    b.message = std::move(Proc);
}

}  // namespace mm
