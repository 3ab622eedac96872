/* The MPEG audio decoder library libmmmpeg32.so: plain C entry points that the
 * engine's MPEG reader binds at run time (dlopen/dlsym by these names).
 *
 * Every entry point but mpeg_Version, mpeg_Init, mpeg_Done and
 * mpeg_GetErrorText takes the instance handle first. Handles are positive
 * 32-bit numbers from a table inside the library; 0 is never a valid handle.
 * A returned code is 0 on success, else one of the MPEG_ERR_ numbers below,
 * whose text mpeg_GetErrorText gives. Booleans are returned as int32 (0 or 1).
 *
 * Threads: every entry point may be called from any thread. Each instance has
 * its own lock; mpeg_GetPosition, mpeg_GetDone and mpeg_AbortReadData never
 * wait for a read in progress. The notify routine is called synchronously on
 * the thread of the call that caused it, never with an instance lock held, so
 * it may call back into the library.
 *
 * Files: every name is a path of the file system (no special name forms). The
 * offset set by mpeg_SetFileOffset and the trailing size set by
 * mpeg_SetTrailingHeader hide bytes at the start and the end of the file from
 * the decoder; they are taken when a file is selected or opened next, never by
 * a stream that is open. An ID3v1 block at the end of the audio is hidden too.
 * Output is 16-bit signed little-endian PCM at the stream's own sample rate.
 */
#ifndef QUELMO_CODECS_MPEG_MMMPEG32_H
#define QUELMO_CODECS_MPEG_MMMPEG32_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MMMPEG_LIBRARY_NAME "libmmmpeg32.so"
#define MMMPEG_VERSION 25

/* Result codes. mpeg_ReadDataBytes returns them negated. */
enum {
    MPEG_OK = 0,
    MPEG_ERR_HANDLE = 1,     /* not a handle of this library */
    MPEG_ERR_NO_HANDLES = 2, /* the handle table is full */
    MPEG_ERR_MEMORY = 3,
    MPEG_ERR_ARGUMENT = 4,
    MPEG_ERR_OPEN = 5,        /* the file cannot be opened */
    MPEG_ERR_NOT_MPEG = 6,    /* the file holds no MPEG audio */
    MPEG_ERR_NO_FILE = 7,     /* no file selected */
    MPEG_ERR_NOT_OPEN = 8,    /* the stream is not open */
    MPEG_ERR_STREAM_OPEN = 9, /* not possible while the stream is open */
    MPEG_ERR_SEEK = 10,
    MPEG_ERR_DECODER = 11, /* the decoder failed */
    MPEG_ERR_NOT_SUPPORTED = 12,
    MPEG_ERR_WRITE = 13 /* a file cannot be written */
};

/* Channel modes (which channels the decoder delivers). */
enum { MPEG_CHANNEL_LEFT = 0, MPEG_CHANNEL_RIGHT = 1, MPEG_CHANNEL_BOTH = 2, MPEG_CHANNEL_DOWNMIX = 3 };

/* The value passed to the notify routine: why the stream information changed.
 * MPEG_NOTIFY_SCAN: the frame count and length changed, by a scan, or because
 * a seek, an open or a read (on its thread) met the stream's end elsewhere
 * than the frame count said: the end of the audio, bytes after the last frame
 * that are no frame, or a change of format part way. The count is then what
 * plays. A read of the file that fails is no end and changes no count. */
enum { MPEG_NOTIFY_FILE = 1, MPEG_NOTIFY_SCAN = 2, MPEG_NOTIFY_CHANNELS = 3 };

#pragma pack(push, 1)
/* Stream information, packed, 166 bytes. */
typedef struct TMpegFileInfo {
    uint8_t Version;       /* 1 MPEG-1, 0 MPEG-2 and MPEG-2.5 (low sampling frequencies) */
    int32_t Layer;         /* 1, 2 or 3 */
    int32_t Channels;      /* channels of the coded stream */
    int32_t SampleRate;    /* Hz */
    int32_t BitRate;       /* kbit/s; 0 when unknown (variable or free rate, before a scan) */
    uint8_t Mode;          /* 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel */
    int32_t Frames;        /* frames in the stream (estimated from the size until scanned) */
    int32_t Time;          /* round(Frames x TimePerFrame), ms */
    double TimePerFrame;   /* ms per frame */
    int32_t FrameBytes;    /* average bytes of one coded frame; 0 when unknown */
    uint8_t TagBlock[128]; /* the ID3v1 block at the end of the audio, zero without one */
} TMpegFileInfo;
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(TMpegFileInfo) == 166, "stream information is 166 bytes");
static_assert(offsetof(TMpegFileInfo, Layer) == 1, "layout");
static_assert(offsetof(TMpegFileInfo, SampleRate) == 9, "layout");
static_assert(offsetof(TMpegFileInfo, BitRate) == 13, "layout");
static_assert(offsetof(TMpegFileInfo, Mode) == 17, "layout");
static_assert(offsetof(TMpegFileInfo, Frames) == 18, "layout");
static_assert(offsetof(TMpegFileInfo, Time) == 22, "layout");
static_assert(offsetof(TMpegFileInfo, TimePerFrame) == 26, "layout");
static_assert(offsetof(TMpegFileInfo, TagBlock) == 38, "layout");
#else
_Static_assert(sizeof(TMpegFileInfo) == 166, "stream information is 166 bytes");
_Static_assert(offsetof(TMpegFileInfo, TimePerFrame) == 26, "layout");
_Static_assert(offsetof(TMpegFileInfo, TagBlock) == 38, "layout");
#endif

