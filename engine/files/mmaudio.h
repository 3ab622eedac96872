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

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/chain/mmdsp.h"
#include "engine/chain/mmexcept.h"
#include "engine/files/mmcustomfile.h"
#include "engine/pcm/mmfade.h"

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

// ---- the audio-file component ----------------------------------------------
//
// The audio-file component: a chain link that plays any file a registered
// reader class takes. It builds a private chain of its own,
// reader -> ADPCM converter -> PCM converter -> this component, and hands on
// PCM with a volume and panning envelope, a fade-in and a fade-out, a play
// length shorter than the file, loops, a timed fade-out on demand and an
// error event. Without an Output it can drive its inner chain itself
// (OpenFile ... ReadFileData).
//
// The envelope is a fade list in stream bytes: it rises from 0 to Volume
// within the first millisecond after the start position (or over the
// fade-in), holds, and falls to 0 at the fade-out position (or over the
// fade-out). Byte counts handed out are kept in 64 bits; envelope positions
// and times saturate at the largest 32-bit value.
//
// Thread contract:
// - The user-interface thread creates and frees the component, loads files,
//   links it, changes the settings (volume, panning, fades, play length,
//   position) and sends the state notifications (through the device or
//   OpenFile ... CloseFile).
// - BufferLoad runs on the thread that loads the device's buffers (the
//   callback thread). OnError and OnChange may fire there, so a handler that
//   touches widgets must post to the user-interface thread.
// - lock_ (re-entrant, since a loop at the end repositions from inside the
//   load) guards the fade list, every position, length, flag and fade field,
//   the own wave format and the reader pointer. BufferLoad holds it while it
//   pulls through the inner chain; the setters, the notifications and the
//   envelope rebuild take it too, so an envelope is never rebuilt while a
//   buffer is faded. Enabled, opened and started are atomics as well;
//   SetEnabled changes the component's and the reader's flag together under
//   lock_, so a change lands between two buffers. The readers give up a load
//   between reads once its refill is cancelled (RefillCancelled), and so does
//   this component, so a load holds lock_ for one read of its file at most
//   once the device no longer wants it.
// - A file is loaded or freed only while the component is not open: the
//   reader is never freed under a running load.

class TMMADPCMConverter;
class TMMPCMConverter;

class EMMAudioError : public Exception {
  public:
    using Exception::Exception;
};

class TMMBaseAudioFile : public TMMDSPComponent {
  public:
    using TMMDSPComponent::TMMDSPComponent;

    virtual void SetFileName(const std::string& Value) = 0;
    virtual std::string GetFileName() = 0;
    virtual std::string GetFilters() = 0;
};

class TMMCustomAudioFile : public TMMBaseAudioFile {
  public:
    explicit TMMCustomAudioFile(TMMComponent* AOwner = nullptr);
    ~TMMCustomAudioFile() override;

    void SetFileName(const std::string& Value) override { LoadFromFile(Value); }
    std::string GetFileName() override;
    std::string GetFilters() override;

    // FileType ftNone (or a type no class is registered for) detects the
    // class in registry order. The same name as the loaded one does nothing;
    // an empty or missing name leaves the component empty without an error.
    // Raises EMMAudioError when the component is open or no class takes the
    // file; a reader's own exception passes on after the reader is freed.
    void LoadFromFileForce(const std::string& FileName, TMMAudioFileType FileType);
    void LoadFromFile(const std::string& FileName) { LoadFromFileForce(FileName, TMMAudioFileType::ftNone); }

    virtual void SetFileType(TMMAudioFileType) {}
    virtual TMMAudioFileType GetFileType();
    virtual bool GetEmpty();
    virtual int32_t GetOptimalReadSize();
    virtual void InitNewFile();
    virtual void SetEnabled(bool Value);
    bool GetEnabled() const { return FEnabled; }
    virtual void SetPosition(int32_t Value);
    virtual int32_t GetPosition();
    virtual void SetFadeParams(int32_t FadeIn, int32_t FadeOutDuration, int32_t FadeOutPosition);
    virtual void InitFadeList();
    virtual void OpenFile(int32_t BufferSize);
    virtual void StartFile();
    virtual void StopFile();
    virtual void ResetFile();
    virtual void CloseFile();
    // Bytes put into Buffer (at most Size); 0 for a size of 0 or less.
    virtual int32_t ReadFileData(void* Buffer, int32_t Size, bool& MoreBuffers);
    virtual void AbortFileReading();
    // Raises EMMAudioError while the component is open.
    virtual void FreeFile();
    virtual void FadeOut(int32_t Ms);

