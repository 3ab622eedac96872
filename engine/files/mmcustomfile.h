// TMMCustomFile: the interface every audio file reader of the engine
// implements (the wave file reader, the MPEG reader). A reader is the head
// link of a processing chain and fills the buffers the chain pulls.
//
// Class-level questions (file type, is this file mine, file information,
// filter, extensions) are asked of a reader class without an instance through
// its class reference, a TMMCustomFileClass descriptor; the descriptor also
// makes instances. Operations that a reader does not implement raise
// EAbstractError.
//
// Thread contract: as TMMDSPComponent. The class descriptors are constant
// objects and may be asked from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/chain/mmdsp.h"
#include "engine/chain/mmexcept.h"
#include "engine/chain/mmobject.h"

namespace mm {

enum class TMMAudioFileType : uint8_t { ftNone, ftWave, ftMpeg, ftWMA, ftVorbis, ftCDA };
enum class TMMDecryptMode : uint8_t { dmAll, dmFrames };

// The decryption routine handed to readers with a user value and a mode;
// only the MPEG reader uses it: its decoder library calls it on each unit of
// an encrypted file with the unit's length and the user value, and the same
// form encrypts (see codecs/mpeg/mmmpeg32.h for the units).
using TMMDecryptCallback = void (*)(void* Buffer, int32_t Length, int32_t Value);
// Progress routines of scanning and encrypting.
using TMMScanProgress = void (*)(int32_t Percent, uint32_t User);
using TMMScanProgressEx = void (*)(int32_t Percent, uint32_t A, uint32_t B, uint32_t C);

struct TTAGInfo {
    std::string Title;
    std::string Artist;
    std::string Album;
    std::string Year;
    std::string Comment;
    uint16_t Track = 0;
    uint8_t Genre = 0;
    std::string GenreText;
    bool TagFlag = false;
};

struct TMMAudioFileInfo {
    TMMAudioFileType FileType = TMMAudioFileType::ftNone;
    int32_t PlayTime = 0;  // ms
    int32_t Layer = 0;
    int32_t BitRate = 0;
    double TimePerFrame = 0;
    TTAGInfo Tag;
};

// The error event of the readers and the audio-file component: a handler that
// sets Handled keeps the error from being raised.
using TMMErrorEvent = std::function<void(TObject* Sender, bool& Handled)>;

class TMMCustomFile;

// The class reference of a reader class: the class questions and the virtual
// constructor. The defaults answer "no", so a class that does not override
// them is never chosen.
class TMMCustomFileClassInfo {
public:
    virtual ~TMMCustomFileClassInfo() = default;
    virtual std::string ClassName() const = 0;
    virtual TMMAudioFileType GetFileType() const { return TMMAudioFileType::ftNone; }
    virtual bool IsValidFile(const std::string& FileName, TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                             TMMDecryptMode DecryptMode) const;
    virtual bool GetFileInfoEx(const std::string& FileName, TMMAudioFileInfo& Info, bool Scan,
                               TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                               TMMDecryptMode DecryptMode) const;
    virtual std::string GetFilter() const { return {}; }
    virtual std::string GetExtensions() const { return {}; }
    // A new reader of this class owned by Owner (free it with Free()).
    virtual TMMCustomFile* Create(TMMComponent* Owner) const = 0;
};
using TMMCustomFileClass = const TMMCustomFileClassInfo*;

class TMMCustomFile : public TMMDSPComponent {
public:
    explicit TMMCustomFile(TMMComponent* AOwner = nullptr);

    // The class reference of this instance's class.
    virtual TMMCustomFileClass FileClass() const = 0;

    virtual int32_t GetOptimalReadSize();
    virtual void SetTrailingHeader(int32_t Value);
    virtual int32_t GetTrailingHeader();
    virtual bool GetEmpty();
    virtual int32_t GetPlayTime();
    virtual std::string GetFileName();
    virtual void SetFileName(const std::string& Value);
    virtual bool GetEnabled() { return Enabled; }
    virtual void SetEnabled(bool Value) { Enabled = Value; }
    virtual int32_t GetPosition();
    virtual void SetPosition(int32_t Value);
    virtual int32_t GetPositionMs();
    virtual void SetPositionMs(int32_t Value);
    // The source samples the stream still holds from the read position to
    // its end, -1 when the reader cannot tell (the audio-file component then
    // hands out all its decoder gives).
    virtual int64_t GetSamplesLeft() { return -1; }
    // Writer of the read-only information properties: ignores the value.
    virtual void SetLongint(int32_t) {}
    virtual int32_t GetSampleRate();
    virtual int32_t GetChannels();
    virtual int32_t GetBitrate() { return 0; }
    virtual void AbortReading() {}
    virtual void SetDecryptCallback(TMMDecryptCallback Callback, uint32_t DecryptUser);
    virtual void SetDecryptMode(TMMDecryptMode Mode);
    virtual void ScanFile(bool Value, uint32_t User, TMMScanProgress Progress);
    virtual void ScanFileEx(uint32_t User, TMMScanProgressEx Progress);
    virtual void EncryptFile(const std::string& Target, uint32_t User, TMMDecryptCallback Callback,
                             TMMScanProgress Progress);
    virtual bool ReadID3Tag(TTAGInfo& Tag);

    TNotifyEvent OnChange;
    TNotifyEvent OnChanged;

protected:
    // Fires OnChange, then OnChanged, each when assigned.
    virtual void DoChanged();

    std::atomic<bool> Enabled{true};  // read by the buffer-loading thread
};

}  // namespace mm
