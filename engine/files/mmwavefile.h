// The wave file components: a TMMWave at the head of a processing chain.
// TMMCustomWaveFile implements the reader interface over its own wave: on the
// pull road it fills each buffer the chain asks for from the wave, region by
// region, and tells the chain whether more will follow; with an Input it
// records what passes through it into the wave's file. TMMWaveFile publishes
// it; TMMCustomMemoryWave / TMMMemoryWave do the same over a memory wave.
//
// Thread contract: the state notifications (Opened ... Closed), SetWave and
// the reader operations run on the thread that drives the chain (the
// user-interface thread). BufferLoad and BufferReady run on the thread that
// loads the wave output's buffers (the starting thread, then the callback
// thread); OnLooping fires there. A load reads its buffer piece by piece
// and gives up between pieces once its refill is cancelled (RefillCancelled),
// so a stop or close waits for one piece of a slow file at most. The started
// and opened flags are atomics, since the loading thread reads them; the wave
// guards its own cursor.
// OnOpen and OnClose are moved to the main thread with GlobalSynchronize.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/files/mmcustomfile.h"
#include "engine/files/mmobserver.h"
#include "engine/files/mmwave.h"

namespace mm {

// How much one read of a buffer load takes from the wave at most (rounded
// down to whole sample frames): a cancelled refill ends after this much.
inline constexpr int32_t WaveReadPiece = 4096;

class TMMCustomWaveFile : public TMMCustomFile {
public:
    explicit TMMCustomWaveFile(TMMComponent* AOwner = nullptr);
    ~TMMCustomWaveFile() override;

    struct Class : TMMCustomFileClassInfo {
        std::string ClassName() const override { return "TMMWaveFile"; }
        TMMAudioFileType GetFileType() const override { return TMMAudioFileType::ftWave; }
        bool IsValidFile(const std::string& FileName, TMMDecryptCallback, uint32_t, TMMDecryptMode) const override;
        bool GetFileInfoEx(const std::string& FileName, TMMAudioFileInfo& Info, bool Scan, TMMDecryptCallback,
                           uint32_t, TMMDecryptMode) const override;
        std::string GetFilter() const override;
        std::string GetExtensions() const override { return "*.wav"; }
        TMMCustomFile* Create(TMMComponent* Owner) const override;
    };
    static TMMCustomFileClass ClassRef();
    TMMCustomFileClass FileClass() const override { return ClassRef(); }

    TMMWave* Wave() const { return FWave; }
    // Takes a copy of the other wave's source and settings (the owned wave stays).
    void SetWave(TMMWave* Value);

    int32_t GetOptimalReadSize() override;
    bool GetEmpty() override;
    int32_t GetPlayTime() override;
    std::string GetFileName() override;
    void SetFileName(const std::string& Value) override;
    void LoadFromFile(const std::string& Value) { SetFileName(Value); }
    void SaveToFile(const std::string& Value);
    bool PlaySound(TMMPlayMode Mode);
    void StopSound();
    int32_t GetPosition() override;
    void SetPosition(int32_t Value) override;
    int32_t GetPositionMs() override;
    int64_t GetSamplesLeft() override;
    void SetPositionMs(int32_t Value) override;

    void SetPWaveFormat(const WAVEFORMATEX* Value) override;
    void Opened() override;
    void Closed() override;
    void Started() override;
    void Stopped() override;
    void Reseting() override;
    void BufferReady(TMMWaveHdr* lpWaveHdr) override;
    void BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) override;

    bool ExposesInput() const override { return true; }
    bool ExposesOutput() const override { return true; }

    bool OverwriteExisting = true;
    TNotifyEvent OnOpen;
    TNotifyEvent OnClose;
    TNotifyEvent OnLooping;

    // The byte that fills buffers while not started or disabled.
    uint8_t SilenceByte() const { return static_cast<uint8_t>(FSilence.load() & 0xFF); }

protected:
    void DoChanged() override;
    virtual void DoOpen();
    virtual void DoClose();
    void BeforeDestruction() override;
    // Replaces the owned wave object (nil allowed); the observer follows it.
    void SetWaveEx(TMMWave* Value);

private:
    void DeliverLateEvents();
    void WaveChanged(TMMObserver* Sender, TObject* Data);
    void RecordBuffer(TMMWaveHdr* lpWaveHdr);

    TMMWave* FWave = nullptr;
    TMMObserver FObserver;
    int32_t FStartPos = 0;
    std::atomic<uint16_t> FSilence{128};
    std::atomic<bool> FOpened{false};
    std::atomic<bool> FStarted{false};
    bool FTornDown = false;
};

class TMMWaveFile : public TMMCustomWaveFile {
public:
    using TMMCustomWaveFile::TMMCustomWaveFile;
};

class TMMCustomMemoryWave : public TMMCustomWaveFile {
public:
    explicit TMMCustomMemoryWave(TMMComponent* AOwner = nullptr);
    ~TMMCustomMemoryWave() override;

    bool ExposesInput() const override { return false; }
};

class TMMMemoryWave : public TMMCustomMemoryWave {
public:
    using TMMCustomMemoryWave::TMMCustomMemoryWave;
};

}  // namespace mm
