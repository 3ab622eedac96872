// The engine's two readers as the playback roads see them: PCMFile, a wave
// file component whose wave object holds a raw PCM control block, and
// MpegFile, the MPEG reader. Both keep milliseconds at their interface.
//
// Thread contract: user-interface thread, as the roads' interfaces say.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "app/playback_roads.h"
#include "engine/chain/mmdspinterface.h"
#include "engine/chain/mmobject.h"
#include "engine/files/mmmpeg.h"
#include "engine/files/mmwavefile.h"

namespace quelmo {

class WaveFileRoad : public PcmRoad {
  public:
    WaveFileRoad();
    mm::TMMDSPComponent* component() override { return file_.get(); }
    void SetPWaveIOCB(mm::PWAVEIOCB cb) override { file_->Wave()->SetPWaveIOCB(cb); }
    void SetEnabled(bool on) override { file_->SetEnabled(on); }
    int32_t GetLength() override { return file_->Wave()->GetLength(); }
    int32_t GetPosition() override { return file_->Wave()->GetPosition(); }
    void SetPosition(int32_t ms) override { file_->Wave()->SetPosition(ms); }
    void SetEndPos(int32_t ms) override { file_->Wave()->SetEndPos(ms); }
    int32_t GetSampleRate() override { return file_->Wave()->GetSampleRate(); }
    ReadFault readFault() override;

  private:
    mm::ComponentPtr<mm::TMMWaveFile> file_;
};

// The link behind the MPEG reader that ends its feed at a byte position of
// the decoded audio: the reader has no end position of its own. It also
// keeps why the feed ended before the stream's play time: the decoder
// library's error (the reader's OnError hands it over) or a stream that ran
// out early. A feed that has nothing more ends with one silent sample frame,
// as the readers end theirs: a load of nothing is a failure to the output.
// The counts are set on the user-interface thread while no load runs (before
// a start, while paused), and the fault is read there once the output has
// stopped; loads run where the output loads buffers.
class MpegFeedEnd : public mm::TMMDSPInterface {
  public:
    // A new stream of `length` bytes of decoded audio: fed from 0, no fault.
    void startFeed(int64_t length);
    // Bytes of decoded audio at which the feed ends; -1: none.
    void setEnd(int64_t bytes) { end_ = bytes; }
    // Where the reader's next load starts, in bytes of decoded audio.
    void setFed(int64_t bytes) { fed_ = bytes; }
    // The library's error that ended the feed (the first is kept).
    void noteFailure(const std::string& text);
    ReadFault fault() const;
    void BufferLoad(mm::TMMWaveHdr* hdr, bool& more) override;

  private:
    std::atomic<int64_t> end_{-1};
    std::atomic<int64_t> fed_{0};
    std::atomic<int64_t> length_{0};
    mutable std::mutex fault_lock_;
    ReadFault fault_;  // under fault_lock_
};

class MpegFileRoad : public MpegRoad {
  public:
    MpegFileRoad();
    mm::TMMDSPComponent* component() override { return end_.get(); }
    void SetFileOffset(int32_t start, int32_t second) override { file_->SetFileOffset(start, second); }
    void SetFileName(const std::string& path) override;
    void LoadFromFile(const std::string& path) override;
    void SetEnabled(bool on) override { file_->SetEnabled(on); }
    int32_t GetPlayTime() override { return file_->GetPlayTime(); }
    int32_t GetPositionMs() override { return file_->GetPositionMs(); }
    void SetPositionMs(int32_t ms) override;
    int32_t GetSampleRate() override { return file_->GetSampleRate(); }
    int32_t GetChannels() override;
    void SetEndMs(int32_t ms) override;
    ReadFault readFault() override { return end_->fault(); }
    // The reader itself (tests reach its decoder through it).
    mm::TMMMPEGFile& reader() { return *file_; }

  private:
    void start_feed();
    int64_t bytes_of(int32_t ms) const;

    mm::ComponentPtr<mm::TMMMPEGFile> file_;
    mm::ComponentPtr<MpegFeedEnd> end_;
};

}  // namespace quelmo
