/*
 * Keeps a process-wide registry of audio file classes sorted by registration number, and uses it
 * to test files, read file information and build filter strings. TMMCustomAudioFile loads a file
 * through a class that accepts it and links the reader, an ADPCM converter, a PCM converter and
 * itself into a chain. The chain delivers PCM buffers through BufferLoad and LoadBuffer, stopping
 * at the play length and applying a volume and pan envelope. The reader, play time and length,
 * fade settings, byte counters and fade list are shared by the settings methods and the buffer
 * callback under lock_. The notifications Opened, Started, Reseting, Stopped and Closed reset this
 * state through playback, and OpenFile through CloseFile send them along the chain without a
 * device.
 */
#include "engine/files/mmaudio.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "engine/chain/mmmessages.h"
#include "engine/chain/mmrefill.h"
#include "engine/chain/mmroutines.h"
#include "engine/convert/mmacmcvt.h"
#include "engine/convert/mmadcvt.h"
#include "engine/files/mmwaveio.h"
#include "platform/ascii.h"
#include "platform/file_names.h"
#include "platform/path_text.h"
#include "platform/resources.h"

namespace mm {

namespace {

// Created by the first registration and null until then, so every reader of it checks for null.
// ScopedAudioFileRegistry moves it out and back.
std::unique_ptr<TAudioFileRegistry>& registry() {
    static std::unique_ptr<TAudioFileRegistry> r;
    return r;
}

// The first class that takes the file, or null; the name has passed the
// existence test.
TMMCustomFileClass first_taker(const std::string& FileName, TMMDecryptCallback DecryptCallback,
                               uint32_t DecryptUser, TMMDecryptMode DecryptMode) {
    // Registry order decides: the first class whose IsValidFile accepts the name wins, even when a
    // later one would accept it too.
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
    // A null class is ignored. So is a class whose name matches one already registered, compared
    // without case, so the first registration of a name stands.
    if (!FileClass) return;
    auto& reg = registry();
    if (!reg) reg = std::make_unique<TAudioFileRegistry>();
    const std::string name = FileClass->ClassName();
    for (const TRegisteredAudioFile& e : *reg)
        if (quelmo::CompareText(e.Name, name) == 0) return;
    // Inserts before the first entry with a larger number, so the list stays sorted by number and
    // equal numbers keep their registration order. Example: with classes numbered 10 and 20, a
    // class numbered 15 goes between them, and a second 20 goes after the first.
    const auto at = std::find_if(reg->begin(), reg->end(), [&](const TRegisteredAudioFile& e) {
        const auto stored = static_cast<int32_t>(e.Rec.Number);
        return stored >= 0 && static_cast<int64_t>(stored) > static_cast<int64_t>(Number);
    });
    reg->insert(at, TRegisteredAudioFile{name, TRegisterRec{FileClass, Number}});
}

const TAudioFileRegistry* RegisteredAudioFiles() {
    return registry().get();
}

// Returns the first registered class of that type, in registry order.
TMMCustomFileClass FindAudioFileClass(TMMAudioFileType FileType) {
    const TAudioFileRegistry* reg = registry().get();
    if (!reg) return nullptr;
    for (const TRegisteredAudioFile& e : *reg)
        if (e.Rec.FileClass->GetFileType() == FileType) return e.Rec.FileClass;
    return nullptr;
}

// Takes the pattern part of each description|patterns pair and joins the patterns with ';'.
// Example: "Wave (*.wav)|*.wav|MPEG (*.mp3)|*.mp3" gives "*.wav;*.mp3". A pattern that already
// appears anywhere in the result as text is skipped.
std::string ExtractExtensions(const std::string& Filter) {
    std::string result;
    if (Filter.empty()) return result;
    // The added bar closes the last pattern list, which has no bar after it otherwise.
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

// Filters are joined in registry order with '|'. With All and at least two classes, an extra first
// entry covers every extension; with one class it is left out.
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

// A case-insensitive substring test against the whole filter text, descriptions included, so it
// finds the extension anywhere in that text, not only as a matched pattern.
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

// The existence test runs before any class sees the name. The first class that accepts it then
// fills Info, with Scan passed on unchanged.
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

// Moving the registry out leaves the global null, so code run inside this scope sees no classes
// until it registers its own.
ScopedAudioFileRegistry::ScopedAudioFileRegistry() : saved_(std::move(registry())) {}

// Puts the saved registry back; anything registered in the meantime is discarded along with the
// registry it was added to.
ScopedAudioFileRegistry::~ScopedAudioFileRegistry() {
    registry() = std::move(saved_);
}

// ---- the audio-file component ----------------------------------------------

namespace {

constexpr const char* kNotValid = "This is not a valid Audiofile";

// Clamps a 64-bit value into int32, used where millisecond sums or differences can leave that
// range.
int32_t saturate(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Restores the header fields a load changes, on every way out.
class HeaderRestore {
  public:
    // Saves the buffer length and the loop flag. The destructor writes the length back, and writes
    // any non-zero loop flag back as -1.
    HeaderRestore(TMMWaveHdr* h) : h_(h), length_(h->WaveHdr.dwBufferLength), loop_(h->LoopRec.LoopFlag) {}
    ~HeaderRestore() {
        h_->WaveHdr.dwBufferLength = length_;
        h_->LoopRec.LoopFlag = loop_ != 0 ? -1 : 0;
    }
    HeaderRestore(const HeaderRestore&) = delete;
    HeaderRestore& operator=(const HeaderRestore&) = delete;

  private:
    TMMWaveHdr* h_;
    uint32_t length_;
    int32_t loop_;
};

}  // namespace

// Panning above 0 lowers the left gain and below 0 the right; the other side keeps Volume.
// Example: Volume 32768 with Panning 16384 gives Left 16384 and Right 32768; Panning -32768 gives
// Right 0.
void AudioFilePanningGains(int32_t Volume, int32_t Panning, int32_t& Left, int32_t& Right) {
    Left = Right = Volume;
    if (Panning > 0)
        Left = static_cast<int32_t>((int64_t{32768} - Panning) * Volume / 32768);
    else
        Right = static_cast<int32_t>((int64_t{32768} + Panning) * Volume / 32768);
}

TMMCustomAudioFile::TMMCustomAudioFile(TMMComponent* AOwner) : TMMBaseAudioFile(AOwner) {
    FPCM = new TMMPCMConverter(this);
    // The component takes no input from outside; only its own converter may
    // be linked to it.
    SetAcceptsInput(true);
    FPCM->SetOutput(this);
    SetAcceptsInput(false);
    // The chain from source to end is: reader (attached at load), ADPCM converter, PCM converter,
    // this component.
    FADPCM = new TMMADPCMConverter(this);
    FADPCM->SetOutput(FPCM);
}

TMMCustomAudioFile::~TMMCustomAudioFile() = default;

void TMMCustomAudioFile::BeforeDestruction() {
    // Marks the component closed first. It then detaches and frees the reader with its name
    // cleared, then frees the converters, the ADPCM one (whose output is the PCM one) first.
    Closed();
    if (TMMCustomFile* r = TakeReader()) {
        r->SetFileName("");
        r->Free();
    }
    TMMComponent::Free(FADPCM);
    FADPCM = nullptr;
    TMMComponent::Free(FPCM);
    FPCM = nullptr;
    {
        std::lock_guard lock(lock_);
        FFadeList.Clear();
    }
    TMMBaseAudioFile::BeforeDestruction();
}

// Clearing the loaded name lets a later load of the same name proceed instead of being taken as
// already loaded.
TMMCustomFile* TMMCustomAudioFile::TakeReader() {
    std::lock_guard lock(lock_);
    FLoadedName.clear();
    return std::exchange(FReader, nullptr);
}

std::string TMMCustomAudioFile::GetFileName() {
    return FReader ? FReader->GetFileName() : std::string();
}

std::string TMMCustomAudioFile::GetFilters() {
    return GetRegisteredAudioFilters(true);
}

TMMAudioFileType TMMCustomAudioFile::GetFileType() {
    return FReader ? FReader->FileClass()->GetFileType() : TMMAudioFileType::ftNone;
}

bool TMMCustomAudioFile::GetEmpty() {
    return FReader == nullptr || FReader->GetEmpty();
}

int32_t TMMCustomAudioFile::GetOptimalReadSize() {
    return FReader ? FReader->GetOptimalReadSize() : 0;
}

bool TMMCustomAudioFile::IsMpeg() {
    return FReader && GetFileType() == TMMAudioFileType::ftMpeg;
}

// ---- loading ----------------------------------------------------------------

void TMMCustomAudioFile::LoadFromFileForce(const std::string& FileName, TMMAudioFileType FileType) {
    // Nothing happens while the component is being destroyed.
    if (IsDestroying()) return;
    // Reloading the name already loaded does nothing, and so does an empty name when no reader is
    // loaded. Any other name frees the current file first, which throws while the component is
    // open.
    if (FReader ? FileName == FLoadedName : FileName.empty()) return;
    FreeFile();
    // Names reach a reader only when they name an existing regular file (or a
    // compiled-in WAVE resource); no name stands for a memory address.
    if (FileName.empty() || !AudioFileNameExists(FileName)) return;

    // With a known type, its class is tried first; if that class leaves no reader, the registry is
    // searched as for ftNone.
    if (RegisteredAudioFiles()) {
        if (FileType != TMMAudioFileType::ftNone) {
            if (TMMCustomFileClass c = FindAudioFileClass(FileType)) {
                LoadWith(c, FileName);
                if (FReader) return;
            }
        }
        // Only the first class that accepts the file gets a load. If it leaves no reader, the
        // search stops and the load fails.
        for (const TRegisteredAudioFile& e : *RegisteredAudioFiles()) {
            if (e.Rec.FileClass->IsValidFile(FileName, FDecryptCallback, FDecryptUser, FDecryptMode)) {
                LoadWith(e.Rec.FileClass, FileName);
                if (FReader) return;
                break;
            }
        }
    }
    // A name that exists but that no class loads ends here, with the converter's input cleared and
    // EMMAudioError thrown. A missing name returned quietly above.
    FADPCM->SetInput(nullptr);
    throw EMMAudioError(kNotValid);
}

void TMMCustomAudioFile::LoadWith(TMMCustomFileClass FileClass, const std::string& FileName) {
    // The class creates a reader owned by this component. It is freed on every failure path below
    // and kept only once it has loaded something.
    TMMCustomFile* reader = FileClass->Create(this);
    reader->SetEnabled(FEnabled);
    reader->OnChanged = [this](TObject* Sender) { FileChanged(Sender); };
    try {
        // Decrypt settings reach only MPEG readers, and only at load time; changing them later
        // affects the next load and its validity checks.
        if (FileClass->GetFileType() == TMMAudioFileType::ftMpeg) {
            reader->SetDecryptCallback(FDecryptCallback, FDecryptUser);
            reader->SetDecryptMode(FDecryptMode);
        }
        // OnFileLoading fires before the reader opens the name, even when the load then fails.
        FileLoading();
        reader->SetFileName(FileName);
        if (reader->GetEmpty()) {
            // The class took the name but could not load it: not loaded.
            reader->Free();
            return;
        }
        {
            std::lock_guard lock(lock_);
            // The first fade-out position is the whole play time, with a negative time counted as
            // 0. InitNewFile copies it into the play time and play length.
            FFadeOutPosition = std::max(reader->GetPlayTime(), 0);
            // Again under the lock: a SetEnabled since the first call counts.
            reader->SetEnabled(FEnabled);
            FReader = reader;
            FLoadedName = FileName;
        }
        // Decide with the converter enabled; it stays enabled only for a
        // format it can decode, so that anything else passes on to the ACM.
        FADPCM->SetEnabled(true);
        FADPCM->SetInput(reader);
        FADPCM->PrepareConversion();
        FADPCM->SetEnabled(FADPCM->GetCanConvert());
        FADPCM->PrepareConversion();
        InitNewFile();
        FileLoaded();
    } catch (...) {
        {
            std::lock_guard lock(lock_);
            if (FReader == reader) {
                FReader = nullptr;
                FLoadedName.clear();
            }
        }
        reader->Free();
        throw;
    }
}

// A new file starts at 0 and plays whole: play time and play length both take the reader's time
// that LoadWith stored.
void TMMCustomAudioFile::InitNewFile() {
    std::lock_guard lock(lock_);
    FStartPosition = 0;
    FPlayTime = FPlayLength = FFadeOutPosition;
}

void TMMCustomAudioFile::FreeFile() {
    // A file cannot be freed while the component is open.
    if (FOpened) throw EMMAudioError(LoadResStr(60));
    if (TMMCustomFile* r = TakeReader()) {
        r->SetFileName("");
        r->Free();
    }
    std::lock_guard lock(lock_);
    FDelivered = 0;
    FPassDelivered = 0;
    FFadeInDuration = 0;
    FFadeOutDuration = 0;
    FFadeOutPosition = 0;
    // A fresh file measures its fade-out from the end of its play length until an absolute
    // position is set.
    FRelativeFadeOut = true;
    FPlayTime = 0;
    FPlayLength = 0;
}

void TMMCustomAudioFile::FileLoading() {
    if (OnFileLoading) OnFileLoading(this);
}

void TMMCustomAudioFile::FileLoaded() {
    if (OnFileLoaded) OnFileLoaded(this);
}

void TMMCustomAudioFile::DoChange() {
    if (OnChange) OnChange(this);
}

void TMMCustomAudioFile::DoError(bool& Handled) {
    if (OnError) OnError(this, Handled);
}

void TMMCustomAudioFile::FileChanged(TObject* Sender) {
    {
        // The loaded file's length changes after the load too: a scan, or the
        // end of a stream that changes format part way, met while it plays
        // (on the callback thread, inside the load that holds the lock) or
        // by a seek. The play time follows it; a play length that was the
        // whole file stays the whole, a shorter one stays within it, and the
        // fade-out position follows as when it is set.
        std::lock_guard lock(lock_);
        if (FReader && Sender == FReader) {
            const int32_t now = std::max(FReader->GetPlayTime(), 0);
            if (now != FPlayTime) {
                // Example: play time and play length are both 60000 and the file grows to 90000,
                // so the length becomes 90000. A length of 30000 stays 30000. If the file shrinks
                // to 20000, the length drops to 20000.
                FPlayLength = FPlayLength == FPlayTime ? now : Min(FPlayLength, now);
                FPlayTime = now;
                // While playing, the byte budget is recomputed from the start position, so a grown
                // file is not cut off at its old length.
                if (FStarted)
                    FBytesToPlay =
                        wioTimeToBytes(GetPWaveFormat(), saturate(int64_t{FPlayLength} - FStartPosition));
                SetFadeParams(FFadeInDuration, FFadeOutDuration, FFadeOutPosition);
            }
        }
    }
    // OnChange fires outside the lock, whatever the sender.
    DoChange();
}

// ---- reader pass-throughs -------------------------------------------------------

int32_t TMMCustomAudioFile::GetSampleRate() {
    return FReader ? FReader->GetSampleRate() : 0;
}

int32_t TMMCustomAudioFile::GetChannels() {
    return FReader ? FReader->GetChannels() : 0;
}

int32_t TMMCustomAudioFile::GetBitRate() {
    return FReader ? FReader->GetBitrate() : 0;
}

// Reaches the reader only for a loaded MPEG file; otherwise the setter is ignored and the getter
// returns 0.
void TMMCustomAudioFile::SetTrailingHeader(int32_t Value) {
    if (!GetEmpty() && IsMpeg()) FReader->SetTrailingHeader(Value);
}

int32_t TMMCustomAudioFile::GetTrailingHeader() {
    return !GetEmpty() && IsMpeg() ? FReader->GetTrailingHeader() : 0;
}

void TMMCustomAudioFile::SetDecryptCallback(TMMDecryptCallback Callback, uint32_t DecryptUser) {
    // Stored for the next load and the validity checks made there; the reader already loaded keeps
    // the settings it was given.
    FDecryptCallback = Callback;
    FDecryptUser = DecryptUser;
}

void TMMCustomAudioFile::SetDecryptMode(TMMDecryptMode Mode) {
    FDecryptMode = Mode;
}

void TMMCustomAudioFile::ScanFile(bool Value, uint32_t User, TMMScanProgress Progress) {
    if (GetEmpty() || !IsMpeg()) return;
    // A scan can change the play time. The play length and fade-out position are reset to the
    // whole new time, dropping any shorter play length.
    FReader->ScanFile(Value, User, Progress);
    std::lock_guard lock(lock_);
    FPlayTime = FPlayLength = FFadeOutPosition = std::max(FReader->GetPlayTime(), 0);
}

void TMMCustomAudioFile::ScanFileEx(uint32_t User, TMMScanProgressEx Progress) {
    // Unlike ScanFile, this leaves play time, play length and fade-out position unchanged here.
    if (!GetEmpty() && IsMpeg()) FReader->ScanFileEx(User, Progress);
}

void TMMCustomAudioFile::EncryptFile(const std::string& Target, uint32_t User, TMMDecryptCallback Callback,
                                     TMMScanProgress Progress) {
    if (!GetEmpty() && IsMpeg()) FReader->EncryptFile(Target, User, Callback, Progress);
}

bool TMMCustomAudioFile::ReadID3Tag(TTAGInfo& Tag) {
    if (GetEmpty()) return false;
    const TMMAudioFileType t = GetFileType();
    // Tags are read for MPEG and WMA files only.
    if (t != TMMAudioFileType::ftMpeg && t != TMMAudioFileType::ftWMA) return false;
    return FReader->ReadID3Tag(Tag);
}

void TMMCustomAudioFile::AbortFileReading() {
    if (FOpened && FStarted && FReader) FReader->AbortReading();
}

// ---- settings ---------------------------------------------------------------------

void TMMCustomAudioFile::SetEnabled(bool Value) {
    // Under the lock a load holds: a change lands between two buffers, never
    // inside one, and the component and its reader always agree.
    std::lock_guard lock(lock_);
    if (FEnabled == Value) return;
    FEnabled = Value;
    if (FReader) FReader->SetEnabled(Value);
}

void TMMCustomAudioFile::SetPlaylength(int32_t Ms) {
    std::lock_guard lock(lock_);
    // Ignored while started. Otherwise the value is kept within 0..play time, so 90000 on a 60000
    // ms file gives 60000, and the fade-out position is derived again.
    if (FStarted) return;
    FPlayLength = Min(std::max(Ms, 0), FPlayTime);
    SetFadeParams(FFadeInDuration, FFadeOutDuration, FFadeOutPosition);
}

int32_t TMMCustomAudioFile::GetPlaylength() {
    std::lock_guard lock(lock_);
    return FPlayLength;
}

int32_t TMMCustomAudioFile::GetPlayTime() {
    std::lock_guard lock(lock_);
    return FPlayTime;
}

void TMMCustomAudioFile::SetFadeInDuration(int32_t Ms) {
    std::lock_guard lock(lock_);
    // Only a change rebuilds the envelope; the other two fade values are passed on unchanged.
    if (Ms != FFadeInDuration) SetFadeParams(Ms, FFadeOutDuration, FFadeOutPosition);
}

int32_t TMMCustomAudioFile::GetFadeInDuration() {
    std::lock_guard lock(lock_);
    return FFadeInDuration;
}

void TMMCustomAudioFile::SetFadeOutDuration(int32_t Ms) {
    std::lock_guard lock(lock_);
    if (Ms != FFadeOutDuration) SetFadeParams(FFadeInDuration, Ms, FFadeOutPosition);
}

int32_t TMMCustomAudioFile::GetFadeOutDuration() {
    std::lock_guard lock(lock_);
    return FFadeOutDuration;
}

void TMMCustomAudioFile::SetFadeOutPosition(int32_t Ms) {
    std::lock_guard lock(lock_);
    if (Ms == FFadeOutPosition) return;
    // A negative position switches to relative mode, where the fade-out ends at the play length. A
    // non-negative position fixes the fade-out in absolute milliseconds until a negative one is
    // set or a new file is loaded.
    FRelativeFadeOut = Ms < 0;
    SetFadeParams(FFadeInDuration, FFadeOutDuration, Ms);
}

int32_t TMMCustomAudioFile::GetFadeOutPosition() {
    std::lock_guard lock(lock_);
    return FFadeOutPosition;
}

void TMMCustomAudioFile::SetFadeParams(int32_t FadeIn, int32_t FadeOutDuration, int32_t FadeOutPosition) {
    // Entered again from the setters, which already hold lock_, so lock_ must let the same thread
    // take it again. SetPosition called from LoadBuffer relies on the same.
    std::lock_guard lock(lock_);
    FFadeOutDuration = FadeOutDuration;
    FFadeInDuration = FadeIn;
    // Example, play length 60000, fade-out 5000, fade-in 2000: relative mode gives 55000, and an
    // absolute 70000 becomes 59999. Either way the fade-out never starts before the fade-in has
    // ended.
    if (FRelativeFadeOut)
        FFadeOutPosition = Max(saturate(int64_t{FPlayLength} - FadeOutDuration), FadeIn);
    else
        FFadeOutPosition = Max(Min(FadeOutPosition, saturate(int64_t{FPlayLength} - 1)), FadeIn);
    InitFadeListLocked();
}

void TMMCustomAudioFile::SetVolume(int32_t Value) {
    std::lock_guard lock(lock_);
    if (Value == FVolume) return;
    // Volume is kept within 0..32768 and panning within -32768..32768. The envelope is rebuilt
    // only while started, since Started builds it anyway.
    FVolume = MinMax(Value, 0, 32768);
    if (FStarted) InitFadeListLocked();
}

int32_t TMMCustomAudioFile::GetVolume() {
    std::lock_guard lock(lock_);
    return FVolume;
}

void TMMCustomAudioFile::SetPanning(int32_t Value) {
    std::lock_guard lock(lock_);
    if (Value == FPanning) return;
    FPanning = MinMax(Value, -32768, 32768);
    if (FStarted) InitFadeListLocked();
}

int32_t TMMCustomAudioFile::GetPanning() {
    std::lock_guard lock(lock_);
    return FPanning;
}

int64_t TMMCustomAudioFile::TimeToBytes(int32_t Ms) {
    std::lock_guard lock(lock_);
    // Under the lock because SetPWaveFormat can change the format from another thread.
    return wioTimeToBytes(GetPWaveFormat(), Ms);
}

bool TMMCustomAudioFile::StopAtFadeEnd() {
    std::lock_guard lock(lock_);
    return FStopAtFadeEnd;
}

int32_t TMMCustomAudioFile::StartPosition() {
    std::lock_guard lock(lock_);
    return FStartPosition;
}

int64_t TMMCustomAudioFile::Delivered() {
    std::lock_guard lock(lock_);
    return FDelivered;
}

// ---- envelope ---------------------------------------------------------------------

void TMMCustomAudioFile::InitFadeList() {
    std::lock_guard lock(lock_);
    InitFadeListLocked();
}

void TMMCustomAudioFile::InitFadeListLocked() {
    // The caller must hold lock_. Without a reader or a format, the previous list stays in place.
    const WAVEFORMATEX* f = GetPWaveFormat();
    if (GetEmpty() || !f) return;
    FFadeList.Clear();
    // a is the fade-out start kept within 1..play length - 1, and b is the fade-in kept within
    // 0..a - 1. Example: length 60000, start 0, fade-in 2000, fade-out at 55000 for 5000, play
    // time 60000 gives points at 0 ms silent, 2001 full, 55000 full, 60000 silent and 70000
    // silent.
    const int32_t a = Max(Min(FFadeOutPosition, saturate(int64_t{FPlayLength} - 1)), 1);
    const int32_t b = Max(Min(FFadeInDuration, a - 1), 0);
    // True when the fade-out starts before the last millisecond of the play length. LoadBuffer
    // then ends playback once the fade-out is over.
    FStopAtFadeEnd = a < saturate(int64_t{FPlayLength} - 1);

    int32_t left = 0, right = 0;
    AudioFilePanningGains(FVolume, FPanning, left, right);
    // Converts each point to bytes. A point that is not on keeps the zero volume and gains of its
    // value-initialised record.
    auto add = [&](int64_t ms, bool on) {
        TMMFadePoint p{};
        p.Position = wioTimeToBytes(f, saturate(ms));
        if (on) {
            p.Volume = FVolume;
            p.LeftGain = left;
            p.RightGain = right;
        }
        FFadeList.Add(p);
    };
    add(0, false);
    if (FStartPosition > 0) add(FStartPosition, false);
    add(int64_t{FStartPosition} + b + 1, true);
    add(a, true);
    add(int64_t{a} + FFadeOutDuration, false);
    add(int64_t{FPlayTime} + 10000, false);
    // Sorted because the start position can lie past other points, for example a start at 57000 in
    // the example above.
    FFadeList.Sort();

    FFadeList.CurrentIndex = 1;
    // The current gains are the envelope's value at the present position, split by panning.
    FFadeList.CurrentPosition = wioTimeToBytes(f, GetPositionLocked());
    AudioFilePanningGains(FFadeList.CalcFadeVolume(FFadeList.CurrentPosition), FPanning,
                          FFadeList.CurrentLeft, FFadeList.CurrentRight);
}

// Fades from now for Ms, kept within the rest of the play length: at 30000 of 60000, Ms 5000 gives
// 5000 and Ms 50000 gives 30000. Since the fade now starts before the end, playback stops when it
// finishes. While faded out the file does not loop, and RestoreFadeOut brings back the saved
// values.
void TMMCustomAudioFile::FadeOut(int32_t Ms) {
    std::lock_guard lock(lock_);
    if (!FStarted) return;
    FFadedOut = true;
    FSavedFadeOutPosition = FFadeOutPosition;
    FSavedFadeOutDuration = FFadeOutDuration;
    const int32_t now = GetPositionLocked();
    FFadeOutPosition = now;
    FFadeOutDuration = std::max(Min(std::max(Ms, 0), saturate(int64_t{FPlayLength} - now)), 0);
    InitFadeListLocked();
}

// Called with lock_ held, from Reseting and Stopped. It does not rebuild the envelope, and
// stop-at-fade-end stays off until the next rebuild sets it.
void TMMCustomAudioFile::RestoreFadeOut() {
    if (FFadedOut) {
        FFadeOutPosition = FSavedFadeOutPosition;
        FFadeOutDuration = FSavedFadeOutDuration;
    }
    FFadedOut = false;
    FStopAtFadeEnd = false;
}

// ---- position ---------------------------------------------------------------------

void TMMCustomAudioFile::SetPosition(int32_t Value) {
    std::lock_guard lock(lock_);
    // The reader moves even when the component is not started; only a started component restarts
    // its counters from the new position.
    const int32_t p = Min(Value, FPlayLength);
    if (!GetEmpty()) FReader->SetPositionMs(p);
    if (!FStarted) return;
    FAtEnd = false;
    FEndFillSent = false;
    FDelivered = 0;
    FStartPosition = p;
    FBytesToPlay = wioTimeToBytes(GetPWaveFormat(), saturate(int64_t{FPlayLength} - p));
    FSourceBytes = SourceBytesLeft();
    // Both converters drop whatever they held from the old position.
    FADPCM->Reseting();
    FPCM->Reseting();
    InitFadeListLocked();
}

// Returns -1 when the remaining length is unknown, and LoadBuffer then skips its trim. Example:
// 1000 samples left at 44100 Hz with 16-bit stereo output at 44100 Hz gives 1000 x 4 = 4000 bytes;
// at 22050 Hz output it is 500 frames, 2000 bytes.
int64_t TMMCustomAudioFile::SourceBytesLeft() {
    const WAVEFORMATEX* f = GetPWaveFormat();
    const int64_t samples = GetEmpty() || !f ? -1 : FReader->GetSamplesLeft();
    if (samples < 0) return -1;
    // The converters keep the source's rate; should they change it, the
    // samples left scale with it.
    const int64_t rate = FReader->GetSampleRate();
    const int64_t frames = rate > 0 ? samples * f->nSamplesPerSec / rate : samples;
    return frames * f->nBlockAlign;
}

int32_t TMMCustomAudioFile::GetPosition() {
    std::lock_guard lock(lock_);
    return GetPositionLocked();
}

int32_t TMMCustomAudioFile::GetPositionLocked() {
    const WAVEFORMATEX* f = GetPWaveFormat();
    if (FStarted && f) {
        // A zero byte rate gives no progress, so only the start position is reported.
        if (f->nAvgBytesPerSec == 0) return FStartPosition;
        // Rounded to the nearest millisecond, in 64 bits: hours of output
        // overflow 32-bit byte counts.
        const int64_t avg = f->nAvgBytesPerSec;
        // Example: 88290 bytes at 176400 bytes per second is 500.51 ms and reads 501, plus the
        // start position.
        return saturate((FDelivered * 1000 + avg / 2) / avg + FStartPosition);
    }
    if (!GetEmpty()) return FReader->GetPositionMs();
    return 0;
}

// ---- chain ------------------------------------------------------------------------

void TMMCustomAudioFile::SetPWaveFormat(const WAVEFORMATEX* Value) {
    // Under the lock because the buffer callback reads the format.
    std::lock_guard lock(lock_);
    TMMBaseAudioFile::SetPWaveFormat(Value);
}

void TMMCustomAudioFile::Opened() {
    if (!FOpened) {
        // Hands on PCM only: a format neither converter could turn into PCM
        // fails here, as the converters fail a conversion they cannot run.
        const WAVEFORMATEX* f = GetPWaveFormat();
        // The check runs before FOpened is set, so a failed open leaves the component closed.
        if (f && f->wFormatTag != WAVE_FORMAT_PCM)
            throw EMMConverterError("Unable to convert to destination format");
        std::lock_guard lock(lock_);
        FAtEnd = false;
        FEndFillSent = false;
        FOpened = true;
    }
    TMMBaseAudioFile::Opened();
}

void TMMCustomAudioFile::Closed() {
    if (FOpened) {
        std::lock_guard lock(lock_);
        // Marks the end so that no further buffer is filled.
        FAtEnd = true;
        FEndFillSent = true;
        FOpened = false;
    }
    TMMBaseAudioFile::Closed();
}

void TMMCustomAudioFile::Started() {
    // Starts only with a loaded file. The start position is read before FStarted is set, so
    // GetPositionLocked still asks the reader.
    if (!FStarted && !GetEmpty()) {
        std::lock_guard lock(lock_);
        FAtEnd = false;
        FEndFillSent = false;
        FDelivered = 0;
        FPassDelivered = 0;
        FStartPosition = GetPositionLocked();
        FBytesToPlay = wioTimeToBytes(GetPWaveFormat(), saturate(int64_t{FPlayLength} - FStartPosition));
        FSourceBytes = SourceBytesLeft();
        InitFadeListLocked();
        FStarted = true;
    }
    TMMBaseAudioFile::Started();
}

void TMMCustomAudioFile::Reseting() {
    if (FOpened) {
        std::lock_guard lock(lock_);
        FAtEnd = false;
        FEndFillSent = false;
        FDelivered = 0;
        // Where the reader will go on from: after a bare reset it keeps its
        // read position, so the old start would misplace the envelope and the
        // play-length limit.
        FStartPosition = GetEmpty() ? 0 : FReader->GetPositionMs();
        FBytesToPlay = wioTimeToBytes(GetPWaveFormat(), saturate(int64_t{FPlayLength} - FStartPosition));
        FSourceBytes = SourceBytesLeft();
        // A FadeOut in progress is cancelled by the reset.
        RestoreFadeOut();
        InitFadeListLocked();
    }
    TMMBaseAudioFile::Reseting();
}

void TMMCustomAudioFile::Stopped() {
    if (FStarted) {
        std::lock_guard lock(lock_);
        FAtEnd = true;
        FEndFillSent = true;
        RestoreFadeOut();
        FStarted = false;
    }
    TMMBaseAudioFile::Stopped();
}

void TMMCustomAudioFile::FillSilence(TMMWaveHdr* h) {
    const WAVEFORMATEX* f = GetPWaveFormat();
    // Silence is 128 for 8-bit samples, which are unsigned, and 0 otherwise. At most 4 bytes are
    // written and recorded.
    const uint8_t silence = f && f->wBitsPerSample == 8 ? 128 : 0;
    const uint32_t n = std::min<uint32_t>(4, h->WaveHdr.dwBufferLength);
    if (n > 0 && h->WaveHdr.lpData) std::memset(h->WaveHdr.lpData, silence, n);
    h->WaveHdr.dwBytesRecorded = h->WaveHdr.lpData ? n : 0;
}

void TMMCustomAudioFile::BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) {
    // Loads only for an open component between Started and Stopped.
    if (!FOpened || !FStarted) return;
    try {
        std::lock_guard lock(lock_);
        LoadBuffer(lpWaveHdr, MoreBuffers);
    } catch (...) {
        // The handler runs after the load's lock has been released. If it sets Handled, the buffer
        // gets a little silence; otherwise the error goes on to the caller.
        bool handled = false;
        DoError(handled);
        if (!handled) throw;
        std::lock_guard lock(lock_);
        FillSilence(lpWaveHdr);
    }
}

void TMMCustomAudioFile::LoadBuffer(TMMWaveHdr* h, bool& MoreBuffers) {
    WAVEHDR& wh = h->WaveHdr;
    int64_t n = wh.dwBufferLength;
    // When the play length is shorter than the file, the read stops at the byte budget. Example:
    // budget 100000, 96000 delivered, buffer 8192 asks for 4000 bytes.
    if (FPlayLength < FPlayTime) n = std::min<int64_t>(n, FBytesToPlay - FDelivered);

    uint32_t recorded = 0;
    // A dropped refill (RefillCancelled) reads nothing more.
    if (n >= 1 && !FAtEnd && !RefillCancelled()) {
        {
            // The reader must not loop by itself: this component loops at
            // the end of its play length, below.
            HeaderRestore restore(h);
            h->LoopRec.LoopFlag = 0;
            wh.dwBufferLength = static_cast<uint32_t>(n);
            wh.dwBytesRecorded = 0;
            // Pulls data through the converters into the shortened buffer. HeaderRestore puts the
            // length and loop flag back when this block closes, before the loop test below reads
            // the flag.
            TMMBaseAudioFile::BufferLoad(h, MoreBuffers);
            // Never counts more than was asked for.
            recorded = std::min<uint32_t>(wh.dwBytesRecorded, static_cast<uint32_t>(n));
        }
        // A decoder hands out whole blocks. Once the reader has read its last
        // one, what passes the samples it had left is that block's padding
        // past the length (a fact count that ends inside it).
        if (FSourceBytes >= 0 && FDelivered + recorded > FSourceBytes && FReader->GetSamplesLeft() == 0) {
            // Example: 10000 source bytes, 8000 delivered and 4096 recorded keeps 2000 bytes, and
            // no more buffers follow.
            recorded = static_cast<uint32_t>(std::max<int64_t>(0, FSourceBytes - FDelivered));
            MoreBuffers = false;
        }
        wh.dwBytesRecorded = recorded;
        FDelivered += recorded;
        FPassDelivered += recorded;
        // The envelope is applied to exactly the bytes that are passed on.
        if (recorded > 0)
            pcmVolumeFade(GetPWaveFormat(), wh.lpData, static_cast<int32_t>(recorded), &FFadeList);
    }
    // Also set to zero when the read was skipped, so no earlier count stays in the header.
    wh.dwBytesRecorded = recorded;
    if (recorded == 0 && !FAtEnd && RefillCancelled()) {
        // Given up on a dropped refill: that is not the end of the file.
        MoreBuffers = true;
        return;
    }

    // The pass ends on an empty read, when the source reports no more, or in stop-at-fade-end mode
    // once the position reaches the end of the fade-out, for example 55000 + 5000 = 60000 ms.
    const bool end =
        recorded == 0 || !MoreBuffers ||
        (FStopAtFadeEnd && int64_t{GetPositionLocked()} >= int64_t{FFadeOutPosition} + FFadeOutDuration);
    if (!end) return;
    MoreBuffers = false;
    FAtEnd = true;

    // A pass that gave nothing ends instead of looping (an empty file or a
    // play length of 0 would loop without end on the callback thread).
    if (!FFadedOut && h->LoopRec.LoopFlag != 0 && FPassDelivered > 0) {
        // LoopCount 0 loops without end. Otherwise LoopsLeft counts down, and the file loops while
        // it stays at or above 0. Example: LoopsLeft 2 loops at the first and second end and stops
        // at the third.
        if (h->LoopRec.LoopCount > 0) h->LoopRec.LoopsLeft -= 1;
        if (h->LoopRec.LoopCount == 0 || h->LoopRec.LoopsLeft >= 0) {
            // SetPosition takes lock_ again and, since the component is started, clears the
            // counters and rebuilds the envelope from 0.
            SetPosition(0);
            FStartPosition = 0;
            FPassDelivered = 0;
            FADPCM->Reseting();
            FPCM->Reseting();
            MoreBuffers = true;
            h->LoopRec.LoopedMark = -1;
            FAtEnd = false;
        }
    }

    // An end with nothing read gets a few bytes of silence, once per end.
    if (recorded == 0 && FAtEnd && !FEndFillSent) {
        FillSilence(h);
        FEndFillSent = true;
    }
}

// ---- working without a device --------------------------------------------------------

std::vector<TMMDSPComponent*> TMMCustomAudioFile::InnerChain() {
    // Follows GetInput from this component back to the source, then reverses the list, so the
    // source comes first and this component last.
    std::vector<TMMDSPComponent*> chain;
    for (TMMDSPComponent* c = this; c; c = c->GetInput()) chain.push_back(c);
    std::reverse(chain.begin(), chain.end());
    return chain;
}

void TMMCustomAudioFile::OpenFile(int32_t BufferSize) {
    // Only for a component that is not already open and has no output; the chain is then driven
    // from here without a device.
    if (FOpened || GetOutput()) return;
    const auto chain = InnerChain();
    try {
        // Each link gets its buffer size before it opens, in order from source to end.
        for (TMMDSPComponent* c : chain) {
            c->SetBufferSize(BufferSize);
            c->Opened();
        }
    } catch (...) {
        // Leave no link half open behind a failed open.
        for (TMMDSPComponent* c : chain) c->Closed();
        throw;
    }
}

void TMMCustomAudioFile::StartFile() {
    if (FStarted) return;
    for (TMMDSPComponent* c : InnerChain()) c->Started();
}

void TMMCustomAudioFile::StopFile() {
    if (!FStarted) return;
    for (TMMDSPComponent* c : InnerChain()) c->Stopped();
}

void TMMCustomAudioFile::ResetFile() {
    if (!FOpened || !FStarted) return;
    for (TMMDSPComponent* c : InnerChain()) c->Reseting();
}

void TMMCustomAudioFile::CloseFile() {
    if (!FOpened) return;
    for (TMMDSPComponent* c : InnerChain()) c->Closed();
}

int32_t TMMCustomAudioFile::ReadFileData(void* Buffer, int32_t Size, bool& MoreBuffers) {
    // MoreBuffers is false on every early return. The temporary header has a zero loop flag, so
    // looping never applies here.
    MoreBuffers = false;
    if (!FOpened || !FStarted || !Buffer || Size <= 0) return 0;
    TMMWaveHdr h{};
    h.WaveHdr.lpData = static_cast<char*>(Buffer);
    h.WaveHdr.dwBufferLength = static_cast<uint32_t>(Size);
    BufferLoad(&h, MoreBuffers);
    // Returns the recorded count, capped at Size.
    return static_cast<int32_t>(std::min<uint32_t>(h.WaveHdr.dwBytesRecorded, static_cast<uint32_t>(Size)));
}

}  // namespace mm
