// TMMMPEGFile: the MPEG reader of the processing chain. It owns one decoder
// (TMMMpeg), opens the stream when the chain opens, puts back the frame
// position when the chain first starts and fills every buffer the chain pulls
// with decoded 16-bit PCM. Also the free routines that test MPEG files and
// read their stream information.
//
// Thread contract: created, configured, positioned and notified (Opened,
// Started, Stopped, Closed) on the user-interface thread; BufferLoad runs on
// the thread that loads the wave output's buffers. The flags both sides read
// are atomic; the decoder library locks each instance, so the position may be
// polled while a buffer is decoded. The player pauses the output before it
// moves the position. Destruction (a plain delete or Free) first waits for a
// load in progress to return, then closes the stream; a load decodes its
// buffer piece by piece and gives up between pieces once its refill is
// cancelled (RefillCancelled), so that wait lasts one piece at most.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/files/mmcustomfile.h"
#include "engine/files/mmmpegdecoder.h"
#include "engine/files/mmmpegtypes.h"

namespace mm {

bool IsMpegFileEx(const std::string& FileName, TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                  TMMDecryptMode DecryptMode);
bool IsMpegFile(const std::string& FileName);
bool GetMpegFileInfoExx(const std::string& FileName, TMpegFileInfo& Info, bool Scan,
                        TMMDecryptCallback DecryptCallback, uint32_t DecryptUser, TMMDecryptMode DecryptMode);
bool GetMpegFileInfoEx(const std::string& FileName, TMpegFileInfo& Info, TMMDecryptCallback DecryptCallback,
                       uint32_t DecryptUser, TMMDecryptMode DecryptMode);
bool GetMpegFileInfo(const std::string& FileName, TMpegFileInfo& Info);

// How much one decoder call of a buffer load decodes at most (one stereo
// frame of 1152 samples): a cancelled refill ends after this much.
inline constexpr int32_t MpegReadPiece = 4608;

class TMMMPEGFile : public TMMCustomFile {
  public:
    explicit TMMMPEGFile(TMMComponent* AOwner = nullptr);
    ~TMMMPEGFile() override;

    static TMMCustomFileClass ClassRef();
    TMMCustomFileClass FileClass() const override { return ClassRef(); }

    // The chain.
    void Opened() override;
    void Closed() override;
    void Started() override;
    void Stopped() override;
    void BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) override;
    bool ExposesOutput() const override { return true; }

    // The reader interface.
    int32_t GetOptimalReadSize() override { return FMpeg->GetBytesPerFrame(); }
    void SetTrailingHeader(int32_t Value) override { FMpeg->SetTrailingHeader(Value); }
    int32_t GetTrailingHeader() override { return FMpeg->GetTrailingHeader(); }
    bool GetEmpty() override { return FMpeg->GetEmpty(); }
    int32_t GetPlayTime() override { return FMpeg->GetTime(); }
    std::string GetFileName() override { return FMpeg->GetFileName(); }
    void SetFileName(const std::string& Value) override { FMpeg->SetFileName(Value); }
    int32_t GetPosition() override { return FMpeg->GetPosition(); }
    void SetPosition(int32_t Value) override { FMpeg->SetPosition(Value); }
    int32_t GetPositionMs() override { return FMpeg->GetPositionMs(); }
    void SetPositionMs(int32_t Value) override { FMpeg->SetPositionMs(Value); }
    int32_t GetSampleRate() override { return FMpeg->GetSampleRate(); }
    int32_t GetBitrate() override { return FMpeg->GetBitRate(); }
    void AbortReading() override;
    void SetDecryptCallback(TMMDecryptCallback Callback, uint32_t DecryptUser) override;
    void SetDecryptMode(TMMDecryptMode Mode) override;
    void ScanFile(bool Value, uint32_t User, TMMScanProgress Progress) override {
        FMpeg->ScanFile(Value, User, Progress);
    }
    void ScanFileEx(uint32_t User, TMMScanProgressEx Progress) override { FMpeg->ScanFileEx(User, Progress); }
    void EncryptFile(const std::string& Target, uint32_t User, TMMDecryptCallback Callback,
                     TMMScanProgress Progress) override {
        FMpeg->EncryptFile(Target, User, Callback, Progress);
    }
    bool ReadID3Tag(TTAGInfo& Tag) override { return FMpeg->ReadID3Tag(Tag); }

    // Of this reader.
    void LoadFromFile(const std::string& Name) { FMpeg->LoadFromFile(Name); }
    void SetFileOffset(int32_t Start, int32_t Second) { FMpeg->SetFileOffset(Start, Second); }
    void SetExactPos(bool Value) { FMpeg->SetExactpos(Value); }
    bool GetExactPos() const { return FMpeg->GetExactpos(); }
    TMpegVersion GetVersion() { return FMpeg->GetVersion(); }
    int32_t GetLayer() { return FMpeg->GetLayer(); }
    TSampleMode GetMode() { return FMpeg->GetMode(); }
    void SetVersion(TMpegVersion) {}
    void SetLayer(int32_t) {}
    void SetMode(TSampleMode) {}
    int32_t GetTimePerFrame() { return FMpeg->GetTimePerFrame(); }
    int32_t GetBytesPerFrame() { return FMpeg->GetBytesPerFrame(); }
    int32_t GetFrames() { return FMpeg->GetFrames(); }
    void SetChannelMode(TChannelMode Mode) { FMpeg->SetChannelMode(Mode); }
    TChannelMode GetChannelMode() { return FMpeg->GetChannelMode(); }
    void FreeMpeg() { FMpeg->FreeMpeg(); }
    TMpegFileInfo GetFileInfo() const { return FMpeg->GetInfo(); }
    void SetReversed(bool Value) { FMpeg->Reversed = Value; }
    bool GetReversed() const { return FMpeg->Reversed; }

    void OpenFile();
    void CloseFile();
    int32_t ReadDataBytes(void* Buffer, int32_t Length);

    // Null source: forget the file and announce it; another MPEG reader: take
    // over its decoder's selection.
    void Assign(const TObject* Source);

    TMMMpeg* Mpeg() const { return FMpeg.get(); }
    bool IsFileOpened() const { return FileOpened; }
    bool IsRunning() const { return Running; }

    TMMErrorEvent OnError;

  protected:
    virtual void DoError(bool& Handled);
    void BeforeDestruction() override;

  private:
    void MpegChanged(TObject* Sender);

    std::unique_ptr<TMMMpeg> FMpeg;
    std::atomic<int32_t> SavedPosition{0};
    std::atomic<bool> FileOpened{false};
    std::atomic<bool> Running{false};
};

}  // namespace mm