/* notify(reason, user): the instance's stream information changed. */
typedef void (*MpegNotifyProc)(int32_t value, void* user);
/* Encryption and decryption routine: transforms `length` bytes at `buffer` in
 * place; `value` is the user value (decrypting) or the value given to
 * mpeg_EncryptFile (encrypting). An encrypted file is the plain file with its
 * audio (the bytes the decoder sees, see Files) transformed in units:
 * decrypt mode 0 (all): every 4096 bytes from the start of the audio, the
 * last unit shorter; mode 1 (frames): each MPEG frame's bytes after its 4-byte
 * header, found by following the plain headers from the first byte of the
 * audio (past an ID3v2 tag) to the first byte that is no frame header. The
 * cart header, the trailing bytes and the ID3v1 block stay plain. While a
 * decrypt routine is set (mpeg_SetDecryptCallback, null to clear), every file
 * an instance selects, opens or scans is read as encrypted with it. */
typedef void (*MpegDecryptProc)(void* buffer, int32_t length, int32_t value);
/* Scan progress: percent (0 and 100), the caller's user value. */
typedef void (*MpegProgressProc)(int32_t percent, uint32_t user);
/* Scan progress, other form: percent, user value, frames done, frames in all. */
typedef void (*MpegProgressExProc)(int32_t percent, uint32_t user, uint32_t done, uint32_t total);

#if defined(__GNUC__)
#define MMMPEG_EXPORT __attribute__((visibility("default")))
#else
#define MMMPEG_EXPORT
#endif

MMMPEG_EXPORT int32_t mpeg_Version(void);
MMMPEG_EXPORT int32_t mpeg_Init(int32_t* code, MpegNotifyProc notify, void* user);
MMMPEG_EXPORT void mpeg_Done(int32_t* handle);
MMMPEG_EXPORT void mpeg_SetDecryptCallback(int32_t handle, MpegDecryptProc callback, int32_t user);
MMMPEG_EXPORT void mpeg_SetDecryptMode(int32_t handle, uint8_t mode);
MMMPEG_EXPORT void mpeg_Clear(int32_t handle);
/* bytes at the end of the file that are not audio (0 by default) */
MMMPEG_EXPORT int32_t mpeg_SetTrailingHeader(int32_t handle, int32_t bytes);
/* start: bytes before the audio; length: bytes of audio after them, 0 = to the end */
MMMPEG_EXPORT int32_t mpeg_SetFileOffset(int32_t handle, int32_t start, int32_t length);
/* when set, a selected file is scanned at once, so frames and bit rate are exact */
MMMPEG_EXPORT int32_t mpeg_SetExactPosition(int32_t handle, int32_t exact);
MMMPEG_EXPORT int32_t mpeg_SetFileName(int32_t handle, const char* name);
MMMPEG_EXPORT int32_t mpeg_GetFileName(int32_t handle, char* buffer, int32_t size);
MMMPEG_EXPORT int32_t mpeg_GetEmpty(int32_t handle);
MMMPEG_EXPORT int32_t mpeg_GetFileInfo(int32_t handle, TMpegFileInfo* info);
MMMPEG_EXPORT int32_t mpeg_SetChannelMode(int32_t handle, int32_t mode);
MMMPEG_EXPORT void mpeg_GetChannelMode(int32_t handle, int32_t* mode);
MMMPEG_EXPORT int32_t mpeg_SetPosition(int32_t handle, int32_t frame);
MMMPEG_EXPORT int32_t mpeg_GetPosition(int32_t handle);
MMMPEG_EXPORT int32_t mpeg_OpenFile(int32_t handle);
MMMPEG_EXPORT int32_t mpeg_CloseFile(int32_t handle);
MMMPEG_EXPORT int32_t mpeg_ResetFile(int32_t handle);
MMMPEG_EXPORT int32_t mpeg_ReadDataBytes(int32_t handle, void* buffer, int32_t length);
/* not supported: returns -MPEG_ERR_NOT_SUPPORTED */
MMMPEG_EXPORT int32_t mpeg_ReadDataBytesEx(int32_t handle, void* buffer, int32_t length, int32_t* frame);
MMMPEG_EXPORT void mpeg_AbortReadData(int32_t handle);
MMMPEG_EXPORT int32_t mpeg_GetDone(int32_t handle);
/* report: call the progress routine (when given) */
MMMPEG_EXPORT int32_t mpeg_ScanFile(int32_t handle, int32_t report, uint32_t user, MpegProgressProc progress);
MMMPEG_EXPORT int32_t mpeg_ScanFileEx(int32_t handle, uint32_t user, MpegProgressExProc progress);
/* Writes `destination` as an encrypted copy of the selected file in the
 * instance's decrypt mode, transforming each unit with callback(unit, length,
 * value); progress(percent, value) hears 0, every tenth and 100. The copy is
 * written beside `destination` and renamed into place. MPEG_ERR_NO_FILE without
 * a selected file, MPEG_ERR_ARGUMENT for no name, no callback or the source
 * itself as destination, MPEG_ERR_NOT_MPEG when there is nothing to encrypt
 * (no frame in frames mode), MPEG_ERR_WRITE when the copy cannot be written. */
