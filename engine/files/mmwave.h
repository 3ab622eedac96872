// TMMWave: the wave data object. It owns one wave I/O control block and
// reads, writes, positions and describes the audio behind it: a play range
// (start and end sample), an optional list of cut regions to leave out, the
// play regions that result, a read cursor that walks those regions, and an
// optional play fade list applied while reading. A wave is a file wave (a RIFF
// WAVE file or a raw PCM region of any file) or a memory wave (the whole RIFF
// WAVE image held in memory by the wave). A name "RESOURCE://N" names the
// program's WAVE resource N; "POINTER://" names (an address in a text) are
// refused.
//
// Thread contract: the wave is changed (source, range, cuts, time format) on
// the thread that owns it, the user-interface thread. ReadDataBytes may run
// on another thread (the wave output's buffer loading) while that thread
// positions the wave; the read cursor, the play regions and the control
// block's file position are guarded by one lock, so a positioning waits for a
// read in progress and a read never sees half a positioning. The position and
// the bytes left are atomics: GetPosition and GetBytesLeft read them without
// the lock. Change notices and observer calls run on the thread that made the
// change, never under the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/chain/mmexcept.h"
#include "engine/chain/mmobject.h"
#include "engine/chain/mmtypes.h"
#include "engine/files/mmobserver.h"
#include "engine/files/mmwaveio.h"
#include "engine/pcm/mmcutlist.h"
#include "engine/pcm/mmfade.h"
#include "platform/mmsystem.h"

namespace mm {

class EMMWaveError : public Exception {
public:
    using Exception::Exception;
};

enum class TMMPlayMode : uint8_t { pmSync, pmAsync, pmLoop };

// GetReadFault of a file that ended before the play range did.
inline constexpr int32_t WaveFileEndedShort = -1;

using TMMWaveProgress = std::function<void(TObject* Sender, int32_t CurByte, int32_t NumBytes, bool& Cancel)>;

// Shows or clears the busy cursor while a large memory image is copied; set
// by the program (empty: no cursor).
extern std::function<void(bool Busy)> WaveBusyCursorHook;
// Lets the program process its pending messages during whole-file copies.
extern std::function<void()> WaveProcessMessagesHook;

class TMMWave : public TMMObject {
public:
    TMMWave();
    ~TMMWave() override;

    // Observers.
    void AddObserver(TMMObserver* Observer);
    void RemoveObserver(TMMObserver* Observer);

    // Giving the wave its source. SetPWaveIOCB takes ownership of the block.
    void SetPWaveIOCB(PWAVEIOCB cb);
    PWAVEIOCB GetPWaveIOCB() const { return FIOCB; }
    void SetPWaveFormat(const WAVEFORMATEX* pwfx);
    virtual void SetFileName(const std::string& Name);
    void LoadFromFile(const std::string& Name) { SetFileName(Name); }
    const std::string& GetFileName() const { return FFileName; }
    void CreateFile(const std::string& Name, const WAVEFORMATEX* pwfx);
    void CreateFileC(const std::string& Name, const WAVEFORMATEX* pwfx) { CreateFile(Name, pwfx); }
    virtual void LoadFromStream(const std::vector<uint8_t>& Stream);
    virtual void SaveToStream(std::vector<uint8_t>& Stream) const;
    void ReadData(const std::vector<uint8_t>& Stream) { LoadFromStream(Stream); }
    void WriteData(std::vector<uint8_t>& Stream) const { SaveToStream(Stream); }
    virtual void Assign(TObject* Source);
    void ClearWave();
    void FreeWave();
    bool IsMemWave() const { return FMemory != nullptr; }
    // The memory wave component makes the wave a memory wave (an empty image)
    // before any data arrives, and removes the image when it goes.
    void SetMemoryImage(bool Present);
    const std::vector<uint8_t>* MemoryImage() const { return FMemory.get(); }
    static uint32_t GetStreamWaveIOCB(const std::vector<uint8_t>& Memory, PWAVEIOCB& cb);
    static void FreeWaveIOCB(PWAVEIOCB& cb);

    // Play range and cuts, in the wave's TimeFormat. The cut list is borrowed.
    virtual void SetCutList(TMMCutList* List);
    TMMCutList* GetCutList() const { return FCutList; }
    void SetStartPos(int32_t Value);
    void SetEndPos(int32_t Value);
    int32_t GetStartPos() const;
    int32_t GetEndPos() const;
    void SetTimeFormat(TMMTimeFormats Value);
    TMMTimeFormats GetTimeFormat() const { return FTimeFormat; }
    // A copy of the play regions as they stand.
    std::vector<TMMCutRegion> PlayRegions() const;

