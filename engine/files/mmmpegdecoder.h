// TMMMpeg: one instance of the MPEG decoder library, holding the stream
// information and the 16-bit PCM output format. Every library call that
// returns a code other than 0 raises EMMMpegError with the library's text.
//
// Thread contract: created, configured and positioned on the user-interface
// thread; ReadDataBytes (and the reader's buffer loads) run on the thread
// that loads the wave output's buffers. The library takes a lock per instance,
// so GetPosition/GetPositionMs may be polled while another thread decodes;
// StreamOpen is atomic for the same reason. Info and WaveFormat change when
// a file is selected, scanned or the channel mode changes, which the player
// does while the output is stopped, and the frame count and length also when
// the library finds the end of a stream while it plays: its notify routine
// then runs on the decoding thread. So Info is written and read under
// InfoLock (GetInfo() takes a copy), and WaveFormat is written only when it
// changes. Whether a file is selected is kept here too (Selected): the
// library answers that under the instance's lock, which a read blocked on a
// stalled store holds for as long as it stalls, and the user-interface thread
// asks it of every getter while a cart plays. So no getter of the stream's
// information waits on a read.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/chain/mmexcept.h"
#include "engine/chain/mmobject.h"
#include "engine/files/mmcustomfile.h"
#include "engine/files/mmmpegtypes.h"
#include "platform/mmsystem.h"

namespace mm {

class EMMMpegError : public Exception {
  public:
    using Exception::Exception;
};

// Fills a tag record from a 128-byte ID3v1 block (Title, Artist, Album, Year,
// Comment, Track, Genre and, for a known genre, its text; TagFlag false).
void MpegTagFromBlock(const uint8_t* Block, TTAGInfo& Tag);

// The scratch block of the forward decoding after a positioning.
inline constexpr int32_t MpegScratchBytes = 9216;

class TMMMpeg : public TMMObject {
  public:
    TMMMpeg();
    ~TMMMpeg() override;

    std::string GetErrorText(int32_t Code);
    void FreeMpeg();
    void SetWaveParams();

    void SetTrailingHeader(int32_t Value);
    int32_t GetTrailingHeader() const { return FTrailingHeader; }
    void SetFileOffset(int32_t Start, int32_t Second);
    void SetExactpos(bool Value);
    bool GetExactpos() const { return FExactposition; }
    void SetFileName(const std::string& Name);
    void LoadFromFile(const std::string& Name) { SetFileName(Name); }
    std::string GetFileName();
    // Null when empty, else the output format.
    WAVEFORMATEX* GetPWaveFormat();

    TMpegVersion GetVersion();
    int32_t GetLayer();
    TSampleMode GetMode();
    int32_t GetBitRate();
    int32_t GetSampleRate();
    int32_t GetFrames();
    int32_t GetTime();
    int32_t GetTimePerFrame();
    int32_t GetBytesPerFrame();

    void SetChannelMode(TChannelMode Mode);
    TChannelMode GetChannelMode();
    bool GetEmpty();
    bool GetDone();
    int32_t GetPosition();
    void SetPosition(int32_t Frame);
    void SetPositionMs(int32_t Ms);
    int32_t GetPositionMs();

    void OpenFile();
    void CloseFile();
    void ResetFile();
    int32_t ReadDataBytes(void* Buffer, int32_t Length);
    void AbortReading();

    void ScanFile(bool Flag, uint32_t User, MpegProgressProc Progress);
    void ScanFileEx(uint32_t User, MpegProgressExProc Progress);
    void EncryptFile(const std::string& Dest, uint32_t Value, MpegDecryptProc Callback,
                     MpegProgressProc Progress);
    // The 128-byte ID3v1 block; false when empty or the file has none.
    bool ReadID3Block(uint8_t* Block);
    // False when empty or without a tag; else the tag's fields.
    bool ReadID3Tag(TTAGInfo& Tag);

    // Null source: forget the file and announce it; another TMMMpeg: take its
    // trailing header, file name, channel mode and frame position.
    void Assign(const TObject* Source);

    // A copy of Info, taken under InfoLock.
    TMpegFileInfo GetInfo() const;

    int32_t Handle = 0;
    int32_t FTrailingHeader = 0;
    bool FExactposition = false;
    TMpegFileInfo Info{};  // under InfoLock
    WAVEFORMATEX WaveFormat{};
    mutable std::mutex InfoLock;
    // What the library said last of the selection; refreshed by every call
    // that may change it (SetFileName, FreeMpeg, OpenFile) and by the
    // library's notices, which every other change of the selection sends.
    std::atomic<bool> Selected{false};
    std::atomic<bool> StreamOpen{false};
    bool Reversed = false;

  protected:
    void Changed() override;

  private:
    static void Notify(int32_t Value, void* User);
    // Fetches the library's stream information into Info.
    void FetchInfo();
    // Asks the library whether a file is selected (under its lock) into Selected.
    void RefreshSelected();
    // Raises EMMMpegError with the code's text (and a suffix) unless Code is 0.
    void Check(int32_t Code, const std::string& Suffix = {});
};

}  // namespace mm
