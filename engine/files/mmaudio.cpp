#include "engine/files/mmaudio.h"

#include <algorithm>
#include <cassert>

#include "platform/ascii.h"
#include "platform/file_names.h"
#include "platform/path_text.h"
#include "platform/resources.h"

namespace mm {

namespace {

std::unique_ptr<TAudioFileRegistry>& registry() {
    static std::unique_ptr<TAudioFileRegistry> r;
    return r;
}

// The first class that takes the file, or null; the name has passed the
// existence test.
TMMCustomFileClass first_taker(const std::string& FileName, TMMDecryptCallback DecryptCallback,
                               uint32_t DecryptUser, TMMDecryptMode DecryptMode) {
    const TAudioFileRegistry* reg = registry().get();
    if (!reg) return nullptr;
    for (const TRegisteredAudioFile& e : *reg)
        if (e.Rec.FileClass->IsValidFile(FileName, DecryptCallback, DecryptUser, DecryptMode))
            return e.Rec.FileClass;
    return nullptr;
}

}  // namespace

void DoRegisterCustomAudioFile(TMMCustomFileClass FileClass, uint32_t Number) {
    assert(Number < 0x80000000u && "registration numbers stay below 2^31");
    if (!FileClass) return;
    auto& reg = registry();
    if (!reg) reg = std::make_unique<TAudioFileRegistry>();
    const std::string name = FileClass->ClassName();
    for (const TRegisteredAudioFile& e : *reg)
        if (quelmo::CompareText(e.Name, name) == 0) return;
    const auto at = std::find_if(reg->begin(), reg->end(), [&](const TRegisteredAudioFile& e) {
        const auto stored = static_cast<int32_t>(e.Rec.Number);
        return stored >= 0 && static_cast<int64_t>(stored) > static_cast<int64_t>(Number);
    });
    reg->insert(at, TRegisteredAudioFile{name, TRegisterRec{FileClass, Number}});
}

const TAudioFileRegistry* RegisteredAudioFiles() {
    return registry().get();
}

TMMCustomFileClass FindAudioFileClass(TMMAudioFileType FileType) {
    const TAudioFileRegistry* reg = registry().get();
    if (!reg) return nullptr;
    for (const TRegisteredAudioFile& e : *reg)
        if (e.Rec.FileClass->GetFileType() == FileType) return e.Rec.FileClass;
    return nullptr;
}

std::string ExtractExtensions(const std::string& Filter) {
    std::string result;
    if (Filter.empty()) return result;
    const std::string work = Filter + "|";
    std::size_t p = work.find('|');
    while (p != std::string::npos) {
        const std::size_t q = work.find('|', p + 1);
        if (q == std::string::npos) break;
        const std::string patterns = work.substr(p + 1, q - p - 1);
        if (result.find(patterns) == std::string::npos) {
            if (!result.empty() && result.back() != ';') result += ';';
            result += patterns;
        }
        // Skip the description that follows.
        p = work.find('|', q + 1);
    }
    return result;
}

std::string GetRegisteredAudioFilters(bool All) {
    const TAudioFileRegistry* reg = registry().get();
    if (!reg) return {};
    std::string joined;
    for (const TRegisteredAudioFile& e : *reg) {
        if (!joined.empty()) joined += '|';
        joined += e.Rec.FileClass->GetFilter();
    }
    if (All && reg->size() > 1) {
        const std::string extensions = ExtractExtensions(joined);
        return "All Audio Files (" + extensions + ")|" + extensions + "|" + joined;
    }
    return joined;
}

bool IsFileSupported(const std::string& FileName) {
    const std::string_view extension = quelmo::file_extension(FileName);
    if (extension.empty()) return false;
    return quelmo::upper_ascii(GetRegisteredAudioFilters(false)).find(quelmo::upper_ascii(extension)) !=
           std::string::npos;
}

bool AudioFileNameExists(const std::string& FileName) {
    if (FileName.empty() || quelmo::contains_nocase(FileName, "POINTER://")) return false;
    if (const auto resource = quelmo::resource_name_from_path(FileName))
        return quelmo::program_resource_exists("WAVE", *resource);
    return quelmo::is_regular_file(FileName);
}

bool IsValidAudioFileEx(const std::string& FileName, TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                        TMMDecryptMode DecryptMode) {
    if (!AudioFileNameExists(FileName)) return false;
    return first_taker(FileName, DecryptCallback, DecryptUser, DecryptMode) != nullptr;
}

bool IsValidAudioFile(const std::string& FileName) {
    return IsValidAudioFileEx(FileName, nullptr, 0, TMMDecryptMode::dmAll);
}

bool GetAudioFileInfoExx(const std::string& FileName, TMMAudioFileInfo& Info, bool Scan,
                         TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                         TMMDecryptMode DecryptMode) {
    if (!AudioFileNameExists(FileName)) return false;
    const TMMCustomFileClass taker = first_taker(FileName, DecryptCallback, DecryptUser, DecryptMode);
    return taker && taker->GetFileInfoEx(FileName, Info, Scan, DecryptCallback, DecryptUser, DecryptMode);
}

bool GetAudioFileInfoEx(const std::string& FileName, TMMAudioFileInfo& Info,
                        TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                        TMMDecryptMode DecryptMode) {
    return GetAudioFileInfoExx(FileName, Info, false, DecryptCallback, DecryptUser, DecryptMode);
}

bool GetAudioFileInfo(const std::string& FileName, TMMAudioFileInfo& Info) {
    return GetAudioFileInfoEx(FileName, Info, nullptr, 0, TMMDecryptMode::dmAll);
}

ScopedAudioFileRegistry::ScopedAudioFileRegistry() : saved_(std::move(registry())) {}

ScopedAudioFileRegistry::~ScopedAudioFileRegistry() {
    registry() = std::move(saved_);
}

}  // namespace mm
