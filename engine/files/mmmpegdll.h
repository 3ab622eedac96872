// The binding of the MPEG decoder library: a process-wide loader and one
// pointer per entry point. The library is looked for beside the executable
// first, then by name through the usual library search; it is bound on first
// use and unloaded at program end. A failed load is not remembered: every
// later use tries again and shows its message again.
//
// Thread contract: the loader takes its own lock, so any thread may ask
// MpegLoaded(); the program binds it from the user-interface thread. The
// entry points stay valid until MpegUnload(), which only program end and
// tests call, when no decoder instance is left.
#pragma once

#include <functional>
#include <string>

#include "codecs/mpeg/mmmpeg32.h"

namespace mm {

struct TMpegEntryPoints {
    mpeg_Version_t mpeg_Version = nullptr;
    mpeg_Init_t mpeg_Init = nullptr;
    mpeg_Done_t mpeg_Done = nullptr;
    mpeg_SetDecryptCallback_t mpeg_SetDecryptCallback = nullptr;
    mpeg_SetDecryptMode_t mpeg_SetDecryptMode = nullptr;
    mpeg_Clear_t mpeg_Clear = nullptr;
    mpeg_SetTrailingHeader_t mpeg_SetTrailingHeader = nullptr;
    mpeg_SetFileOffset_t mpeg_SetFileOffset = nullptr;
    mpeg_SetExactPosition_t mpeg_SetExactPosition = nullptr;
    mpeg_SetFileName_t mpeg_SetFileName = nullptr;
    mpeg_GetFileName_t mpeg_GetFileName = nullptr;
    mpeg_GetEmpty_t mpeg_GetEmpty = nullptr;
    mpeg_GetFileInfo_t mpeg_GetFileInfo = nullptr;
    mpeg_SetChannelMode_t mpeg_SetChannelMode = nullptr;
    mpeg_GetChannelMode_t mpeg_GetChannelMode = nullptr;
    mpeg_SetPosition_t mpeg_SetPosition = nullptr;
    mpeg_GetPosition_t mpeg_GetPosition = nullptr;
    mpeg_OpenFile_t mpeg_OpenFile = nullptr;
    mpeg_CloseFile_t mpeg_CloseFile = nullptr;
    mpeg_ResetFile_t mpeg_ResetFile = nullptr;
    mpeg_ReadDataBytes_t mpeg_ReadDataBytes = nullptr;
    mpeg_ReadDataBytesEx_t mpeg_ReadDataBytesEx = nullptr;
    mpeg_AbortReadData_t mpeg_AbortReadData = nullptr;
    mpeg_GetDone_t mpeg_GetDone = nullptr;
    mpeg_ScanFile_t mpeg_ScanFile = nullptr;
    mpeg_ScanFileEx_t mpeg_ScanFileEx = nullptr;
    mpeg_EncryptFile_t mpeg_EncryptFile = nullptr;
    mpeg_ReadID3Tag_t mpeg_ReadID3Tag = nullptr;
    mpeg_GetErrorText_t mpeg_GetErrorText = nullptr;
};

// The name the system knows the library by, as its messages show it.
inline constexpr char MpegLibraryTitle[] = "MMMPEG32.DLL";
inline constexpr int MpegRequiredVersion = 25;

// Binds the library when it is not yet bound; shows "Unable to load
// MMMPEG32.DLL" or "Invalid Mpeg Decoder DLL version" and answers false when
// that fails. A library that lacks any entry point counts as invalid.
bool MpegLoaded();
// The entry points; all set while MpegLoaded() is true.
const TMpegEntryPoints& MpegDLL();
// Unbinds the library (program end; tests).
void MpegUnload();

// The file the loader looks for (default "libmmmpeg32.so"); tests bind fakes.
void SetMpegLibraryName(const std::string& Name);

// Shows one of the loader's modal messages (an error box with an OK button in
// the program, which installs it at start-up). Without one the text goes to
// the standard error stream.
using TMpegMessageProc = std::function<void(const std::string& Text)>;
void SetMpegMessageProc(TMpegMessageProc Proc);

}  // namespace mm
