// The buffered RIFF file service the engine's wave routines stand on: files on
// disk or over a caller's memory ("MEM "), a buffer shared with the caller
// through get-info / set-info / advance, chunk descend / ascend / create, name
// parsing, existence test, delete and rename. Positions are 64-bit inside; a
// chunk's recorded offsets are 32-bit as the RIFF format is.
//
// Thread contract: a handle belongs to one thread at a time; the service keeps
// no shared state, so different handles may be used on different threads.
#pragma once

#include <cstdint>
#include <cstdio>

namespace mm {

using FOURCC = uint32_t;

constexpr FOURCC mmioFOURCC(char c0, char c1, char c2, char c3) {
    return uint32_t(uint8_t(c0)) | (uint32_t(uint8_t(c1)) << 8) | (uint32_t(uint8_t(c2)) << 16) |
           (uint32_t(uint8_t(c3)) << 24);
}

inline constexpr FOURCC FOURCC_RIFF = mmioFOURCC('R', 'I', 'F', 'F');
inline constexpr FOURCC FOURCC_LIST = mmioFOURCC('L', 'I', 'S', 'T');
inline constexpr FOURCC FOURCC_DOS = mmioFOURCC('D', 'O', 'S', ' ');
inline constexpr FOURCC FOURCC_MEM = mmioFOURCC('M', 'E', 'M', ' ');

// Open flags (mmioOpen) and state bits kept in MMIOINFO::dwFlags.
inline constexpr uint32_t MMIO_READ = 0x00000000;
inline constexpr uint32_t MMIO_WRITE = 0x00000001;
inline constexpr uint32_t MMIO_READWRITE = 0x00000002;
inline constexpr uint32_t MMIO_RWMODE = 0x00000003;
inline constexpr uint32_t MMIO_COMPAT = 0x00000000;
inline constexpr uint32_t MMIO_EXCLUSIVE = 0x00000010;
inline constexpr uint32_t MMIO_DENYWRITE = 0x00000020;
inline constexpr uint32_t MMIO_DENYREAD = 0x00000030;
inline constexpr uint32_t MMIO_DENYNONE = 0x00000040;
inline constexpr uint32_t MMIO_PARSE = 0x00000100;
inline constexpr uint32_t MMIO_DELETE = 0x00000200;
inline constexpr uint32_t MMIO_CREATE = 0x00001000;
inline constexpr uint32_t MMIO_EXIST = 0x00004000;
inline constexpr uint32_t MMIO_ALLOCBUF = 0x00010000;
inline constexpr uint32_t MMIO_DIRTY = 0x10000000;

// Flags of mmioAdvance, mmioFlush, mmioDescend and mmioCreateChunk.
inline constexpr uint32_t MMIO_EMPTYBUF = 0x0010;
inline constexpr uint32_t MMIO_FINDCHUNK = 0x0010;
inline constexpr uint32_t MMIO_FINDRIFF = 0x0020;
inline constexpr uint32_t MMIO_FINDLIST = 0x0040;
inline constexpr uint32_t MMIO_CREATERIFF = 0x0020;
inline constexpr uint32_t MMIO_CREATELIST = 0x0040;

// Result codes.
inline constexpr uint32_t MMIOERR_BASE = 256;
inline constexpr uint32_t MMIOERR_FILENOTFOUND = MMIOERR_BASE + 1;
inline constexpr uint32_t MMIOERR_OUTOFMEMORY = MMIOERR_BASE + 2;
inline constexpr uint32_t MMIOERR_CANNOTOPEN = MMIOERR_BASE + 3;
inline constexpr uint32_t MMIOERR_CANNOTCLOSE = MMIOERR_BASE + 4;
inline constexpr uint32_t MMIOERR_CANNOTREAD = MMIOERR_BASE + 5;
inline constexpr uint32_t MMIOERR_CANNOTWRITE = MMIOERR_BASE + 6;
inline constexpr uint32_t MMIOERR_CANNOTSEEK = MMIOERR_BASE + 7;
inline constexpr uint32_t MMIOERR_CANNOTEXPAND = MMIOERR_BASE + 8;
inline constexpr uint32_t MMIOERR_CHUNKNOTFOUND = MMIOERR_BASE + 9;
inline constexpr uint32_t MMIOERR_UNBUFFERED = MMIOERR_BASE + 10;
inline constexpr uint32_t MMIOERR_PATHNOTFOUND = MMIOERR_BASE + 11;
inline constexpr uint32_t MMIOERR_ACCESSDENIED = MMIOERR_BASE + 12;
inline constexpr uint32_t MMIOERR_INVALIDFILE = MMIOERR_BASE + 16;

// Size of the buffer MMIO_ALLOCBUF gives, and the room a name buffer needs for
// MMIO_PARSE (a full Linux path and its terminating zero).
inline constexpr int32_t MMIO_DEFAULTBUFFER = 8192;
inline constexpr uint32_t MMIO_MAXPATH = 4096;

struct MmioFile;
using HMMIO = MmioFile*;

// The value mmioOpen returns for MMIO_PARSE, MMIO_EXIST and MMIO_DELETE when
// they succeed: not a handle, only "true".
inline HMMIO const MMIO_SUCCESS_NOHANDLE = reinterpret_cast<HMMIO>(1);

// The state of an open file as the caller sees it. For "MEM " files the
// caller sets fccIOProc, pchBuffer (null: the service allocates), cchBuffer
// and adwInfo[0] (growth increment; 0 = the memory file cannot grow) before
// opening. pchNext .. pchEndRead are bytes that can be read from the buffer,
// pchNext .. pchEndWrite room that can be written; lBufOffset is the file
// offset of pchBuffer.
struct MMIOINFO {
    uint32_t dwFlags;
    FOURCC fccIOProc;
    void* pIOProc;
    uint32_t wErrorRet;
    void* htask;
    int32_t cchBuffer;
    char* pchBuffer;
    char* pchNext;
    char* pchEndRead;
    char* pchEndWrite;
    int64_t lBufOffset;
    int64_t lDiskOffset;
    uint32_t adwInfo[3];
    uint32_t dwReserved1;
    uint32_t dwReserved2;
    HMMIO hmmio;
};

// One chunk: its id, its size field, the form or list type of "RIFF" and
// "LIST", the offset of the byte after its 8-byte header, and MMIO_DIRTY
// when its size is to be written on ascend.
struct MMCKINFO {
    FOURCC ckid;
    uint32_t cksize;
    FOURCC fccType;
    uint32_t dwDataOffset;
    uint32_t dwFlags;
};

// Opens a file. szFilename is taken literally. With MMIO_PARSE the buffer
// (MMIO_MAXPATH bytes) receives the absolute path, existing or not; MMIO_EXIST
// tests existence (a regular file); MMIO_DELETE deletes. Those three return
// MMIO_SUCCESS_NOHANDLE or null. A path that is not a regular file cannot be
// opened. On failure lpmmioinfo->wErrorRet (when given) holds the reason.
HMMIO mmioOpen(char* szFilename, MMIOINFO* lpmmioinfo, uint32_t dwOpenFlags);
uint32_t mmioClose(HMMIO hmmio, uint32_t uFlags);

// Count of bytes moved (less at the end of the file), or -1.
int32_t mmioRead(HMMIO hmmio, void* pch, int32_t cch);
int32_t mmioWrite(HMMIO hmmio, const void* pch, int32_t cch);
// New position, or -1. iOrigin is SEEK_SET, SEEK_CUR or SEEK_END.
int64_t mmioSeek(HMMIO hmmio, int64_t lOffset, int iOrigin);

uint32_t mmioGetInfo(HMMIO hmmio, MMIOINFO* lpmmioinfo, uint32_t uFlags);
uint32_t mmioSetInfo(HMMIO hmmio, const MMIOINFO* lpmmioinfo, uint32_t uFlags);
// Writes a dirty buffer (MMIO_WRITE) and/or refills it from the position of
// pchNext (MMIO_READ); lpmmioinfo (when given) is taken in and given back.
uint32_t mmioAdvance(HMMIO hmmio, MMIOINFO* lpmmioinfo, uint32_t uFlags);
// pchBuffer null with cchBuffer > 0 gives an own buffer; cchBuffer 0 unbuffered.
uint32_t mmioSetBuffer(HMMIO hmmio, char* pchBuffer, int32_t cchBuffer, uint32_t uFlags);
uint32_t mmioFlush(HMMIO hmmio, uint32_t uFlags);

uint32_t mmioDescend(HMMIO hmmio, MMCKINFO* lpck, const MMCKINFO* lpckParent, uint32_t uFlags);
uint32_t mmioAscend(HMMIO hmmio, MMCKINFO* lpck, uint32_t uFlags);
uint32_t mmioCreateChunk(HMMIO hmmio, MMCKINFO* lpck, uint32_t uFlags);

uint32_t mmioRename(const char* szFilename, const char* szNewFilename, const MMIOINFO* lpmmioinfo,
                    uint32_t dwRenameFlags);

}  // namespace mm
