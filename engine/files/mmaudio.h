// The audio-file class registry: the process-wide, ordered list of reader
// classes (TMMCustomFile descendants) the engine can open, and the routines
// that answer for all of them which class takes a file type, the open-dialog
// filter, whether a name has a supported extension, whether a file is a
// valid audio file, and a file's information. The audio-file component, which
// plays any registered file, belongs to this unit too and builds on these.
//
// Entries are kept in ascending registration number; equal numbers keep the
// order of registration. A class is registered once, by its class name
// without regard to case, with its first number. Numbers must stay below
// 2^31 (a larger one would read as negative and lose its place).
//
// Names reach a reader class only when they pass AudioFileNameExists: a
// "POINTER://" name is refused everywhere (it would ask a reader to take a
// memory address from text), a "RESOURCE://N" name passes only when the
// program has the WAVE resource N, and every other name must be an existing
// regular file, so a folder or FIFO named x.wav asks no class.
//
// Thread contract: registration happens at start-up on the main thread,
// before any component exists (RegisterStandardAudioFiles, mmaudreg.h), and
// tests swap registries only while no other thread uses one; afterwards the
// registry is only read, from any thread, without a lock. Exceptions raised by
// a reader class's own questions pass through.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/files/mmcustomfile.h"

namespace mm {

struct TRegisterRec {
    TMMCustomFileClass FileClass = nullptr;
    uint32_t Number = 0;  // orders the registry; no file type
};

// One entry: the class name and its record.
struct TRegisteredAudioFile {
    std::string Name;
    TRegisterRec Rec;
};
using TAudioFileRegistry = std::vector<TRegisteredAudioFile>;

void DoRegisterCustomAudioFile(TMMCustomFileClass FileClass, uint32_t Number);

// The registry in its order; null before the first registration.
const TAudioFileRegistry* RegisteredAudioFiles();

// The first class, in registry order, of the file type; null when none.
TMMCustomFileClass FindAudioFileClass(TMMAudioFileType FileType);

// The filters of every class joined by "|", after an "All Audio Files" entry
// when All and more than one class is registered.
std::string GetRegisteredAudioFilters(bool All);

// The pattern halves of an open-dialog filter joined by ";", each pattern
// list left out when the text so far contains it already.
std::string ExtractExtensions(const std::string& Filter);

// The name's extension (see quelmo::file_extension) occurs, in capitals, in
// the capitals of the registered filters; a name without one is not supported.
bool IsFileSupported(const std::string& FileName);

// The existence test a name must pass before any class is asked about it.
bool AudioFileNameExists(const std::string& FileName);

// True at the first class that takes the file.
bool IsValidAudioFileEx(const std::string& FileName, TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                        TMMDecryptMode DecryptMode);
bool IsValidAudioFile(const std::string& FileName);

// The information of the first class that takes the file, and its answer;
// later classes are not asked even when it says no. Info is untouched when no
// class takes the file.
bool GetAudioFileInfoExx(const std::string& FileName, TMMAudioFileInfo& Info, bool Scan,
                         TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                         TMMDecryptMode DecryptMode);
bool GetAudioFileInfoEx(const std::string& FileName, TMMAudioFileInfo& Info,
                        TMMDecryptCallback DecryptCallback, uint32_t DecryptUser, TMMDecryptMode DecryptMode);
bool GetAudioFileInfo(const std::string& FileName, TMMAudioFileInfo& Info);

// For tests: puts an empty registry (none at all) in place of the process's
// while it lives, and brings the old one back afterwards, so classes
// registered meanwhile do not leak into other tests.
class ScopedAudioFileRegistry {
  public:
    ScopedAudioFileRegistry();
    ~ScopedAudioFileRegistry();
    ScopedAudioFileRegistry(const ScopedAudioFileRegistry&) = delete;
    ScopedAudioFileRegistry& operator=(const ScopedAudioFileRegistry&) = delete;

  private:
    std::unique_ptr<TAudioFileRegistry> saved_;
};

}  // namespace mm