    // Opening and reading.
    virtual void OpenFile();
    virtual void CloseFile();
    virtual void ResetFile();
    virtual void InitPlayFadeList(bool Reset);
    void ClearPlayFadeList();
    TMMFadeList* PlayFadeList() const { return FPlayFadeList.get(); }
    void SetIgnoreFades(bool Value);
    bool GetIgnoreFades() const { return FIgnoreFades; }
    virtual void SetPosition(int32_t Value);
    int32_t GetPosition() const;
    int32_t ReadDataBytes(void* Buffer, int32_t Count);
    int32_t ReadDataSamples(void* Buffer, int32_t Count);
    int64_t GetBytesLeft() const { return FBytesLeft.load(); }
    // Why the reads since the file was last opened ended before the play
    // range: 0 when they did not, the errno of a read that failed, or
    // WaveFileEndedShort when the file held less (it was cut after it was
    // opened). The first fault is kept until the next open.
    int32_t GetReadFault() const { return FReadFault.load(); }
    // The samples of the play range that the bytes left still hold, cut at
    // the length where the last block of block-coded data holds more (its
    // fact count ends inside it); -1 while the wave is closed.
    int32_t GetSamplesLeft() const;
    bool IsOpen() const { return FOpen.load(); }

    // Writing (file waves only).
    int32_t WriteDataBytes(const void* Buffer, int32_t Count);
    int32_t WriteDataSamples(const void* Buffer, int32_t Count);

    // Descriptions.
    virtual const WAVEFORMATEX* GetPWaveFormat() const;
    uint8_t* GetPWaveData();
    bool GetEmpty() const { return GetDataSize() == 0; }
    int32_t GetDataSize() const;
    int64_t GetFileSize() const;
    int32_t GetDataOffset() const;
    int32_t GetSampleRate() const;
    uint16_t GetBits() const;
    TMMMode GetMode() const;
    uint16_t GetFormatTag() const;
    std::string GetFormatString() const;
    int32_t GetLengthSamples() const;
    int64_t GetLengthBytes() const;
    int32_t GetLength() const;

    // Conversions between samples, bytes and the time format (0 without a format).
    // Bytes are 64-bit: long waves pass 2^31 bytes. A time format of bytes
    // saturates at the 32-bit range.
    virtual int64_t SamplesToBytes(int32_t Samples) const;
    virtual int32_t BytesToSamples(int64_t Bytes) const;
    virtual int32_t RealSamplesToSamples(int32_t Samples) const { return Samples; }
    virtual int32_t SamplesToRealSamples(int32_t Samples) const { return Samples; }
    virtual int32_t SamplesToTimeFormat(int32_t Samples) const;
    virtual int32_t TimeFormatToSamples(int32_t Value) const;

    // Other settings.
    void SetFileMustExist(bool Value);
    bool GetFileMustExist() const { return FFileMustExist; }
    void SetIOBufSize(int32_t Value);
    int32_t GetIOBufSize() const { return FIOBufferSize; }
    // Plays the wave's file (or image) through the simple sound service
    // (platform/simple_sound.h): pmSync returns when it has played, pmAsync
    // at once, pmLoop at once and repeats until stopped.
    bool PlaySound(TMMPlayMode Mode);
    void StopSound();
    virtual void Progress(int32_t CurByte, int32_t NumBytes, bool& Cancel);

    // Whole-file operations and annotations.
    void SaveToFile(const std::string& Name);
    void ConvertFile(const std::string& Name, const WAVEFORMATEX* pwfx);
    void ImportFromRaw(const std::string& Name, int32_t Bits, int32_t Channels, int32_t SampleRate);
    std::string GetInfoChunk(const std::string& Id) const;
    void SetInfoChunk(const std::string& Id, const std::string& Value);
    void SetDispChunk(const std::string& Text, bool Bitmap);

    TMMWaveProgress OnProgress;

protected:
    virtual int32_t ReadInternal(void* Buffer, int32_t Count);
    void Changed() override;
    // Derived waves that need play fades build the list at InitPlayFadeList.
    std::unique_ptr<TMMFadeList> FPlayFadeList;

private:
    void BuildRegions();
    // The samples read since the start of the play range, at most its length.
    int32_t ReadSamples() const;
    void ClearWaveLocked();
    void TakeBlock(PWAVEIOCB cb);
    void CopyFile(const std::string& Name, const WAVEFORMATEX* Target);
    void SetResourceName(const std::string& Name, const std::string& Resource);

    mutable std::recursive_mutex FLock;  // cursor, regions, block position
    std::unique_ptr<std::vector<uint8_t>> FMemory;
    PWAVEIOCB FIOCB = nullptr;
    std::string FFileName;
    bool FFileMustExist = true;
    int32_t FIOBufferSize = 32768;
    TMMTimeFormats FTimeFormat = TMMTimeFormats::tfSample;
    int32_t FStartSample = 0;
    int32_t FEndSample = 0;
    std::atomic<int32_t> FPosition{0};
    std::atomic<int64_t> FBytesLeft{0};
    int64_t FPlayLenBytes = 0;
    TMMCutList* FCutList = nullptr;
    TMMCutList FRegions;
    int32_t FRegionIndex = 0;
    int64_t FRegionBytesLeft = 0;
    std::atomic<bool> FOpen{false};
    bool FUpdating = false;
    bool FChangePending = false;
    bool FIgnoreFades = false;
    bool FLastReadWasEndBlock = false;  // the last read gave the zero end block
    std::atomic<int32_t> FReadFault{0};
    TMMObservable FObservable;
};

}  // namespace mm