MMMPEG_EXPORT int32_t mpeg_EncryptFile(int32_t handle, const char* destination, uint32_t value,
                                       MpegDecryptProc callback, MpegProgressProc progress);
MMMPEG_EXPORT int32_t mpeg_ReadID3Tag(int32_t handle, uint8_t* block128);
MMMPEG_EXPORT int32_t mpeg_GetErrorText(int32_t code, char* buffer, int32_t size);

/* Pointer types of the entry points, for callers that bind them at run time. */
typedef int32_t (*mpeg_Version_t)(void);
typedef int32_t (*mpeg_Init_t)(int32_t*, MpegNotifyProc, void*);
typedef void (*mpeg_Done_t)(int32_t*);
typedef void (*mpeg_SetDecryptCallback_t)(int32_t, MpegDecryptProc, int32_t);
typedef void (*mpeg_SetDecryptMode_t)(int32_t, uint8_t);
typedef void (*mpeg_Clear_t)(int32_t);
typedef int32_t (*mpeg_SetTrailingHeader_t)(int32_t, int32_t);
typedef int32_t (*mpeg_SetFileOffset_t)(int32_t, int32_t, int32_t);
typedef int32_t (*mpeg_SetExactPosition_t)(int32_t, int32_t);
typedef int32_t (*mpeg_SetFileName_t)(int32_t, const char*);
typedef int32_t (*mpeg_GetFileName_t)(int32_t, char*, int32_t);
typedef int32_t (*mpeg_GetEmpty_t)(int32_t);
typedef int32_t (*mpeg_GetFileInfo_t)(int32_t, TMpegFileInfo*);
typedef int32_t (*mpeg_SetChannelMode_t)(int32_t, int32_t);
typedef void (*mpeg_GetChannelMode_t)(int32_t, int32_t*);
typedef int32_t (*mpeg_SetPosition_t)(int32_t, int32_t);
typedef int32_t (*mpeg_GetPosition_t)(int32_t);
typedef int32_t (*mpeg_OpenFile_t)(int32_t);
typedef int32_t (*mpeg_CloseFile_t)(int32_t);
typedef int32_t (*mpeg_ResetFile_t)(int32_t);
typedef int32_t (*mpeg_ReadDataBytes_t)(int32_t, void*, int32_t);
typedef int32_t (*mpeg_ReadDataBytesEx_t)(int32_t, void*, int32_t, int32_t*);
typedef void (*mpeg_AbortReadData_t)(int32_t);
typedef int32_t (*mpeg_GetDone_t)(int32_t);
typedef int32_t (*mpeg_ScanFile_t)(int32_t, int32_t, uint32_t, MpegProgressProc);
typedef int32_t (*mpeg_ScanFileEx_t)(int32_t, uint32_t, MpegProgressExProc);
typedef int32_t (*mpeg_EncryptFile_t)(int32_t, const char*, uint32_t, MpegDecryptProc, MpegProgressProc);
typedef int32_t (*mpeg_ReadID3Tag_t)(int32_t, uint8_t*);
typedef int32_t (*mpeg_GetErrorText_t)(int32_t, char*, int32_t);

#ifdef __cplusplus
}
#endif

#endif /* QUELMO_CODECS_MPEG_MMMPEG32_H */