    int32_t GetSampleRate();
    int32_t GetChannels();
    int32_t GetBitRate();
    void SetTrailingHeader(int32_t Value);
    int32_t GetTrailingHeader();
    void SetDecryptCallback(TMMDecryptCallback Callback, uint32_t DecryptUser);
    void SetDecryptMode(TMMDecryptMode Mode);
    void ScanFile(bool Value, uint32_t User, TMMScanProgress Progress);
    void ScanFileEx(uint32_t User, TMMScanProgressEx Progress);
    void EncryptFile(const std::string& Target, uint32_t User, TMMDecryptCallback Callback,
                     TMMScanProgress Progress);
    bool ReadID3Tag(TTAGInfo& Tag);
    void SetPlaylength(int32_t Ms);
    int32_t GetPlaylength();
    int32_t GetPlayTime();
    void SetFadeInDuration(int32_t Ms);
    int32_t GetFadeInDuration();
    void SetFadeOutDuration(int32_t Ms);
    int32_t GetFadeOutDuration();
    void SetFadeOutPosition(int32_t Ms);
    int32_t GetFadeOutPosition();
    void SetVolume(int32_t Value);
    int32_t GetVolume();
    void SetPanning(int32_t Value);
    int32_t GetPanning();
    int64_t TimeToBytes(int32_t Ms);
    void FileChanged(TObject* Sender);

    // The chain.
    void SetPWaveFormat(const WAVEFORMATEX* Value) override;
    // Raises EMMConverterError "Unable to convert to destination format" when
    // what the converters hand on is not PCM (a format neither can decode).
    void Opened() override;
    void Closed() override;
    void Started() override;
    void Reseting() override;
    void Stopped() override;
    void BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) override;
    bool ExposesOutput() const override { return true; }

    // For inspection (tests, diagnostics); read them on the thread that
    // drives the component, or while no buffer loads.
    TMMCustomFile* Reader() const { return FReader; }
    TMMADPCMConverter* ADPCMConverter() const { return FADPCM; }
    TMMPCMConverter* PCMConverter() const { return FPCM; }
    TMMFadeList& FadeList() { return FFadeList; }
    bool StopAtFadeEnd();
    int32_t StartPosition();
    int64_t Delivered();
    bool IsOpened() const { return FOpened; }
    bool IsFileStarted() const { return FStarted; }

    TNotifyEvent OnChange;
    TMMErrorEvent OnError;
    TNotifyEvent OnFileLoading;
    TNotifyEvent OnFileLoaded;

  protected:
    virtual void FileLoading();
    virtual void FileLoaded();
    virtual void DoChange();
    virtual void DoError(bool& Handled);
    void BeforeDestruction() override;

  private:
    void LoadWith(TMMCustomFileClass FileClass, const std::string& FileName);
    void InitFadeListLocked();
    int32_t GetPositionLocked();
    // The output bytes of the reader's samples left (-1: not known).
    int64_t SourceBytesLeft();
    void RestoreFadeOut();
    void LoadBuffer(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers);
    void FillSilence(TMMWaveHdr* lpWaveHdr);
    bool IsMpeg();
    // The chain from the reader down to this component.
    std::vector<TMMDSPComponent*> InnerChain();
    TMMCustomFile* TakeReader();

    std::recursive_mutex lock_;
    std::atomic<bool> FEnabled{true};
    bool FAtEnd = false;
    bool FEndFillSent = false;
    int64_t FDelivered = 0;
    // Bytes handed out since the start or the last loop: a pass that gave
    // nothing does not loop again.
    int64_t FPassDelivered = 0;
    TMMFadeList FFadeList;
    int32_t FStartPosition = 0;
    int32_t FPlayTime = 0;
    int32_t FPlayLength = 0;
    int64_t FBytesToPlay = 0;
    // Output bytes of the samples the reader had left at the start of the
    // pass; -1 when the reader cannot tell. A decoder hands out whole blocks,
    // and a last block may hold more samples than the file's length.
    int64_t FSourceBytes = -1;
    int32_t FFadeInDuration = 0;
    int32_t FFadeOutDuration = 0;
    bool FRelativeFadeOut = true;
    int32_t FSavedFadeOutPosition = 0;
    int32_t FSavedFadeOutDuration = 0;
    int32_t FVolume = 16384;
    int32_t FPanning = 0;
    bool FFadedOut = false;
    bool FStopAtFadeEnd = false;
    int32_t FFadeOutPosition = INT32_MAX;
    std::atomic<bool> FStarted{false};
    std::atomic<bool> FOpened{false};
    TMMCustomFile* FReader = nullptr;
    // The name last loaded, as given (a reader may shorten what it reports).
    std::string FLoadedName;
    TMMADPCMConverter* FADPCM = nullptr;
    TMMPCMConverter* FPCM = nullptr;
    TMMDecryptMode FDecryptMode = TMMDecryptMode::dmAll;
    TMMDecryptCallback FDecryptCallback = nullptr;
    uint32_t FDecryptUser = 0;
};

// The published form: the player's AudioFile.
class TMMAudioFile : public TMMCustomAudioFile {
  public:
    using TMMCustomAudioFile::TMMCustomAudioFile;
};

// Left and right gains of a volume under a panning (-32768 ... 32768,
// negative towards the left channel): the far side is lowered in proportion.
void AudioFilePanningGains(int32_t Volume, int32_t Panning, int32_t& Left, int32_t& Right);

}  // namespace mm
