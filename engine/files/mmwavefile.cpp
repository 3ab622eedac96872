/*
 * Puts a TMMWave at the head of a processing chain and drives it from the chain's state notices
 * and buffer calls. The nested Class answers questions about files without building a component:
 * whether a name is a wave, its play time, its filter, and a new component for it. Opened chooses
 * between recording and playing. With an Input, the wave's file is created or opened in the
 * input's format, and each buffer that passes is written to it. Without one, an existing wave is
 * opened, and Started puts back the position found at open. BufferLoad then fills each buffer from
 * the wave in frame-aligned pieces and handles looping. Closed closes the file and moves OnClose
 * to the main thread. The memory wave classes only give the owned wave a memory image for its
 * lifetime.
 */
#include "engine/files/mmwavefile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "engine/chain/mmdisk.h"
#include "engine/chain/mmdspthread.h"
#include "engine/chain/mmmessages.h"
#include "engine/chain/mmrefill.h"
#include "platform/ascii.h"
#include "platform/path_text.h"

namespace mm {

// ---------------------------------------------------------------- class questions

bool TMMCustomWaveFile::Class::IsValidFile(const std::string& FileName, TMMDecryptCallback, uint32_t,
                                           TMMDecryptMode) const {
    // An empty name is refused outright. A name with no extension is still probed. A name whose
    // extension is not in GetExtensions is refused without the file being opened.
    if (FileName.empty()) return false;
    const std::string ext(quelmo::file_extension(FileName));
    if (!ext.empty() && !quelmo::contains_nocase(GetExtensions(), ext)) return false;
    return wioIsWaveFile(FileName.c_str(), WIO_FILE);
}

// Parses only the header into a temporary block, copies out what is needed and frees the block.
// The play time comes from the block's sample count, which the fact chunk may have shortened.
bool TMMCustomWaveFile::Class::GetFileInfoEx(const std::string& FileName, TMMAudioFileInfo& Info, bool,
                                             TMMDecryptCallback, uint32_t, TMMDecryptMode) const {
    PWAVEIOCB cb = nullptr;
    if (FileName.empty() || wioReadFileInfo(cb, FileName.c_str(), mmioFOURCC('W', 'A', 'V', 'E'), WIO_FILE) != 0 || !cb)
        return false;
    Info = TMMAudioFileInfo{};
    Info.FileType = TMMAudioFileType::ftWave;
    Info.PlayTime = wioSamplesToTime(&cb->Format, static_cast<int32_t>(cb->SampleCount));
    Info.Tag.Title = std::filesystem::path(FileName).filename().string();
    wioFreeFileInfo(cb);
    return true;
}

std::string TMMCustomWaveFile::Class::GetFilter() const { return LoadResStr(4); }

// The caller owns the new component.
TMMCustomFile* TMMCustomWaveFile::Class::Create(TMMComponent* Owner) const { return new TMMWaveFile(Owner); }

// The function-local static makes one class object for the whole program, and its address serves
// as the class reference that every instance returns.
TMMCustomFileClass TMMCustomWaveFile::ClassRef() {
    static const Class c;
    return &c;
}

// ---------------------------------------------------------------- life

TMMCustomWaveFile::TMMCustomWaveFile(TMMComponent* AOwner) : TMMCustomFile(AOwner) {
    // Every change notice from the owned wave ends in DoChanged, so OnChange and OnChanged fire
    // for changes made through the wave directly.
    FObserver.OnNotify = [this](TMMObserver* Sender, TObject* Data) { WaveChanged(Sender, Data); };
    SetWaveEx(new TMMWave());
}

// The teardown runs once, guarded by FTornDown, whichever of this and the destructor gets there
// first. Buffer work must end before Closed, because a load on the other thread reads the wave.
// OnChange is cleared so that freeing the wave raises no notice into a half-destroyed component.
void TMMCustomWaveFile::BeforeDestruction() {
    if (!FTornDown) {
        FTornDown = true;
        EndBufferWork();  // a load in progress uses the wave
        Closed();
        if (FWave) FWave->OnChange = nullptr;
        SetWaveEx(nullptr);
        DeliverLateEvents();
    }
    TMMCustomFile::BeforeDestruction();
}

// Repeats the teardown for a component destroyed without BeforeDestruction. The Closed call is
// qualified so that it names this class's version.
TMMCustomWaveFile::~TMMCustomWaveFile() {
    if (!FTornDown) {
        FTornDown = true;
        EndBufferWork();
        TMMCustomWaveFile::Closed();
        if (FWave) FWave->OnChange = nullptr;
        SetWaveEx(nullptr);
        DeliverLateEvents();
    }
}

void TMMCustomWaveFile::DeliverLateEvents() {
    // An OnOpen or OnClose that the main thread could not take in time waits
    // in its call queue and refers to this component: deliver it now.
    if (IsMainThread()) CheckSynchronize();
}

// Copies the other wave into the owned one with Assign; the owned object itself is never replaced.
// The same pointer, or no owned wave, does nothing.
void TMMCustomWaveFile::SetWave(TMMWave* Value) {
    if (Value != FWave && FWave) FWave->Assign(Value);
}

// The component owns the wave and deletes the old one. The observer comes off first, so deleting
// the wave notifies nobody.
void TMMCustomWaveFile::SetWaveEx(TMMWave* Value) {
    if (Value == FWave) return;
    if (FWave) {
        FWave->RemoveObserver(&FObserver);
        delete FWave;
    }
    FWave = Value;
    if (FWave) FWave->AddObserver(&FObserver);
}

// ---------------------------------------------------------------- reader interface

int32_t TMMCustomWaveFile::GetOptimalReadSize() {
    // One block is the smallest unit the wave can be read in; 0 without a format.
    const WAVEFORMATEX* f = GetPWaveFormat();
    return f ? f->nBlockAlign : 0;
}

bool TMMCustomWaveFile::GetEmpty() { return !FWave || FWave->GetEmpty(); }

int32_t TMMCustomWaveFile::GetPlayTime() {
    const WAVEFORMATEX* f = GetPWaveFormat();
    if (!f || !FWave) return 0;
    return wioSamplesToTime(f, FWave->TimeFormatToSamples(FWave->GetDataSize()));
}

std::string TMMCustomWaveFile::GetFileName() { return FWave ? FWave->GetFileName() : std::string(); }
void TMMCustomWaveFile::SetFileName(const std::string& Value) { FWave->LoadFromFile(Value); }
void TMMCustomWaveFile::SaveToFile(const std::string& Value) { FWave->SaveToFile(Value); }
bool TMMCustomWaveFile::PlaySound(TMMPlayMode Mode) { return FWave->PlaySound(Mode); }
void TMMCustomWaveFile::StopSound() { FWave->StopSound(); }
int32_t TMMCustomWaveFile::GetPosition() { return FWave->GetPosition(); }
void TMMCustomWaveFile::SetPosition(int32_t Value) { FWave->SetPosition(Value); }

// Converts the time-format position to samples, then to milliseconds. For example, sample 22050 at
// 44100 Hz gives 500.
int32_t TMMCustomWaveFile::GetPositionMs() {
    const WAVEFORMATEX* f = FWave->GetPWaveFormat();
    return f ? wioSamplesToTime(f, FWave->TimeFormatToSamples(FWave->GetPosition())) : 0;
}

// An empty wave reports -1, which keeps it apart from a wave that has 0 samples left.
int64_t TMMCustomWaveFile::GetSamplesLeft() {
    return FWave->GetEmpty() ? -1 : FWave->GetSamplesLeft();
}

// The inverse of GetPositionMs, from milliseconds to samples to the time format. Without a format
// the call is ignored.
void TMMCustomWaveFile::SetPositionMs(int32_t Value) {
    const WAVEFORMATEX* f = FWave->GetPWaveFormat();
    if (!f) return;
    FWave->SetPosition(FWave->SamplesToTimeFormat(wioTimeToSamples(f, Value)));
}

// ---------------------------------------------------------------- format and notices

void TMMCustomWaveFile::SetPWaveFormat(const WAVEFORMATEX* Value) {
    TMMCustomFile::SetPWaveFormat(Value);
    const WAVEFORMATEX* f = GetPWaveFormat();
    // 8-bit PCM is unsigned and centred on 128, so its silence is 128. Every other format, 16-bit
    // PCM for example, is silent at 0.
    FSilence = (f && f->wFormatTag == WAVE_FORMAT_PCM && f->wBitsPerSample == 8) ? 128 : 0;
}

void TMMCustomWaveFile::WaveChanged(TMMObserver*, TObject*) { DoChanged(); }

// OnChanged fires after the format is refreshed, even when the refresh throws; the exception is
// then passed on.
void TMMCustomWaveFile::DoChanged() {
    if (OnChange) OnChange(this);
    try {
        if (FWave && (FWave->GetFileMustExist() || FWave->GetPWaveFormat())) SetPWaveFormat(FWave->GetPWaveFormat());
    } catch (...) {
        if (OnChanged) OnChanged(this);
        throw;
    }
    if (OnChanged) OnChanged(this);
}

void TMMCustomWaveFile::DoOpen() {
    if (OnOpen) OnOpen(this);
}

void TMMCustomWaveFile::DoClose() {
    if (OnClose) OnClose(this);
}

// ---------------------------------------------------------------- chain notifications

void TMMCustomWaveFile::Opened() {
    // Runs the base first. FOpened makes a second Opened do nothing. Only a wave with a file name
    // records. It is created afresh when OverwriteExisting is set or the wave is empty; otherwise
    // the existing file is opened.
    TMMCustomFile::Opened();
    if (FOpened || !FWave) return;
    if (GetInput()) {
        SetPWaveFormat(GetInput()->GetPWaveFormat());
        const WAVEFORMATEX* f = GetPWaveFormat();
        if (f && !FWave->GetFileName().empty()) {
            if (OverwriteExisting || FWave->GetEmpty())
                FWave->CreateFile(FWave->GetFileName(), f);
            else
                FWave->OpenFile();
            FOpened = true;
        }
    } else if (!FWave->GetEmpty()) {
        FWave->OpenFile();
        // Remembered so that Started can return to where the file was opened.
        FStartPos = FWave->GetPosition();
        FOpened = true;
    }
    // OnOpen runs on the main thread through GlobalSynchronize.
    if (FOpened && OnOpen) GlobalSynchronize([this] { DoOpen(); });
}

void TMMCustomWaveFile::Started() {
    TMMCustomFile::Started();
    if (!FStarted && FOpened) {
        FStarted = true;
        // Only playback puts back the position; a recording continues where the file stands.
        if (!GetInput()) FWave->SetPosition(FStartPos);
        FWave->InitPlayFadeList(false);
    }
}

void TMMCustomWaveFile::Stopped() {
    if (FOpened && FStarted) {
        FStarted = false;
        if (FWave) FWave->ClearPlayFadeList();
    }
    TMMCustomFile::Stopped();
}

void TMMCustomWaveFile::Reseting() {
    TMMCustomFile::Reseting();
    // The file is rewound only while it is both started and opened.
    if (FStarted && FOpened) FWave->ResetFile();
}

void TMMCustomWaveFile::Closed() {
    if (FOpened) {
        Stopped();
        // A recording that received no data gets four zero bytes written before it closes, so its
        // data chunk is not left empty.
        if (GetInput() && !FWave->GetFileName().empty() && GetPWaveFormat() && FWave->GetDataSize() == 0) {
            const uint8_t zeros[4] = {0, 0, 0, 0};
            FWave->WriteDataBytes(zeros, 4);
        }
        FWave->CloseFile();
        FOpened = false;
        if (OnClose) GlobalSynchronize([this] { DoClose(); });
    }
    TMMCustomFile::Closed();
}

// ---------------------------------------------------------------- buffers

void TMMCustomWaveFile::RecordBuffer(TMMWaveHdr* lpWaveHdr) {
    // Needs free disk space for the wave's I/O buffer, this buffer and 10240 bytes more. For
    // example, 32768 + 4096 + 10240 = 47104 bytes. A lack of space, or a failed write, closes the
    // recording while the chain goes on.
    const int32_t bytes = static_cast<int32_t>(lpWaveHdr->WaveHdr.dwBytesRecorded);
    if (!GetDiskFree(FWave->GetFileName(), int64_t{FWave->GetIOBufSize()} + bytes + 10240) ||
        FWave->WriteDataBytes(lpWaveHdr->WaveHdr.lpData, bytes) <= 0)
        Closed();  // recording ends; the chain goes on
}

void TMMCustomWaveFile::BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) {
    WAVEHDR& h = lpWaveHdr->WaveHdr;
    if (GetInput()) {
        // With an Input the base class fills the buffer, and this component only records what came
        // through.
        TMMCustomFile::BufferLoad(lpWaveHdr, MoreBuffers);
        if (FStarted && GetEnabled() && !FWave->GetFileName().empty() && h.dwBytesRecorded > 0)
            RecordBuffer(lpWaveHdr);
        return;
    }
    if (!FWave->GetEmpty() && FStarted && GetEnabled()) {
        // Whole sample frames per piece, so a fade is never split inside one.
        const WAVEFORMATEX* f = FWave->GetPWaveFormat();
        // The piece size is WaveReadPiece rounded down to whole frames, and at least one frame.
        // With a 6-byte frame it is 4096 / 6 * 6 = 4092.
        const int32_t align = f && f->nBlockAlign > 0 ? f->nBlockAlign : 1;
        const int32_t n =
            ReadInPieces(h.lpData, static_cast<int32_t>(std::min<uint32_t>(h.dwBufferLength, INT32_MAX)),
                         std::max(align, WaveReadPiece / align * align),
                         [this](char* to, int32_t want) { return FWave->ReadDataBytes(to, want); });
        h.dwBytesRecorded = static_cast<uint32_t>(n);
        if (n == 0) {
            // Given up on a dropped refill: that is not the end of the wave.
            MoreBuffers = MoreBuffers || (RefillCancelled() && FWave->GetBytesLeft() > 0);
            return;
        }
        // Bytes remain, so more buffers follow. Only at the end of the range is the loop record
        // looked at.
        if (FWave->GetBytesLeft() > 0) {
            MoreBuffers = true;
        } else if (lpWaveHdr->LoopRec.LoopFlag != 0) {
            TMMLoopRec& loop = lpWaveHdr->LoopRec;
            // A positive LoopCount counts LoopsLeft down once per end of the range, and the loop
            // ends once LoopsLeft falls below 0. For example, LoopsLeft 1 becomes 0 and the wave
            // plays again, and at the next end it becomes -1 and playback stops. A LoopCount of 0
            // loops without end.
            if (loop.LoopCount > 0) --loop.LoopsLeft;
            if (loop.LoopCount != 0 && loop.LoopsLeft < 0) return;
            // Rewinds to the start of the play range, then resets the file before the next load
            // reads.
            FWave->SetPosition(0);
            FWave->ResetFile();
            if (OnLooping) OnLooping(this);
            MoreBuffers = true;
            loop.LoopedMark = -1;
        }
    } else if (FWave->GetEmpty()) {
        // An empty wave gives no bytes and leaves MoreBuffers as the base set it.
        h.dwBytesRecorded = 0;
    } else {
        // Not started or disabled: the buffer is filled whole with silence, and the chain keeps
        // asking.
        std::memset(h.lpData, SilenceByte(), h.dwBufferLength);
        h.dwBytesRecorded = h.dwBufferLength;
        MoreBuffers = true;
    }
}

void TMMCustomWaveFile::BufferReady(TMMWaveHdr* lpWaveHdr) {
    // Records whatever the chain produced before the base passes the buffer on.
    if (FStarted && GetEnabled() && GetInput() && !FWave->GetFileName().empty() &&
        lpWaveHdr->WaveHdr.dwBytesRecorded > 0)
        RecordBuffer(lpWaveHdr);
    TMMCustomFile::BufferReady(lpWaveHdr);
}

// ---------------------------------------------------------------- memory wave

TMMCustomMemoryWave::TMMCustomMemoryWave(TMMComponent* AOwner) : TMMCustomWaveFile(AOwner) {
    // The wave is a memory wave, with an empty image, from construction on.
    Wave()->SetMemoryImage(true);
}

TMMCustomMemoryWave::~TMMCustomMemoryWave() {
    if (Wave()) {
        // The wave's data is cleared before its image is removed.
        Wave()->ClearWave();
        Wave()->SetMemoryImage(false);
    }
}

}  // namespace mm
