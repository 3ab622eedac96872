/*
 * Tests files for MPEG audio, reads their stream information for the class descriptor, and runs
 * the MPEG reader that heads the chain. The free routines decide a RIFF WAVE file by its format
 * tag alone and otherwise ask a short-lived decoder library instance (TempInstance) whether it
 * takes the name. The reader hands nearly everything to its one TMMMpeg: Opened opens the stream
 * and saves the frame position, Started seeks back to it, Stopped and Closed undo these, and
 * BufferLoad decodes into each buffer on the loading thread. FileOpened and Running are the flags
 * that thread reads, and closing clears FileOpened before the decoder closes its stream.
 */
#include "engine/files/mmmpeg.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "engine/chain/mmrefill.h"
#include "engine/files/mmmpegdll.h"
#include "engine/files/mmwaveio.h"
#include "platform/ascii.h"
#include "platform/mmio.h"
#include "platform/path_text.h"

namespace mm {

namespace {

const char kExtensions[] = "*.mpx;*.mp2;*.mp3;*.atx";
const char kFilter[] = "MPEG Files (*.mp?;*.atx)|*.mpx;*.mp2;*.mp3;*.atx|Antex Files (*.atx)|*.atx";

// True only for an existing regular file, so directories, missing names and names stat cannot
// reach are all turned away.
bool is_regular_file(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string extension(const std::string& name) {
    return std::string(quelmo::file_extension(name));
}

// The name with its extension replaced (or added).
std::string change_extension(const std::string& name, const std::string& ext) {
    // Cuts as many trailing characters as the extension has, so a name with no extension just gets
    // ext appended.
    const std::string old = extension(name);
    return name.substr(0, name.size() - old.size()) + ext;
}

// Steps shared by the free routines: the library binds, the name is given and
// names a file.
bool usable(const std::string& FileName) {
    // Checked first by every free routine, so no library call is made without the library bound or
    // on a name that is not a regular file.
    return MpegLoaded() && !FileName.empty() && is_regular_file(FileName);
}

// -1: no RIFF WAVE file; 1 a RIFF WAVE file of MPEG audio; 0 any other RIFF WAVE.
int riff_mpeg(const std::string& FileName) {
    // A failed read or a null block counts as no RIFF WAVE file; a block that was handed out is
    // freed on both paths, and the tag is copied before the free.
    TWAVEIOCB* cb = nullptr;
    if (wioReadFileInfo(cb, FileName.c_str(), mmioFOURCC('W', 'A', 'V', 'E'), WIO_FILE) != 0 || !cb) {
        if (cb) wioFreeFileInfo(cb);
        return -1;
    }
    const uint16_t tag = cb->Format.wFormatTag;
    wioFreeFileInfo(cb);
    return tag == WAVE_FORMAT_MPEG || tag == WAVE_FORMAT_MPEGLAYER3 ? 1 : 0;
}

// A library instance for one question, freed on every way out.
class TempInstance {
  public:
    // The instance gets no change callback; decryption is set only when a routine is given, and
    // then together with the given mode.
    TempInstance(TMMDecryptCallback DecryptCallback, uint32_t DecryptUser, TMMDecryptMode DecryptMode) {
        const TMpegEntryPoints& e = MpegDLL();
        int32_t code = 0;
        handle_ = e.mpeg_Init(&code, nullptr, nullptr);
        // A nonzero code and a zero handle both count as failure; a handle the library still gave
        // back is freed by the destructor even then.
        ok_ = code == 0 && handle_ != 0;
        if (ok_ && DecryptCallback) {
            // The user value is handed over in the library's signed 32-bit form.
            e.mpeg_SetDecryptCallback(handle_, DecryptCallback, static_cast<int32_t>(DecryptUser));
            e.mpeg_SetDecryptMode(handle_, static_cast<uint8_t>(DecryptMode));
        }
    }
    ~TempInstance() {
        if (handle_) MpegDLL().mpeg_Done(&handle_);
    }
    TempInstance(const TempInstance&) = delete;
    TempInstance& operator=(const TempInstance&) = delete;
    bool ok() const { return ok_; }
    int32_t handle() const { return handle_; }

  private:
    int32_t handle_ = 0;
    bool ok_ = false;
};

class MpegFileClass : public TMMCustomFileClassInfo {
  public:
    std::string ClassName() const override { return "TMMMPEGFile"; }
    TMMAudioFileType GetFileType() const override { return TMMAudioFileType::ftMpeg; }
    bool IsValidFile(const std::string& FileName, TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                     TMMDecryptMode DecryptMode) const override {
        const std::string ext = extension(FileName);
        // A name with an extension must have it found in the extension list, ignoring case; a name
        // without one goes straight to the content test, so an extensionless MPEG file is still
        // accepted.
        if (!ext.empty() && !quelmo::contains_nocase(kExtensions, ext)) return false;
        return IsMpegFileEx(FileName, DecryptCallback, DecryptUser, DecryptMode);
    }
    bool GetFileInfoEx(const std::string& FileName, TMMAudioFileInfo& Info, bool Scan,
                       TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                       TMMDecryptMode DecryptMode) const override {
        TMpegFileInfo mi{};
        if (!GetMpegFileInfoExx(FileName, mi, Scan, DecryptCallback, DecryptUser, DecryptMode)) return false;
        Info.FileType = TMMAudioFileType::ftMpeg;
        Info.PlayTime = mi.Time;
        Info.Layer = mi.Layer;
        Info.BitRate = mi.BitRate;
        // TimePerFrame is copied byte by byte from its offset in the record, which reads the
        // double without depending on how the field is aligned there.
        std::memcpy(&Info.TimePerFrame,
                    reinterpret_cast<const uint8_t*>(&mi) + offsetof(TMpegFileInfo, TimePerFrame),
                    sizeof Info.TimePerFrame);
        MpegTagFromBlock(mi.TagBlock, Info.Tag);
        return true;
    }
    std::string GetFilter() const override { return kFilter; }
    std::string GetExtensions() const override { return kExtensions; }
    TMMCustomFile* Create(TMMComponent* Owner) const override { return new TMMMPEGFile(Owner); }
};

}  // namespace

// ---- free routines ----------------------------------------------------------

bool IsMpegFileEx(const std::string& FileName, TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                  TMMDecryptMode DecryptMode) {
    if (!usable(FileName)) return false;
    // A RIFF WAVE file is decided by its format tag alone: a PCM WAVE (0) answers false with no
    // decoder instance made, an MPEG-tagged one (1) answers true; only non-RIFF files (-1) reach
    // the library.
    const int riff = riff_mpeg(FileName);
    if (riff >= 0) return riff == 1;
    TempInstance t(DecryptCallback, DecryptUser, DecryptMode);
    if (!t.ok()) return false;
    const TMpegEntryPoints& e = MpegDLL();
    // The library must take the name and then report a file selected; only the low byte of its
    // empty flag is read.
    return e.mpeg_SetFileName(t.handle(), FileName.c_str()) == 0 && (e.mpeg_GetEmpty(t.handle()) & 0xFF) == 0;
}

bool IsMpegFile(const std::string& FileName) {
    return IsMpegFileEx(FileName, nullptr, 0, TMMDecryptMode::dmAll);
}

bool GetMpegFileInfoExx(const std::string& FileName, TMpegFileInfo& Info, bool Scan,
                        TMMDecryptCallback DecryptCallback, uint32_t DecryptUser,
                        TMMDecryptMode DecryptMode) {
    if (!usable(FileName)) return false;
    // Only a RIFF WAVE of another format is turned away here; RIFF-wrapped MPEG and plain files
    // both go on to the library.
    if (riff_mpeg(FileName) == 0) return false;
    TempInstance t(DecryptCallback, DecryptUser, DecryptMode);
    if (!t.ok()) return false;
    const TMpegEntryPoints& e = MpegDLL();
    const int32_t h = t.handle();
    if (e.mpeg_SetFileName(h, FileName.c_str()) != 0) return false;
    if (e.mpeg_GetEmpty(h) & 0xFF) return false;
    // The stream must open once for the file to count; it is closed again at once, before the
    // information is fetched.
    if (e.mpeg_OpenFile(h) != 0) return false;
    e.mpeg_CloseFile(h);
    bool ok = e.mpeg_GetFileInfo(h, &Info) == 0;
    // Scanning runs only when asked and the library reported no bit rate: a file with BitRate 0
    // and no .scn file beside it is scanned, then its information fetched again; with the .scn
    // file present the scan is skipped but the second fetch still happens.
    if (ok && Scan && Info.BitRate == 0) {
        // A ".scn" file beside it marks a file that was scanned before.
        if (!is_regular_file(change_extension(FileName, ".scn"))) e.mpeg_ScanFile(h, 1, 0, nullptr);
        ok = e.mpeg_GetFileInfo(h, &Info) == 0;
    }
    return ok;
}

bool GetMpegFileInfoEx(const std::string& FileName, TMpegFileInfo& Info, TMMDecryptCallback DecryptCallback,
                       uint32_t DecryptUser, TMMDecryptMode DecryptMode) {
    return GetMpegFileInfoExx(FileName, Info, false, DecryptCallback, DecryptUser, DecryptMode);
}

bool GetMpegFileInfo(const std::string& FileName, TMpegFileInfo& Info) {
    return GetMpegFileInfoEx(FileName, Info, nullptr, 0, TMMDecryptMode::dmAll);
}

// ---- the reader -------------------------------------------------------------

TMMCustomFileClass TMMMPEGFile::ClassRef() {
    // Initialised once, on the first call, also when threads call together, so every caller gets
    // the same descriptor.
    static const MpegFileClass c;
    return &c;
}

// The decoder's constructor throws when the library is not bound, so no reader exists without its
// decoder; its notifications are routed through MpegChanged.
TMMMPEGFile::TMMMPEGFile(TMMComponent* AOwner) : TMMCustomFile(AOwner), FMpeg(std::make_unique<TMMMpeg>()) {
    FMpeg->OnChange = [this](TObject* Sender) { MpegChanged(Sender); };
}

TMMMPEGFile::~TMMMPEGFile() {
    // A load in progress on the callback thread decodes through FMpeg: it
    // must be out before the stream closes and the decoder goes with this
    // object (the base's own wait would come too late).
    EndBufferWork();
    // A plain delete skips BeforeDestruction: close here as well.
    if (FMpeg) {
        // Cleared first so notifications the close may raise no longer reach MpegChanged on a
        // reader being destroyed.
        FMpeg->OnChange = nullptr;
        if (FileOpened) {
            // Both flags drop before the close, so a ReadDataBytes that still runs finds the
            // reader stopped and closed and returns 0.
            Running = false;
            FileOpened = false;
            try {
                FMpeg->CloseFile();
            } catch (...) {
                // Nothing can be reported from here.
            }
        }
    }
}

void TMMMPEGFile::BeforeDestruction() {
    // No load may be decoding while the stream is closed under it.
    EndBufferWork();
    try {
        Closed();
    } catch (...) {
        // Teardown goes on; the decoder instance is freed with the reader.
    }
    // The base teardown runs only after the stream is closed.
    TMMCustomFile::BeforeDestruction();
}

void TMMMPEGFile::MpegChanged(TObject*) {
    // A new length found while the stream plays (on the decoding thread)
    // keeps the format; passing it on anyway would stop the started chain.
    const WAVEFORMATEX* now = FMpeg->GetPWaveFormat();
    const WAVEFORMATEX* held = GetPWaveFormat();
    // The new format is passed on when no stream is open, when either side has none (a cleared
    // file gives a null one), or when the bytes differ; an open stream reporting the same 44100 Hz
    // stereo header again keeps the held one.
    if (!FileOpened || !now || !held || std::memcmp(now, held, sizeof *now) != 0) SetPWaveFormat(now);
    // Listeners hear every change, also when the format was kept.
    DoChanged();
}

void TMMMPEGFile::DoError(bool& Handled) {
    if (OnError) OnError(this, Handled);
}

void TMMMPEGFile::Opened() {
    TMMCustomFile::Opened();
    // A second open is ignored; SavedPosition is the frame the decoder stood on when the stream
    // opened, such as a position set before the chain opened.
    if (!FileOpened) {
        OpenFile();
        SavedPosition = GetPosition();
    }
}

void TMMMPEGFile::Started() {
    TMMCustomFile::Started();
    // Only a move from not running seeks; since Stopped clears Running, each start after a stop
    // seeks back to the frame saved at open, not to where playing stopped.
    if (!Running && FileOpened) {
        Running = true;
        SetPosition(SavedPosition);
    }
}

void TMMMPEGFile::Stopped() {
    // The stream stays open; only Closed closes it.
    if (FileOpened && Running) Running = false;
    TMMCustomFile::Stopped();
}

void TMMMPEGFile::Closed() {
    if (FileOpened) {
        // Stopped runs first so Running is cleared before the stream goes.
        Stopped();
        CloseFile();
    }
    TMMCustomFile::Closed();
}

void TMMMPEGFile::OpenFile() {
    FMpeg->OpenFile();
    // FileOpened mirrors the decoder: with no file selected TMMMpeg::OpenFile returns without
    // opening and the flag stays false, so BufferLoad and ReadDataBytes treat the reader as
    // closed.
    FileOpened = FMpeg->StreamOpen.load();
}

void TMMMPEGFile::CloseFile() {
    // The flag drops before the decoder closes, so the loading thread's next ReadDataBytes returns
    // 0 instead of reading a closing stream.
    FileOpened = false;
    FMpeg->CloseFile();
}

int32_t TMMMPEGFile::ReadDataBytes(void* Buffer, int32_t Length) {
    // Zero when closed; otherwise the decoder's byte count, and its errors leave as exceptions.
    if (!FileOpened) return 0;
    return FMpeg->ReadDataBytes(Buffer, Length);
}

void TMMMPEGFile::AbortReading() {
    if (FileOpened) FMpeg->AbortReading();
}

void TMMMPEGFile::SetDecryptCallback(TMMDecryptCallback Callback, uint32_t DecryptUser) {
    // Goes straight to the library instance, with no check of the open state.
    MpegDLL().mpeg_SetDecryptCallback(FMpeg->Handle, Callback, static_cast<int32_t>(DecryptUser));
}

void TMMMPEGFile::SetDecryptMode(TMMDecryptMode Mode) {
    MpegDLL().mpeg_SetDecryptMode(FMpeg->Handle, static_cast<uint8_t>(Mode));
}

void TMMMPEGFile::BufferLoad(TMMWaveHdr* lpWaveHdr, bool& MoreBuffers) {
    WAVEHDR& h = lpWaveHdr->WaveHdr;
    try {
        const bool empty = GetEmpty();
        if (!empty && Running && GetEnabled()) {
            // A buffer length beyond INT32_MAX is capped to fit the signed length the decoder
            // takes.
            const int32_t length = static_cast<int32_t>(std::min<uint32_t>(h.dwBufferLength, INT32_MAX));
            // Decodes the buffer piece by piece, at most MpegReadPiece bytes per decoder call,
            // which is what lets a cancelled refill stop between pieces.
            const int32_t n = ReadInPieces(h.lpData, length, MpegReadPiece, [this](char* to, int32_t want) {
                return ReadDataBytes(to, want);
            });
            // A negative result records zero bytes.
            h.dwBytesRecorded = static_cast<uint32_t>(std::max(n, 0));
            if (n <= 0) {
                // Given up on a dropped refill: that is not the end of the stream.
                MoreBuffers = MoreBuffers || (RefillCancelled() && !FMpeg->GetDone());
                return;
            }
            if (FMpeg->GetDone()) {
                TMMLoopRec& loop = lpWaveHdr->LoopRec;
                // Without LoopFlag, MoreBuffers stays as given and the stream ends with this
                // buffer.
                if (loop.LoopFlag == 0) return;
                // LoopCount 0 loops without end; otherwise LoopsLeft counts down, e.g. LoopCount 2
                // with LoopsLeft 2 resets at 1 and at 0 and stops at -1, giving three passes.
                if (loop.LoopCount > 0) --loop.LoopsLeft;
                if (loop.LoopCount != 0 && loop.LoopsLeft < 0) return;
                // Rewinds the open stream so the next load decodes from its start.
                FMpeg->ResetFile();
                MoreBuffers = true;
                loop.LoopedMark = -1;
                return;
            }
            MoreBuffers = true;
        } else if (!empty) {
            // Not started or disabled: silence, and ask for more.
            if (h.lpData && h.dwBufferLength > 0) std::memset(h.lpData, 0, h.dwBufferLength);
            h.dwBytesRecorded = h.dwBufferLength;
            MoreBuffers = true;
        } else {
            // No file selected: nothing recorded, and MoreBuffers left as given.
            h.dwBytesRecorded = 0;
        }
    } catch (...) {
        bool handled = false;
        DoError(handled);
        // An unhandled error leaves with the buffer as the failing read left it.
        if (!handled) throw;
        // A handled error ends the stream with one silent sample frame, never
        // with whatever the buffer held before.
        const uint32_t bytes = std::min<uint32_t>(4, h.dwBufferLength);
        if (h.lpData && bytes > 0) std::memset(h.lpData, 0, bytes);
        h.dwBytesRecorded = bytes;
        MoreBuffers = false;
    }
}

void TMMMPEGFile::Assign(const TObject* Source) {
    const auto* other = dynamic_cast<const TMMMPEGFile*>(Source);
    // A non-MPEG source throws before anything is freed; a null source is allowed.
    if (Source && !other) throw EInvalidCast();
    FMpeg->FreeMpeg();
    if (other) {
        FMpeg->Assign(other->FMpeg.get());
    } else {
        // The reader's listeners hear of the emptied decoder through DoChanged.
        DoChanged();
    }
}

}  // namespace mm
