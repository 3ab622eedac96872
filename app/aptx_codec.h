// The apt-X codec library, bound at run time: LoadAptxLibrary finds
// libaptx100.so (the executable's folder first, then by name through the
// usual search) and looks up its five entry points. A library that was
// loaded is never unloaded.
//
// Thread contract: LoadAptxLibrary runs on the user-interface thread (it may
// show a message box). The entry points may then be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "codecs/aptx/aptx100.h"
#include "platform/file_names.h"

class QWidget;

namespace quelmo {

struct AptxCodec {
    void* AptxLibrary = nullptr;
    aptxCreate_t aptxCreate = nullptr;
    aptxDelete_t aptxDelete = nullptr;
    aptxEnc_t aptxEnc = nullptr;
    aptxDec_t aptxDec = nullptr;
    aptxAutoAux_t aptxAutoAux = nullptr;
};

// Opens a library by path or name; null when it cannot be opened. May throw.
using LibraryOpener = std::function<void*(const std::string& path_or_name)>;

// True when the library and all five entry points were found. A missing
// library shows nothing; a missing entry point shows its message (caption
// "ERROR"); an exception shows the loading error (caption "Quelmo").
bool LoadAptxLibrary(AptxCodec& codec, const std::string& name = APTX_LIBRARY_NAME,
                     const std::string& folder = executable_folder(), const LibraryOpener& opener = {});

}  // namespace quelmo
