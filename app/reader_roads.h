// The engine's two readers as the playback roads see them: PCMFile, a wave
// file component whose wave object holds a raw PCM control block, and
// MpegFile, the MPEG reader. Both keep milliseconds at their interface.
//
// Thread contract: user-interface thread, as the roads' interfaces say.
#pragma once

#include "app/playback_roads.h"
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

  private:
    mm::ComponentPtr<mm::TMMWaveFile> file_;
};

class MpegFileRoad : public MpegRoad {
  public:
    MpegFileRoad();
    mm::TMMDSPComponent* component() override { return file_.get(); }
    void SetFileOffset(int32_t start, int32_t second) override { file_->SetFileOffset(start, second); }
    void SetFileName(const std::string& path) override { file_->SetFileName(path); }
    void LoadFromFile(const std::string& path) override { file_->LoadFromFile(path); }
    void SetEnabled(bool on) override { file_->SetEnabled(on); }
    int32_t GetPlayTime() override { return file_->GetPlayTime(); }
    int32_t GetPositionMs() override { return file_->GetPositionMs(); }
    void SetPositionMs(int32_t ms) override { file_->SetPositionMs(ms); }
    int32_t GetSampleRate() override { return file_->GetSampleRate(); }

  private:
    mm::ComponentPtr<mm::TMMMPEGFile> file_;
};

}  // namespace quelmo
