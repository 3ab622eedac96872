/*
 * Provides a buffered RIFF file service over either a disk file descriptor or a memory block,
 * reached through an MmioFile handle whose MMIOINFO holds the buffer pointers. Reads, writes and
 * seeks move pchNext inside a window that starts at file offset lBufOffset. flush_buffer writes a
 * dirty window back with pwrite and fill_buffer refills it with pread, while an unbuffered disk
 * file tracks unbuffered_pos instead. A memory file keeps its data length in mem_length, which
 * sync_memory raises from pchNext whenever the buffer is dirty, and an own block grows in
 * adwInfo[0] steps. The chunk routines sit on mmioRead, mmioWrite and mmioSeek, read and write
 * little-endian 8-byte headers and patch a created chunk's size in mmioAscend, so mmioCreateChunk
 * and mmioDescend are each paired with a later mmioAscend.
 */
#include "platform/mmio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/mmsystem.h"

namespace mm {

// The object an HMMIO points to; mmioOpen allocates it with new and only mmioClose deletes it.
struct MmioFile {
    MMIOINFO info{};      // the state shared with the caller through get/set info
    bool memory = false;  // a "MEM " file: the buffer is the whole file
    // Set when the service allocated pchBuffer with malloc, calloc or realloc, so mmioClose and
    // mmioSetBuffer must free it; a caller's buffer is never freed here.
    bool own_buffer = false;
    // Stays -1 for memory files, so mmioClose closes a descriptor only for disk files.
    int fd = -1;
    int64_t unbuffered_pos = 0;  // position while there is no buffer
    int64_t mem_length = 0;      // bytes of a memory file that hold data
};

namespace {

constexpr uint32_t kModeMask = MMIO_RWMODE;

bool can_write(const MmioFile* f) {
    const uint32_t mode = f->info.dwFlags & kModeMask;
    return mode == MMIO_WRITE || mode == MMIO_READWRITE;
}

bool can_read(const MmioFile* f) {
    return (f->info.dwFlags & kModeMask) != MMIO_WRITE;
}

bool buffered(const MmioFile* f) {
    return f->info.pchBuffer != nullptr && f->info.cchBuffer > 0;
}

bool dirty(const MmioFile* f) {
    return (f->info.dwFlags & MMIO_DIRTY) != 0;
}

// A memory file's written extent follows pchNext whenever the buffer is dirty.
void sync_memory(MmioFile* f) {
    if (f->memory && dirty(f)) {
        // The max keeps the length from shrinking when the caller seeks back and writes fewer
        // bytes: with mem_length 100, seeking to 10 and writing 5 leaves pchNext at 15 and the
        // length at 100.
        f->mem_length = std::max<int64_t>(f->mem_length, f->info.pchNext - f->info.pchBuffer);
        f->info.pchEndRead = f->info.pchBuffer + f->mem_length;
    }
}

int64_t position(const MmioFile* f) {
    // Memory and buffered files derive the position from the buffer: with lBufOffset 8192 and
    // pchNext 100 bytes past pchBuffer the position is 8292.
    if (f->memory || buffered(f)) return f->info.lBufOffset + (f->info.pchNext - f->info.pchBuffer);
    return f->unbuffered_pos;
}

// Retries on EINTR and on short reads; end of file (a zero read) ends the loop with got < n and
// still counts as success, so callers learn the real count from got.
bool pread_all(int fd, void* buf, size_t n, int64_t at, size_t& got) {
    got = 0;
    auto* p = static_cast<char*>(buf);
    while (got < n) {
        const ssize_t r = ::pread(fd, p + got, n - got, off_t(at + int64_t(got)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;
        got += size_t(r);
    }
    return true;
}

bool pwrite_all(int fd, const void* buf, size_t n, int64_t at) {
    size_t done = 0;
    const auto* p = static_cast<const char*>(buf);
    while (done < n) {
        const ssize_t r = ::pwrite(fd, p + done, n - done, off_t(at + int64_t(done)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero-byte write counts as failure so the loop cannot spin without progress.
        if (r == 0) return false;
        done += size_t(r);
    }
    return true;
}

// Writes the bytes of a dirty disk buffer: everything from its start that was
// read or written.
bool flush_buffer(MmioFile* f) {
    if (!dirty(f)) return true;
    if (f->memory) {
        sync_memory(f);
        f->info.dwFlags &= ~MMIO_DIRTY;
        return true;
    }
    // Seeking back inside the buffer can leave pchNext before pchEndRead, and writing past the
    // read bytes leaves it after, so the later of the two marks the span to write; bytes that were
    // only read are written back unchanged at their own offsets.
    char* end = std::max(f->info.pchEndRead, f->info.pchNext);
    const size_t n = size_t(end - f->info.pchBuffer);
    if (!pwrite_all(f->fd, f->info.pchBuffer, n, f->info.lBufOffset)) return false;
    // Raising pchEndRead keeps the written bytes readable from the buffer after the dirty mark is
    // cleared.
    f->info.pchEndRead = end;
    f->info.dwFlags &= ~MMIO_DIRTY;
    return true;
}

// An empty disk buffer that starts at file offset `at`.
void reset_buffer(MmioFile* f, int64_t at) {
    f->info.lBufOffset = at;
    f->info.pchNext = f->info.pchBuffer;
    f->info.pchEndRead = f->info.pchBuffer;
    f->info.pchEndWrite = f->info.pchBuffer + f->info.cchBuffer;
}

bool fill_buffer(MmioFile* f, int64_t at) {
    // The dirty bytes must reach their own offset before reset_buffer moves the window to at.
    if (!flush_buffer(f)) return false;
    reset_buffer(f, at);
    size_t got = 0;
    if (!pread_all(f->fd, f->info.pchBuffer, size_t(f->info.cchBuffer), at, got)) return false;
    f->info.pchEndRead = f->info.pchBuffer + got;
    // lDiskOffset is set only here: the file offset just past the bytes last read into the buffer.
    f->info.lDiskOffset = at + int64_t(got);
    return true;
}

int64_t file_length(MmioFile* f) {
    if (f->memory) {
        sync_memory(f);
        return f->mem_length;
    }
    struct stat st {};
    if (::fstat(f->fd, &st) != 0) return -1;
    int64_t len = st.st_size;
    if (buffered(f)) {
        char* end = std::max(f->info.pchEndRead, f->info.pchNext);
        // Bytes written into the buffer but not yet flushed can reach past the size fstat reports,
        // so the buffer's extent is counted too.
        if (dirty(f) || end > f->info.pchBuffer)
            len = std::max<int64_t>(len, f->info.lBufOffset + (end - f->info.pchBuffer));
    }
    return len;
}

// Makes room in an own memory buffer for `need` bytes; the growth increment
// decides the steps. A caller's buffer or growth 0 cannot grow.
bool grow_memory(MmioFile* f, int64_t need) {
    const uint32_t growth = f->info.adwInfo[0];
    // No growth is needed while the request fits the current capacity, whoever owns the buffer.
    if (need <= f->info.cchBuffer) return true;
    if (growth == 0 || !f->own_buffer || need > INT32_MAX) return false;
    int64_t cap = f->info.cchBuffer;
    while (cap < need) cap += growth;
    // If stepping overshoots the int32 range, the capacity falls back to exactly need, which the
    // check above keeps within INT32_MAX.
    if (cap > INT32_MAX) cap = need;
    char* base = f->info.pchBuffer;
    // pchNext is saved as an offset because realloc may move the block.
    const auto next = f->info.pchNext - base;
    char* grown = static_cast<char*>(std::realloc(base, size_t(cap)));
    if (grown == nullptr) return false;
    // The new tail is zeroed so a later seek and read never expose uninitialised bytes.
    std::memset(grown + f->info.cchBuffer, 0, size_t(cap - f->info.cchBuffer));
    f->info.pchBuffer = grown;
    f->info.cchBuffer = int32_t(cap);
    f->info.pchNext = grown + next;
    // The readable end follows the data length, not the new capacity.
    f->info.pchEndRead = grown + f->mem_length;
    f->info.pchEndWrite = grown + cap;
    return true;
}

void set_error(MMIOINFO* info, uint32_t code) {
    if (info != nullptr) info->wErrorRet = code;
}

// Maps an errno from open, stat or unlink to a result code; anything not listed becomes
// MMIOERR_CANNOTOPEN.
uint32_t open_error(int err) {
    switch (err) {
        case ENOENT:
            return MMIOERR_FILENOTFOUND;
        case ENOTDIR:
            return MMIOERR_PATHNOTFOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return MMIOERR_ACCESSDENIED;
        case ENOMEM:
            return MMIOERR_OUTOFMEMORY;
        default:
            return MMIOERR_CANNOTOPEN;
    }
}

// The absolute, lexically normalised form of a name ("." and ".." folded).
bool full_path(const char* name, std::string& out) {
    if (name == nullptr || *name == '\0') return false;
    std::string path;
    if (name[0] != '/') {
        std::vector<char> cwd(MMIO_MAXPATH);
        if (::getcwd(cwd.data(), cwd.size()) == nullptr) return false;
        path = cwd.data();
        path += '/';
    }
    path += name;
    std::vector<std::string> parts;
    size_t i = 0;
    // The "<=" lets the last component (after the final slash) be handled; empty parts from
    // repeated slashes and "." are dropped, and ".." removes the previous part but never climbs
    // above the root.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        i = j + 1;
    }
    out.clear();
    for (const auto& p : parts) out += "/" + p;
    if (out.empty()) out = "/";
    // A trailing slash on the input is kept: cwd "/home/a" with name "../b/./c/" gives
    // "/home/b/c/".
    if (path.size() > 1 && path.back() == '/' && out != "/") out += '/';
    return true;
}

bool is_regular(const char* name) {
    struct stat st {};
    return ::stat(name, &st) == 0 && S_ISREG(st.st_mode);
}

// Stores v little-endian, the byte order of RIFF size and id fields; get32 reads it back the same
// way.
void put32(unsigned char* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t get32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

HMMIO open_memory(MMIOINFO* info, uint32_t flags) {
    auto* f = new (std::nothrow) MmioFile;
    if (f == nullptr) {
        set_error(info, MMIOERR_OUTOFMEMORY);
        return nullptr;
    }
    f->memory = true;
    int32_t cap = info->cchBuffer;
    char* base = info->pchBuffer;
    // A negative size, or a caller buffer of size 0, cannot back a memory file.
    if (cap < 0 || (base != nullptr && cap == 0)) {
        delete f;
        set_error(info, MMIOERR_INVALIDFILE);
        return nullptr;
    }
    if (base == nullptr) {
        // With no caller buffer the service allocates a zeroed block of cchBuffer bytes, at least
        // 1 so calloc returns a real block; with cchBuffer 0 the capacity stays 0 and the first
        // write must grow it.
        base = static_cast<char*>(std::calloc(size_t(std::max(cap, 1)), 1));
        if (base == nullptr) {
            delete f;
            set_error(info, MMIOERR_OUTOFMEMORY);
            return nullptr;
        }
        f->own_buffer = true;
    }
    // Without MMIO_CREATE the whole given buffer counts as file data; with it the file starts
    // empty.
    f->mem_length = (flags & MMIO_CREATE) ? 0 : cap;
    MMIOINFO& s = f->info;
    // Only the access mode, create, allocate-buffer and sharing bits are kept, so a caller cannot
    // open a file already marked dirty.
    s.dwFlags = flags & (kModeMask | MMIO_CREATE | MMIO_ALLOCBUF | 0xF0);
    s.fccIOProc = FOURCC_MEM;
    s.cchBuffer = cap;
    s.pchBuffer = base;
    s.pchNext = base;
    s.pchEndRead = base + f->mem_length;
    s.pchEndWrite = base + cap;
    s.lBufOffset = 0;
    s.lDiskOffset = 0;
    s.adwInfo[0] = info->adwInfo[0];
    s.hmmio = f;
    info->hmmio = f;
    info->wErrorRet = 0;
    return f;
}

HMMIO open_disk(const char* name, MMIOINFO* info, uint32_t flags) {
    // O_NONBLOCK keeps open from waiting on a FIFO or device; the fstat check below then rejects
    // it, and the flag is cleared again before any I/O.
    int oflags = O_CLOEXEC | O_NONBLOCK;
    switch (flags & kModeMask) {
        case MMIO_WRITE:
            oflags |= O_WRONLY;
            break;
        case MMIO_READWRITE:
            oflags |= O_RDWR;
            break;
        default:
            oflags |= O_RDONLY;
            break;
    }
    if (flags & MMIO_CREATE) {
        // A create needs write access for ftruncate, so a read-only create is opened read-write.
        if ((flags & kModeMask) == MMIO_READ) oflags = (oflags & ~O_ACCMODE) | O_RDWR;
        oflags |= O_CREAT;
    }
    // Refuse anything but a regular file before a create could truncate it.
    struct stat st {};
    if (::stat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
        set_error(info, MMIOERR_CANNOTOPEN);
        return nullptr;
    }
    // O_CREAT is used without O_TRUNC so truncation waits until fstat has confirmed a regular
    // file; 0666 is reduced by the process umask.
    const int fd = ::open(name, oflags, 0666);
    if (fd < 0) {
        set_error(info, open_error(errno));
        return nullptr;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        set_error(info, MMIOERR_CANNOTOPEN);
        return nullptr;
    }
    if ((flags & MMIO_CREATE) && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        set_error(info, MMIOERR_CANNOTWRITE);
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    auto* f = new (std::nothrow) MmioFile;
    if (f == nullptr) {
        ::close(fd);
        set_error(info, MMIOERR_OUTOFMEMORY);
        return nullptr;
    }
    f->fd = fd;
    MMIOINFO& s = f->info;
    s.dwFlags = flags & (kModeMask | MMIO_CREATE | MMIO_ALLOCBUF | 0xF0);
    s.fccIOProc = FOURCC_DOS;
    // Buffer choice order: a caller buffer with a positive size, then an allocated one for
    // MMIO_ALLOCBUF (the caller's size or MMIO_DEFAULTBUFFER), else none and the file is
    // unbuffered.
    if (info != nullptr && info->pchBuffer != nullptr && info->cchBuffer > 0) {
        s.pchBuffer = info->pchBuffer;
        s.cchBuffer = info->cchBuffer;
    } else if (flags & MMIO_ALLOCBUF) {
        const int32_t cch = (info != nullptr && info->cchBuffer > 0) ? info->cchBuffer : MMIO_DEFAULTBUFFER;
        s.pchBuffer = static_cast<char*>(std::malloc(size_t(cch)));
        if (s.pchBuffer == nullptr) {
            ::close(fd);
            delete f;
            set_error(info, MMIOERR_OUTOFMEMORY);
            return nullptr;
        }
        s.cchBuffer = cch;
        f->own_buffer = true;
    }
    // With no buffer this leaves all pointers null and cchBuffer 0, which buffered() reads as
    // unbuffered.
    reset_buffer(f, 0);
    s.hmmio = f;
    if (info != nullptr) {
        info->hmmio = f;
        info->wErrorRet = 0;
    }
    return f;
}

}  // namespace

HMMIO mmioOpen(char* szFilename, MMIOINFO* lpmmioinfo, uint32_t dwOpenFlags) {
    if (dwOpenFlags & MMIO_PARSE) {
        std::string full;
        // The check against MMIO_MAXPATH leaves room for the terminating zero copied into the
        // caller's name buffer; the path is normalised lexically, so symbolic links are not
        // resolved.
        if (!full_path(szFilename, full) || full.size() >= MMIO_MAXPATH) {
            set_error(lpmmioinfo, MMIOERR_PATHNOTFOUND);
            return nullptr;
        }
        std::memcpy(szFilename, full.c_str(), full.size() + 1);
        return MMIO_SUCCESS_NOHANDLE;
    }
    if (dwOpenFlags & MMIO_EXIST) {
        if (szFilename != nullptr && is_regular(szFilename)) return MMIO_SUCCESS_NOHANDLE;
        set_error(lpmmioinfo, MMIOERR_FILENOTFOUND);
        return nullptr;
    }
    if (dwOpenFlags & MMIO_DELETE) {
        if (szFilename != nullptr && is_regular(szFilename) && ::unlink(szFilename) == 0)
            return MMIO_SUCCESS_NOHANDLE;
        // errno here comes from the stat in is_regular or from unlink, whichever failed.
        set_error(lpmmioinfo, szFilename != nullptr ? open_error(errno) : MMIOERR_FILENOTFOUND);
        return nullptr;
    }
    // A memory file needs no name, so this check comes before the name test.
    if (lpmmioinfo != nullptr && lpmmioinfo->fccIOProc == FOURCC_MEM)
        return open_memory(lpmmioinfo, dwOpenFlags);
    if (lpmmioinfo != nullptr && lpmmioinfo->fccIOProc != 0 && lpmmioinfo->fccIOProc != FOURCC_DOS) {
        set_error(lpmmioinfo, MMIOERR_INVALIDFILE);
        return nullptr;
    }
    if (szFilename == nullptr || *szFilename == '\0') {
        set_error(lpmmioinfo, MMIOERR_FILENOTFOUND);
        return nullptr;
    }
    return open_disk(szFilename, lpmmioinfo, dwOpenFlags);
}

uint32_t mmioClose(HMMIO f, uint32_t) {
    if (f == nullptr || f == MMIO_SUCCESS_NOHANDLE) return MMIOERR_INVALIDFILE;
    uint32_t rc = 0;
    // A failed flush takes precedence over a failed close in the result, and the handle is freed
    // either way, so it must not be used after this call.
    if (!flush_buffer(f)) rc = MMIOERR_CANNOTWRITE;
    if (f->fd >= 0 && ::close(f->fd) != 0 && rc == 0) rc = MMIOERR_CANNOTCLOSE;
    if (f->own_buffer) std::free(f->info.pchBuffer);
    delete f;
    return rc;
}

int32_t mmioRead(HMMIO f, void* pch, int32_t cch) {
    if (f == nullptr || cch < 0 || (pch == nullptr && cch > 0) || !can_read(f)) return -1;
    auto* out = static_cast<char*>(pch);
    if (f->memory) {
        sync_memory(f);
        // sync_memory first lets bytes just written be read back; the max guards against pchNext
        // standing past the readable end.
        const int64_t n = std::min<int64_t>(cch, std::max<int64_t>(0, f->info.pchEndRead - f->info.pchNext));
        if (n > 0) std::memcpy(out, f->info.pchNext, size_t(n));
        f->info.pchNext += n;
        return int32_t(n);
    }
    if (!buffered(f)) {
        size_t got = 0;
        if (!pread_all(f->fd, out, size_t(cch), f->unbuffered_pos, got)) return -1;
        f->unbuffered_pos += int64_t(got);
        return int32_t(got);
    }
    int32_t done = 0;
    while (done < cch) {
        const int64_t avail = f->info.pchEndRead - f->info.pchNext;
        if (avail > 0) {
            const int32_t n = int32_t(std::min<int64_t>(avail, cch - done));
            std::memcpy(out + done, f->info.pchNext, size_t(n));
            f->info.pchNext += n;
            done += n;
            continue;
        }
        const int64_t pos = position(f);
        // When the rest of the request is at least a full buffer, it is read straight into the
        // caller's memory: with an 8192-byte buffer and 20000 bytes wanted, 100 buffered bytes are
        // copied and the remaining 19900 go direct.
        if (cch - done >= f->info.cchBuffer) {
            // A large read goes straight to the file.
            if (!flush_buffer(f)) return -1;
            size_t got = 0;
            if (!pread_all(f->fd, out + done, size_t(cch - done), pos, got)) return -1;
            done += int32_t(got);
            // The buffer restarts empty just past the bytes read, so the next position stays
            // right.
            reset_buffer(f, pos + int64_t(got));
            break;
        }
        if (!fill_buffer(f, pos)) return -1;
        // fill_buffer read nothing, so the file has ended and the short count is returned.
        if (f->info.pchEndRead == f->info.pchNext) break;
    }
    return done;
}

int32_t mmioWrite(HMMIO f, const void* pch, int32_t cch) {
    if (f == nullptr || cch < 0 || (pch == nullptr && cch > 0) || !can_write(f)) return -1;
    const auto* in = static_cast<const char*>(pch);
    if (cch == 0) return 0;
    if (f->memory) {
        const int64_t need = (f->info.pchNext - f->info.pchBuffer) + int64_t(cch);
        if (!grow_memory(f, need)) return -1;
        std::memcpy(f->info.pchNext, in, size_t(cch));
        f->info.pchNext += cch;
        f->info.dwFlags |= MMIO_DIRTY;
        // Keeps mem_length and pchEndRead in step with each write, so a read or seek right after
        // sees the new bytes.
        sync_memory(f);
        return cch;
    }
    if (!buffered(f)) {
        if (!pwrite_all(f->fd, in, size_t(cch), f->unbuffered_pos)) return -1;
        f->unbuffered_pos += cch;
        return cch;
    }
    int32_t done = 0;
    while (done < cch) {
        const int64_t room = f->info.pchEndWrite - f->info.pchNext;
        if (room == 0) {
            const int64_t pos = position(f);
            // A failure after part of the data went in reports the partial count; -1 only if
            // nothing was written.
            if (!flush_buffer(f)) return done > 0 ? done : -1;
            reset_buffer(f, pos);
            continue;
        }
        // Bypassing is allowed only while the buffer holds nothing read or written, so no buffered
        // bytes could later overwrite the direct write.
        if (f->info.pchNext == f->info.pchBuffer && f->info.pchEndRead == f->info.pchBuffer &&
            cch - done >= f->info.cchBuffer) {
            const int64_t pos = position(f);
            if (!pwrite_all(f->fd, in + done, size_t(cch - done), pos)) return done > 0 ? done : -1;
            reset_buffer(f, pos + (cch - done));
            done = cch;
            break;
        }
        const int32_t n = int32_t(std::min<int64_t>(room, cch - done));
        std::memcpy(f->info.pchNext, in + done, size_t(n));
        f->info.pchNext += n;
        // Raising the readable end makes flush_buffer include the new bytes and lets reads see
        // them.
        f->info.pchEndRead = std::max(f->info.pchEndRead, f->info.pchNext);
        f->info.dwFlags |= MMIO_DIRTY;
        done += n;
    }
    return done;
}

int64_t mmioSeek(HMMIO f, int64_t lOffset, int iOrigin) {
    if (f == nullptr) return -1;
    int64_t base = 0;
    switch (iOrigin) {
        case SEEK_SET:
            break;
        case SEEK_CUR:
            base = position(f);
            break;
        case SEEK_END:
            base = file_length(f);
            if (base < 0) return -1;
            break;
        default:
            return -1;
    }
    // Only positive offsets can overflow; a negative total is rejected just below.
    if ((lOffset > 0 && base > INT64_MAX - lOffset)) return -1;
    const int64_t target = base + lOffset;
    if (target < 0) return -1;
    if (f->memory) {
        sync_memory(f);
        // A memory file cannot be positioned past its data; a disk file can, and a later write
        // there extends it.
        if (target > f->mem_length) return -1;
        f->info.pchNext = f->info.pchBuffer + target;
        return target;
    }
    if (!buffered(f)) {
        f->unbuffered_pos = target;
        return target;
    }
    const int64_t valid = std::max(f->info.pchEndRead, f->info.pchNext) - f->info.pchBuffer;
    // A target inside the buffered span (lBufOffset 4096 with 1000 valid bytes accepts 4096 to
    // 5096) only moves pchNext, with no I/O.
    if (target >= f->info.lBufOffset && target <= f->info.lBufOffset + valid) {
        // Before pchNext moves back, the readable end is raised to it so bytes written up to there
        // stay inside the span a flush writes.
        if (f->info.pchNext > f->info.pchEndRead) f->info.pchEndRead = f->info.pchNext;
        f->info.pchNext = f->info.pchBuffer + (target - f->info.lBufOffset);
        return target;
    }
    if (!flush_buffer(f)) return -1;
    // Otherwise the buffer is written out and restarts empty at the target; nothing is read until
    // the next read.
    reset_buffer(f, target);
    return target;
}

uint32_t mmioGetInfo(HMMIO f, MMIOINFO* info, uint32_t) {
    if (f == nullptr || info == nullptr) return MMSYSERR_INVALPARAM;
    // Syncing first makes the copy's pchEndRead include bytes the service wrote into a memory
    // file.
    sync_memory(f);
    *info = f->info;
    info->hmmio = f;
    return 0;
}

namespace {

// Takes the caller's pchNext and dirty mark. The dirty mark only adds: a
// buffer that holds unwritten bytes stays dirty whatever the caller passes.
uint32_t take_info(MmioFile* f, const MMIOINFO* info) {
    // The caller's pchNext must lie within the buffer's writable range; otherwise nothing is
    // taken.
    if (info->pchNext < f->info.pchBuffer || info->pchNext > f->info.pchEndWrite) return MMIOERR_INVALIDFILE;
    f->info.pchNext = info->pchNext;
    if (info->dwFlags & MMIO_DIRTY) {
        f->info.dwFlags |= MMIO_DIRTY;
        // Raising pchEndRead to the caller's pchNext makes bytes the caller wrote directly into
        // the buffer part of the next flush.
        f->info.pchEndRead = std::max(f->info.pchEndRead, f->info.pchNext);
    }
    sync_memory(f);
    return 0;
}

}  // namespace

uint32_t mmioSetInfo(HMMIO f, const MMIOINFO* info, uint32_t) {
    if (f == nullptr || info == nullptr) return MMSYSERR_INVALPARAM;
    // An unbuffered disk file has no buffer to share.
    if (!f->memory && !buffered(f)) return MMIOERR_UNBUFFERED;
    return take_info(f, info);
}

uint32_t mmioAdvance(HMMIO f, MMIOINFO* info, uint32_t uFlags) {
    if (f == nullptr) return MMSYSERR_INVALPARAM;
    if (!f->memory && !buffered(f)) return MMIOERR_UNBUFFERED;
    if (info != nullptr) {
        const uint32_t rc = take_info(f, info);
        if (rc != 0) return rc;
    }
    uint32_t rc = 0;
    if (f->memory) {
        // A memory file grows only when the caller asks to write and has filled all room; the step
        // is adwInfo[0], at least 1, and an unwritable mode or growth 0 gives
        // MMIOERR_CANNOTEXPAND.
        if ((uFlags & MMIO_WRITE) && f->info.pchNext == f->info.pchEndWrite) {
            const uint32_t growth = f->info.adwInfo[0];
            if (!can_write(f) || !grow_memory(f, int64_t(f->info.cchBuffer) + std::max<uint32_t>(growth, 1)))
                rc = MMIOERR_CANNOTEXPAND;
        }
        sync_memory(f);
    } else {
        // The position is taken before reset_buffer moves the window, so the new buffer starts
        // where the caller's pchNext stood.
        const int64_t pos = position(f);
        if (uFlags & MMIO_WRITE) {
            if (!can_write(f)) {
                rc = MMIOERR_CANNOTWRITE;
            } else if (!flush_buffer(f)) {
                rc = MMIOERR_CANNOTWRITE;
            } else {
                reset_buffer(f, pos);
            }
        }
        // Without MMIO_WRITE (MMIO_READ is 0) the buffer is refilled from the position;
        // fill_buffer flushes dirty bytes first.
        if (rc == 0 && (uFlags & MMIO_WRITE) == 0) {
            if (!can_read(f) || !fill_buffer(f, pos)) rc = MMIOERR_CANNOTREAD;
        }
    }
    // The state is handed back even when rc reports an error, so the caller always holds current
    // pointers.
    if (info != nullptr) {
        *info = f->info;
        info->hmmio = f;
    }
    return rc;
}

uint32_t mmioSetBuffer(HMMIO f, char* pchBuffer, int32_t cchBuffer, uint32_t) {
    if (f == nullptr || cchBuffer < 0) return MMSYSERR_INVALPARAM;
    if (f->memory) return MMIOERR_CANNOTEXPAND;
    const int64_t pos = position(f);
    // The position is taken before the flush and the old buffer is written out before being
    // replaced.
    if (buffered(f) && !flush_buffer(f)) return MMIOERR_CANNOTWRITE;
    char* fresh = pchBuffer;
    bool own = false;
    if (cchBuffer > 0 && fresh == nullptr) {
        fresh = static_cast<char*>(std::malloc(size_t(cchBuffer)));
        if (fresh == nullptr) return MMIOERR_OUTOFMEMORY;
        own = true;
    }
    // The old own buffer is freed only after a new one was obtained, so an allocation failure
    // leaves the file as it was.
    if (f->own_buffer) std::free(f->info.pchBuffer);
    f->own_buffer = own;
    if (cchBuffer == 0) {
        f->info.pchBuffer = f->info.pchNext = f->info.pchEndRead = f->info.pchEndWrite = nullptr;
        f->info.cchBuffer = 0;
        // Going unbuffered carries the current position over into unbuffered_pos.
        f->unbuffered_pos = pos;
        f->info.lBufOffset = pos;
        return 0;
    }
    f->info.pchBuffer = fresh;
    f->info.cchBuffer = cchBuffer;
    reset_buffer(f, pos);
    return 0;
}

uint32_t mmioFlush(HMMIO f, uint32_t uFlags) {
    if (f == nullptr) return MMSYSERR_INVALPARAM;
    if (!f->memory && !buffered(f)) return 0;
    if (!flush_buffer(f)) return MMIOERR_CANNOTWRITE;
    // MMIO_EMPTYBUF drops the buffered contents after writing them, restarting the window at the
    // current position; memory files keep theirs.
    if (!f->memory && (uFlags & MMIO_EMPTYBUF)) reset_buffer(f, position(f));
    return 0;
}

uint32_t mmioDescend(HMMIO f, MMCKINFO* ck, const MMCKINFO* parent, uint32_t uFlags) {
    if (f == nullptr || ck == nullptr) return MMSYSERR_INVALPARAM;
    const FOURCC want_id = ck->ckid;
    const FOURCC want_type = ck->fccType;
    // Without a parent the search runs until a header cannot be read.
    const int64_t parent_end = parent ? int64_t(parent->dwDataOffset) + int64_t(parent->cksize) : INT64_MAX;
    int64_t pos = position(f);
    for (;;) {
        // Stops when fewer than 8 bytes of the parent remain, too few for a header.
        if (pos > parent_end - 8) return MMIOERR_CHUNKNOTFOUND;
        unsigned char hdr[8];
        if (mmioRead(f, hdr, 8) != 8) return MMIOERR_CHUNKNOTFOUND;
        MMCKINFO found{};
        found.ckid = get32(hdr);
        found.cksize = get32(hdr + 4);
        const int64_t data = pos + 8;
        // Chunk offsets are 32-bit, so a chunk whose data starts beyond that range cannot be
        // described.
        if (data > int64_t(UINT32_MAX)) return MMIOERR_CHUNKNOTFOUND;
        found.dwDataOffset = uint32_t(data);
        if (found.ckid == FOURCC_RIFF || found.ckid == FOURCC_LIST) {
            unsigned char type[4];
            // For "RIFF" and "LIST" the 4-byte type is read too, leaving the position after it;
            // dwDataOffset still points at the type, just past the 8-byte header.
            if (mmioRead(f, type, 4) != 4) return MMIOERR_CHUNKNOTFOUND;
            found.fccType = get32(type);
        }
        // With none of the find flags, the first chunk read matches.
        bool match = true;
        if (uFlags & MMIO_FINDCHUNK)
            match = found.ckid == want_id;
        else if (uFlags & MMIO_FINDRIFF)
            match = found.ckid == FOURCC_RIFF && found.fccType == want_type;
        else if (uFlags & MMIO_FINDLIST)
            match = found.ckid == FOURCC_LIST && found.fccType == want_type;
        if (match) {
            *ck = found;
            return 0;
        }
        // Skips the data plus the pad byte of an odd size: a chunk with data at 20 and size 5 is
        // followed by one at 26.
        pos = data + int64_t(found.cksize) + int64_t(found.cksize & 1);
        if (mmioSeek(f, pos, SEEK_SET) != pos) return MMIOERR_CHUNKNOTFOUND;
    }
}

uint32_t mmioAscend(HMMIO f, MMCKINFO* ck, uint32_t) {
    if (f == nullptr || ck == nullptr) return MMSYSERR_INVALPARAM;
    if (ck->dwFlags & MMIO_DIRTY) {
        const int64_t pos = position(f);
        // The size field sits in the 4 bytes before dwDataOffset, so an offset below 4 has no
        // field to patch.
        if (pos < int64_t(ck->dwDataOffset) || ck->dwDataOffset < 4) return MMIOERR_CANNOTSEEK;
        const int64_t size = pos - int64_t(ck->dwDataOffset);
        if (size > int64_t(UINT32_MAX)) return MMIOERR_CANNOTWRITE;
        // An odd size gets a zero pad byte that is not counted in the size: data at 20 with the
        // position at 25 gives size 5, a pad byte, the size field at 16 and an end at 26.
        if (size & 1) {
            const char pad = 0;
            if (mmioWrite(f, &pad, 1) != 1) return MMIOERR_CANNOTWRITE;
        }
        const int64_t field = int64_t(ck->dwDataOffset) - 4;
        if (mmioSeek(f, field, SEEK_SET) != field) return MMIOERR_CANNOTSEEK;
        unsigned char b[4];
        put32(b, uint32_t(size));
        if (mmioWrite(f, b, 4) != 4) return MMIOERR_CANNOTWRITE;
        ck->cksize = uint32_t(size);
        ck->dwFlags &= ~MMIO_DIRTY;
    }
    // Ends positioned after the chunk and its pad, whether or not the size was rewritten.
    const int64_t end = int64_t(ck->dwDataOffset) + int64_t(ck->cksize) + int64_t(ck->cksize & 1);
    if (mmioSeek(f, end, SEEK_SET) != end) return MMIOERR_CANNOTSEEK;
    return 0;
}

uint32_t mmioCreateChunk(HMMIO f, MMCKINFO* ck, uint32_t uFlags) {
    if (f == nullptr || ck == nullptr) return MMSYSERR_INVALPARAM;
    if (uFlags & MMIO_CREATERIFF) ck->ckid = FOURCC_RIFF;
    // If both create flags are given, "LIST" wins because it is applied last.
    if (uFlags & MMIO_CREATELIST) ck->ckid = FOURCC_LIST;
    const int64_t pos = position(f);
    if (pos + 8 > int64_t(UINT32_MAX)) return MMIOERR_CANNOTWRITE;
    const bool typed = ck->ckid == FOURCC_RIFF || ck->ckid == FOURCC_LIST;
    unsigned char hdr[12];
    put32(hdr, ck->ckid);
    // The caller's cksize is written as it stands; mmioAscend replaces it with the real size
    // because dwFlags is set to MMIO_DIRTY below.
    put32(hdr + 4, ck->cksize);
    put32(hdr + 8, ck->fccType);
    const int32_t n = typed ? 12 : 8;
    if (mmioWrite(f, hdr, n) != n) return MMIOERR_CANNOTWRITE;
    // For "RIFF" and "LIST" the data starts at the type field, so the size written on ascend
    // counts those 4 bytes.
    ck->dwDataOffset = uint32_t(pos + 8);
    ck->dwFlags = MMIO_DIRTY;
    return 0;
}

uint32_t mmioRename(const char* from, const char* to, const MMIOINFO*, uint32_t) {
    if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') return MMIOERR_FILENOTFOUND;
    if (!is_regular(from)) return MMIOERR_FILENOTFOUND;
    // Like the old service, an existing target is not replaced.
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // When renameat2 or RENAME_NOREPLACE is not supported, an lstat test for the target stands in
    // before a plain rename.
    if (errno == EINVAL || errno == ENOSYS) {
        struct stat st {};
        if (::lstat(to, &st) == 0) return MMIOERR_CANNOTWRITE;
        if (::rename(from, to) == 0) return 0;
    }
    // Maps the errno of the last failing call: a missing path component, denied access, or
    // otherwise a write failure.
    return errno == ENOENT   ? MMIOERR_PATHNOTFOUND
           : errno == EACCES ? MMIOERR_ACCESSDENIED
                             : MMIOERR_CANNOTWRITE;
}

}  // namespace mm
