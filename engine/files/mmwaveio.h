// The wave I/O control block and its routines: a TWAVEIOCB describes one
// source of sampled audio (a RIFF WAVE file, a RIFF WAVE image in memory, or a
// raw PCM region of any file). The wio… routines parse sources into a block,
// convert between bytes, samples and milliseconds, open, position, read and
// write the sample data, create RIFF WAVE files and complete their sizes on
// close, and name wave formats for display.
//
// Results are numeric codes (WIOERR_…), counts are -1 when a read or write
// cannot run; nothing raises. Sizes read from a source are untrusted: they are
// checked before they size a buffer, a loop or a division, and a format with a
// zero channel count, rate, block align or byte rate is refused (101).
//
// Thread contract: no locks inside; a control block is used by one thread at a
// time (its owner, the wave data object, sees to that). The two separator
// characters of wioGetFormat are process-wide and atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/files/mmriff.h"
#include "engine/files/wave_format.h"
#include "platform/mmio.h"
#include "platform/mmsystem.h"

namespace mm {

// Result codes.
inline constexpr uint32_t WIOERR_NOERROR = 0;
inline constexpr uint32_t WIOERR_FORMAT = 101;    // no "fmt " chunk, a refused format, a failed copy
inline constexpr uint32_t WIOERR_BADPARAM = 104;  // a required block, format or name is missing
inline constexpr uint32_t WIOERR_FILEERROR = 106;
inline constexpr uint32_t WIOERR_NOMEM = 107;

// Kinds of source (TWAVEIOCB::Flags and the Flags of wioReadFileInfo).
inline constexpr uint32_t WIO_FILE = 1;
inline constexpr uint32_t WIO_RESOURCE = 2;
inline constexpr uint32_t WIO_MEMORY = 4;
inline constexpr uint32_t WIO_CREATE = 8;
inline constexpr uint32_t WIO_RAW = 16;

// One block from the engine's global heap, allocated and freed only here.
// `Format` is followed by its cbSize extra bytes and a spare byte; `Size` is
// the block's length.
struct TWAVEIOCB {
    uint32_t Size;
    uint32_t Flags;
    HMMIO Handle;  // the open RIFF file, or the plain (unbuffered) file of a raw region; null while closed
    MMCKINFO RiffChunk;
    MMCKINFO DataChunk;  // its dwFlags MMIO_DIRTY marks data that was written
    uint32_t ResourceHandle;
    // Byte counts and positions in 64 bits: hours of audio pass 2^31 bytes.
    uint64_t FileSize;
    uint64_t DataBytes;
    uint32_t DataOffset;
    // At most INT32_MAX (a longer region is cut there); of block-coded data
    // the fact chunk's count when it ends in the last block.
    uint32_t SampleCount;
    uint32_t FirstSample;
    uint32_t LastSample;  // the play range is [FirstSample, LastSample)
    int64_t BytesLeft;
    uint32_t Position;  // in samples, counted from FirstSample
    char* FileName;     // a copy of the name; for a memory source a copy of its MMIOINFO
    TDispList* DispList;
    TInfoChunk* InfoChunk;
    double BytesPerSecOverride;  // 0 = use nAvgBytesPerSec
    WAVEFORMATEX Format;
};
using PWAVEIOCB = TWAVEIOCB*;

// Conversions on a format (to nearest; to bytes rounded up to whole blocks).
// A null format or a zero field gives 0. Microsoft and IMA ADPCM with a
// samples-per-block count their block can hold are converted through their
// blocks (nBlockAlign bytes hold that many samples), since writers get their
// nAvgBytesPerSec wrong; every other format goes by nAvgBytesPerSec. Bytes
// are 64-bit; samples and milliseconds saturate at the 32-bit range.
int32_t wioBytesToSamples(const WAVEFORMATEX* pwfx, int64_t bytes);
int32_t wioBytesToTime(const WAVEFORMATEX* pwfx, int64_t bytes);
int64_t wioSamplesToBytes(const WAVEFORMATEX* pwfx, int32_t samples);
int32_t wioSamplesToTime(const WAVEFORMATEX* pwfx, int32_t samples);
int32_t wioTimeToSamples(const WAVEFORMATEX* pwfx, int32_t ms);
int64_t wioTimeToBytes(const WAVEFORMATEX* pwfx, int32_t ms);
int32_t wioBytesPerSample(const WAVEFORMATEX* pwfx);

// The same with 64-bit values, truncated toward zero.
uint64_t wioBytesToSamples64(const WAVEFORMATEX* pwfx, uint64_t bytes);
uint64_t wioBytesToTime64(const WAVEFORMATEX* pwfx, uint64_t bytes);
uint64_t wioSamplesToBytes64(const WAVEFORMATEX* pwfx, uint64_t samples);
uint64_t wioSamplesToTime64(const WAVEFORMATEX* pwfx, uint64_t samples);
uint64_t wioTimeToSamples64(const WAVEFORMATEX* pwfx, uint64_t ms);
uint64_t wioTimeToBytes64(const WAVEFORMATEX* pwfx, uint64_t ms);

// The same on a control block, honouring BytesPerSecOverride.
int32_t wioBytesToSamplesEx(const TWAVEIOCB* cb, int64_t bytes);
int32_t wioBytesToTimeEx(const TWAVEIOCB* cb, int64_t bytes);
int64_t wioSamplesToBytesEx(const TWAVEIOCB* cb, int32_t samples);
int32_t wioSamplesToTimeEx(const TWAVEIOCB* cb, int32_t samples);
int32_t wioTimeToSamplesEx(const TWAVEIOCB* cb, int32_t ms);
int64_t wioTimeToBytesEx(const TWAVEIOCB* cb, int32_t ms);

// Display texts: the table name of the tag ("Unknown" for null or unlisted),
// and a one-line description ("44.100 kHz, 16 Bit, Stereo") with the decimal
// sign of the user's locale (QLocale) and its list separator (";" where the
// decimal sign is ",").
void wioGetFormatName(const WAVEFORMATEX* pwfx, std::string& text);
void wioGetFormat(const WAVEFORMATEX* pwfx, std::string& text);

// Builders: each sets cb null first and leaves it null on failure.
// Name is a path (WIO_FILE, WIO_CREATE), a resource name (WIO_RESOURCE: the
// program's WAVE resource of that name, read in place, see
// platform/resources.h) or a pointer to an MMIOINFO whose pchBuffer and
// cchBuffer describe a memory image (WIO_MEMORY; the image must outlive cb).
// A path of the form "RESOURCE://N" names resource N (the block's kind is
// then WIO_RESOURCE); a "POINTER://" path is refused (106).
uint32_t wioReadFileInfo(TWAVEIOCB*& cb, const void* Name, FOURCC FormType, uint32_t Flags);
uint32_t wioBuildFileInfoFromResource(TWAVEIOCB*& cb, const char* Name);
uint32_t wioBuildFileInfoFromMem(TWAVEIOCB*& cb, const void* Data, uint32_t Size);
uint32_t wioCreateFileInfo(TWAVEIOCB*& cb, const WAVEFORMATEX* pwfx);
uint32_t wioBuildFileInfoFromRAWEx(TWAVEIOCB*& cb, const char* FileName, uint32_t HeaderSize,
                                   const WAVEFORMATEX* pwfx);
uint32_t wioBuildFileInfoFromRAW(TWAVEIOCB*& cb, const char* FileName, uint32_t HeaderSize, uint16_t Bits,
                                 uint16_t Channels, int32_t SampleRate);
uint32_t wioCopyFileInfo(TWAVEIOCB* dst, const TWAVEIOCB* src);
uint32_t wioFreeFileInfo(TWAVEIOCB*& cb);
bool wioIsWaveFile(const void* FileName, uint32_t Flags);

// Streams.
uint32_t wioWaveOpen(TWAVEIOCB* cb);
uint32_t wioWaveClose(TWAVEIOCB* cb);
uint32_t wioWaveSetPosition(TWAVEIOCB* cb, int32_t n);
uint32_t wioWaveSetFirstSample(TWAVEIOCB* cb, int32_t n);
uint32_t wioWaveSetLastSample(TWAVEIOCB* cb, int32_t n);
int32_t wioWaveReadData(TWAVEIOCB* cb, void* buffer, int32_t len);
int32_t wioWaveReadDataDirect(TWAVEIOCB* cb, void* buffer, int32_t len);
int32_t wioWaveReadSamples(TWAVEIOCB* cb, void* buffer, int32_t n);
int32_t wioWaveWriteData(TWAVEIOCB* cb, const void* buffer, int32_t len);
int32_t wioWaveWriteDataDirect(TWAVEIOCB* cb, const void* buffer, int32_t len);
int32_t wioWaveWriteSamples(TWAVEIOCB* cb, const void* buffer, int32_t n);
uint32_t wioWriteFileInfo(TWAVEIOCB*& cb, const char* Name);
uint32_t wioWaveCopyUselessChunks(TWAVEIOCB* src, TWAVEIOCB* dst);
uint32_t wioSetIOBufferSize(TWAVEIOCB* cb, int32_t size);

// Whole files. The data and format of a load are GlobalAllocMem blocks.
uint32_t wioWaveLoadFile(const char* Name, WAVEFORMATEX*& pwfx, void*& data, uint32_t& size);
uint32_t wioWaveSaveFile(const char* Name, const WAVEFORMATEX* pwfx, const void* data, uint32_t size);

// Names, through the RIFF file service.
bool wioGetFullPathName(std::string& path);
bool wioFileExists(const std::string& path);
bool wioFileDelete(const std::string& path);
// Cuts the file name off, keeping the last '/'.
void wioExtractPath(std::string& path);
// Makes a new, empty file "w…" in the folder of `path` (the system's folder
// for temporary files when empty), created exclusively, and puts its full
// name into `path`.
bool wioFileCreateTemp(std::string& path);

}  // namespace mm
