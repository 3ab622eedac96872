/*
 * Binds the apt-X codec library at run time with dlopen and dlsym. It fills an AptxCodec with the
 * library handle and its five entry points. A caller's opener can replace dlopen.
 */
#include "app/aptx_codec.h"

#include <dlfcn.h>
#include <unistd.h>

#include <exception>

#include "app/message_service.h"

namespace quelmo {

namespace {

void* open_library(const std::string& path_or_name) {
    // RTLD_NOW resolves every symbol at open, so an unresolvable dependency fails here. RTLD_LOCAL
    // keeps the library's symbols out of the global scope.
    return dlopen(path_or_name.c_str(), RTLD_NOW | RTLD_LOCAL);
}

template <class F>
F lookup(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

}  // namespace

bool LoadAptxLibrary(AptxCodec& codec, const std::string& name, const std::string& folder,
                     const LibraryOpener& opener) {
    try {
        // An empty opener falls back to dlopen.
        const LibraryOpener& open = opener ? opener : LibraryOpener(open_library);
        void* library = nullptr;
        // A bare name is tried in the folder first, with "/" added only when missing: "/opt/q" and
        // "libaptx100.so" give "/opt/q/libaptx100.so".
        if (name.find('/') == std::string::npos && !folder.empty())
            library = open(folder.back() == '/' ? folder + name : folder + "/" + name);
        // If the folder was skipped or failed, the bare name goes through the system's library
        // search.
        if (!library) library = open(name);
        // The handle is stored before any lookup, so a failed lookup leaves it set along with the
        // pointers found so far.
        codec.AptxLibrary = library;
        if (!library) return false;

        const auto missing = [](const char* text) {
            showMessage(nullptr, QStringLiteral("ERROR"), QString::fromLatin1(text));
            return false;
        };
        codec.aptxCreate = lookup<aptxCreate_t>(library, "aptxCreate");
        if (!codec.aptxCreate) return missing("aptxCreate not found in aptx100.dll");
        codec.aptxDelete = lookup<aptxDelete_t>(library, "aptxDelete");
        if (!codec.aptxDelete) return false;
        codec.aptxEnc = lookup<aptxEnc_t>(library, "aptxEnc");
        if (!codec.aptxEnc) return missing("aptxEncode not found in aptx100.dll");
        codec.aptxDec = lookup<aptxDec_t>(library, "aptxDec");
        if (!codec.aptxDec) return missing("aptxDecode not found in aptx100.dll");
        codec.aptxAutoAux = lookup<aptxAutoAux_t>(library, "aptxAutoAux");
        if (!codec.aptxAutoAux) return missing("aptxAutoAux not found in aptx100.dll");
        return true;
    } catch (const std::exception&) {
        showMessage(nullptr, QStringLiteral("Quelmo"),
                    QStringLiteral("Error Loading Soft aptX, Quelmo should continu but playback of aptX "
                                   "encoded files is not possible."));
        return false;
    }
}

}  // namespace quelmo
