// Whole-file operations of the wave data object: saving the play regions to a
// RIFF WAVE file, converting them to another PCM format, importing headerless
// PCM data, and the file's INFO texts and DISP entries.
//
// Every file is written to a temporary file in the target's folder and moved
// over the target only when it is complete, so a failed or cancelled
// operation leaves the target as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/chain/mmdisk.h"
#include "engine/chain/mmmessages.h"
#include "engine/files/mmriff.h"
#include "engine/files/mmwave.h"
#include "engine/pcm/mmpcmsup.h"
#include "platform/mmio.h"

namespace mm {

namespace {

// The number selects the resource text of the thrown EMMWaveError; callers pick the failed or
// cancelled code for their operation.
[[noreturn]] void raise(uint16_t n) { throw EMMWaveError(LoadResStr(n)); }

std::string absolute_name(const std::string& name) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(name, ec);
    // If the path cannot be made absolute, the name is kept as given; otherwise "a/../b.wav"
    // becomes the working folder plus "b.wav".
    return ec ? name : p.lexically_normal().string();
}

// A fresh, empty temporary file beside `target`; empty on failure.
std::string temp_beside(const std::string& target) {
    // Putting the file in the target's own folder keeps the later rename on one file system.
    std::filesystem::path dir = std::filesystem::path(target).parent_path();
    std::string tmpl = (dir / ".wXXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkstemp replaces the six X's with a unique suffix and creates the file exclusively. The
    // descriptor is closed at once, so an empty file reserves the name.
    const int fd = ::mkstemp(buf.data());
    if (fd < 0) return {};
    ::close(fd);
    return std::string(buf.data());
}

void remove_quietly(const std::string& name) {
    // A cleared name means the temporary file was already renamed onto the target and must not be
    // deleted.
    if (name.empty()) return;
    std::error_code ec;
    std::filesystem::remove(name, ec);
}

void process_messages() {
    if (WaveProcessMessagesHook) WaveProcessMessagesHook();
}

// Why a copy ended early.
enum class CopyEnd { Done, Failed, Cancelled };

// Owns what a whole-file copy makes and releases it on every way out.
struct CopyState {
    PWAVEIOCB block = nullptr;
    std::string temp;
    // Closing before freeing lets wioWaveClose finish the file's sizes; the temporary file is then
    // removed unless a successful rename cleared its name.
    ~CopyState() {
        if (block) {
            wioWaveClose(block);
            wioFreeFileInfo(block);
        }
        remove_quietly(temp);
    }
};

}  // namespace

void TMMWave::SaveToFile(const std::string& Name) { CopyFile(Name, nullptr); }

void TMMWave::ConvertFile(const std::string& Name, const WAVEFORMATEX* pwfx) {
    if (!pwfx) raise(134);
    CopyFile(Name, pwfx);
}

void TMMWave::CopyFile(const std::string& Name, const WAVEFORMATEX* Target) {
    const bool convert = Target != nullptr;
    if (!FIOCB || Name.empty()) raise(134);
    const WAVEFORMATEX* source = GetPWaveFormat();
    if (convert && (!pcmIsValidFormat(source) || !pcmIsValidFormat(Target))) raise(144);
    const uint16_t failed = convert ? 142 : 140;
    const uint16_t cancelled = convert ? 143 : 141;
    // One second of audio per block; a format without a block size (or with
    // less than one block per second) cannot be copied block by block.
    if (!source || source->nBlockAlign == 0) raise(failed);
    // The block count is rounded down to whole blocks. For 176400 bytes per second with a block of
    // 4, chunk is 176400; for 22311 with a block of 1024, it is 21504 (21 blocks); for 800 with a
    // block of 1024, it is 0 and the copy is refused.
    const int32_t chunk =
        static_cast<int32_t>(source->nAvgBytesPerSec - source->nAvgBytesPerSec % source->nBlockAlign);
    if (chunk < source->nBlockAlign) raise(failed);

    // Starting at Failed makes every bare throw of `end` report failure; only the cancel path and
    // success change it.
    CopyEnd end = CopyEnd::Failed;
    {
        // The inner scope runs CopyState's destructor, closing the new block and deleting the
        // temporary file, before the source is closed and an error is raised.
        CopyState st;
        try {
            SetPosition(0);
            OpenFile();
            // The total is taken after rewinding, so the loop copies the whole play range from its
            // start.
            const int64_t total = GetBytesLeft();
            const std::string target = absolute_name(Name);
            // A conversion writes in the target format; a plain save keeps the source's format.
            if (wioCreateFileInfo(st.block, convert ? Target : source) != 0 || !st.block) throw end;
            if (wioCopyFileInfo(st.block, FIOCB) != 0) throw end;
            st.temp = temp_beside(target);
            // The RIFF file is created under the temporary name, so the target is untouched until
            // the rename.
            if (st.temp.empty() || wioWriteFileInfo(st.block, st.temp.c_str()) != 0) throw end;

            std::vector<uint8_t> in(static_cast<size_t>(chunk));
            std::vector<uint8_t> out;
            if (convert) {
                const int32_t size = PCMCONVERTSIZEOUTPUTDATA(Target, source, chunk);
                if (size < 0) throw end;
                // The output buffer gets one target block plus 8 bytes of headroom beyond the size
                // computed for a full input chunk.
                out.resize(static_cast<size_t>(size) + Target->nBlockAlign + 8);
            }
            int64_t done = 0;
            while (done < total) {
                // The flag is reset before each read, so only this read's end-of-data signal is
                // tested.
                FLastReadWasEndBlock = false;
                const int32_t got =
                    ReadDataBytes(in.data(), static_cast<int32_t>(std::min<int64_t>(chunk, total - done)));
                // The data ending before its total is a failed copy, not a
                // shorter file.
                if (got <= 0 || FLastReadWasEndBlock) throw end;
                const void* data = in.data();
                int32_t bytes = got;
                if (convert) {
                    bytes = PCMCONVERT(Target, out.data(), source, in.data(), static_cast<uint32_t>(got));
                    if (bytes <= 0) throw end;
                    data = out.data();
                }
                // Progress and the loop end are counted in source bytes, while a conversion may
                // write a different number of bytes.
                done += got;
                // Free space must cover the I/O buffer, this write and 10240 more bytes.
                if (!GetDiskFree(st.temp, int64_t{FIOBufferSize} + bytes + 10240)) throw end;
                if (wioWaveWriteData(st.block, const_cast<void*>(data), bytes) != bytes) throw end;
                process_messages();
                bool cancel = false;
                Progress(static_cast<int32_t>(done), static_cast<int32_t>(total), cancel);
                if (cancel) {
                    end = CopyEnd::Cancelled;
                    throw end;
                }
            }
            CloseFile();
            const uint32_t rc = wioWaveClose(st.block);
            // st.block is nulled so the destructor does not close or free the block a second time.
            wioFreeFileInfo(st.block);
            st.block = nullptr;
            if (rc != 0) throw end;
            // Moving over the target replaces it in one step.
            if (std::rename(st.temp.c_str(), target.c_str()) != 0) throw end;
            // Clearing the name keeps the destructor from deleting the file that now carries the
            // target's name.
            st.temp.clear();
            end = CopyEnd::Done;
        } catch (CopyEnd) {
        } catch (const EMMWaveError&) {
            // Errors raised by the source's own routines also end as a plain failure, after the
            // same cleanup; other exception types pass through.
            end = CopyEnd::Failed;
        }
    }
    // The source is closed on every path, including early exits where it was left open inside the
    // loop.
    CloseFile();
    if (end == CopyEnd::Cancelled) raise(cancelled);
    if (end == CopyEnd::Failed) raise(failed);
}

void TMMWave::ImportFromRaw(const std::string& Name, int32_t Bits, int32_t Channels, int32_t SampleRate) {
    // Only 8- or 16-bit data, mono or stereo, at 4000 to 100000 Hz is accepted.
    if (Name.empty() || (Bits != 8 && Bits != 16) || (Channels != 1 && Channels != 2) || SampleRate < 4000 ||
        SampleRate > 100000)
        raise(134);
    WAVEFORMATEX fmt{};
    pcmBuildWaveHeader(&fmt, static_cast<uint16_t>(Bits), static_cast<uint16_t>(Channels), SampleRate);

    const std::string raw = absolute_name(Name);
    // "/x/song.raw" becomes "/x/song.WAV"; a name without an extension gets ".WAV" added.
    const std::string wav = std::filesystem::path(raw).replace_extension(".WAV").string();
    CopyEnd end = CopyEnd::Failed;
    {
        CopyState st;
        // O_NONBLOCK keeps opening a FIFO or device from blocking before the S_ISREG check refuses
        // it.
        const int fd = ::open(raw.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        try {
            struct stat rs {};
            if (fd < 0 || ::fstat(fd, &rs) != 0 || !S_ISREG(rs.st_mode) || rs.st_size <= 0) throw end;
            // The new file must not be the raw file itself.
            struct stat ws {};
            // A raw file already named like the output, or a hard link to it, would be replaced by
            // its own import.
            if (::stat(wav.c_str(), &ws) == 0 && ws.st_dev == rs.st_dev && ws.st_ino == rs.st_ino) throw end;
            const int64_t size = rs.st_size;
            if (wioCreateFileInfo(st.block, &fmt) != 0 || !st.block) throw end;
            st.temp = temp_beside(wav);
            if (st.temp.empty() || wioWriteFileInfo(st.block, st.temp.c_str()) != 0) throw end;
            // A 16-bit stereo 44100 Hz header gives chunks of 176400 bytes; 8-bit mono at 4000 Hz
            // gives 4000.
            const int32_t chunk = static_cast<int32_t>(fmt.nAvgBytesPerSec - fmt.nAvgBytesPerSec % fmt.nBlockAlign);
            std::vector<uint8_t> buf(static_cast<size_t>(chunk));
            int64_t done = 0;
            while (done < size) {
                const ssize_t got = ::read(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(chunk, size - done)));
                if (got < 0) throw end;  // a read error is a failed import
                // If the file has become shorter than its size at open, the bytes read so far are
                // written and the import still completes.
                if (got == 0) break;
                done += got;
                if (!GetDiskFree(st.temp, int64_t{FIOBufferSize} + got + 10240)) throw end;
                if (wioWaveWriteData(st.block, buf.data(), static_cast<int32_t>(got)) != got) throw end;
                process_messages();
                bool cancel = false;
                Progress(static_cast<int32_t>(done), static_cast<int32_t>(size), cancel);
                if (cancel) {
                    end = CopyEnd::Cancelled;
                    throw end;
                }
            }
            const uint32_t rc = wioWaveClose(st.block);
            wioFreeFileInfo(st.block);
            st.block = nullptr;
            if (rc != 0 || std::rename(st.temp.c_str(), wav.c_str()) != 0) throw end;
            st.temp.clear();
            end = CopyEnd::Done;
        } catch (CopyEnd) {
        }
        if (fd >= 0) ::close(fd);
    }
    if (end == CopyEnd::Cancelled) raise(136);
    if (end == CopyEnd::Failed) raise(135);
    // The wave object takes the new file's name only after a successful import; every failure has
    // already raised.
    SetFileName(wav);
}

// ---------------------------------------------------------------- annotations

namespace {

// The four-character code of an INFO id as text: up to four characters,
// blanks after a shorter id.
FOURCC info_fourcc(const std::string& id) {
    // "IC" becomes "IC  " and ids longer than four characters are cut to their first four.
    char c[4] = {' ', ' ', ' ', ' '};
    for (size_t i = 0; i < 4 && i < id.size(); ++i) c[i] = id[i];
    return mmioFourCC(c[0], c[1], c[2], c[3]);
}

[[noreturn]] void raise_info_missing(const std::string& id) {
    std::string text = LoadResStr(132);
    const size_t at = text.find("%s");
    // The first "%s" in the resource text is replaced by the id; text without one is thrown
    // unchanged.
    if (at != std::string::npos) text.replace(at, 2, id);
    throw EMMWaveError(text);
}

}  // namespace

std::string TMMWave::GetInfoChunk(const std::string& Id) const {
    // With no control block the read yields an empty string, but an id missing from a loaded file
    // raises.
    if (!FIOCB) return {};
    TInfoData* node = RiffFindPIINFO(FIOCB->InfoChunk, info_fourcc(Id));
    if (!node) raise_info_missing(Id);
    return RiffNodeText(FIOCB->InfoChunk, node);
}

void TMMWave::SetInfoChunk(const std::string& Id, const std::string& Value) {
    if (!FIOCB) return;
    TInfoData* node = RiffFindPIINFO(FIOCB->InfoChunk, info_fourcc(Id));
    if (!node) raise_info_missing(Id);
    RiffModifyINFO(FIOCB->InfoChunk, node, RIFF_CHANGED, 0, RiffAllocText(Value.c_str()));
}

void TMMWave::SetDispChunk(const std::string& Text, bool Bitmap) {
    if (!FIOCB || !FIOCB->DispList) return;
    auto find = [&](uint32_t type) -> TDisp* {
        for (TDisp* d = FIOCB->DispList->Head; d; d = d->Next)
            if (d->Type == type) return d;
        return nullptr;
    };
    if (Bitmap) {
        // An existing DIB entry is only marked changed with no data; otherwise a new entry with
        // the read state and no data is inserted.
        if (TDisp* d = find(CF_DIB))
            RiffModifyDISP(FIOCB->DispList, d, RIFF_CHANGED, nullptr);
        else if (TDisp* n = RiffCreateDISP(RIFF_ASREAD, CF_DIB, nullptr, nullptr))
            RiffInsertDISP(FIOCB->DispList, n);
    }
    if (!Text.empty()) {
        // One text copy is made before the search and goes either to the existing CF_TEXT entry or
        // to a new one; empty text leaves the entries untouched.
        char* copy = RiffAllocText(Text.c_str());
        if (TDisp* d = find(CF_TEXT))
            RiffModifyDISP(FIOCB->DispList, d, RIFF_CHANGED, copy);
        else if (TDisp* n = RiffCreateDISP(RIFF_CHANGED, CF_TEXT, nullptr, copy))
            RiffInsertDISP(FIOCB->DispList, n);
    }
}

}  // namespace mm
