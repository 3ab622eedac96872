// The audio region of a file as the decoder sees it: the bytes after the
// file offset, before the trailing bytes and before an ID3v1 block, read
// through libmpg123's reader callbacks and decrypted a unit at a time where
// the file is encrypted; the window that a look over the region reads
// through, and what such looks find: the Info frame at the stream's start,
// a free-format frame's size, the tags passed over and another part of a
// joined file.
//
// Thread contract: a Region, and a Window over it, belong to one user at a
// time: an instance, under its lock, or the thread of the call that made it
// (an encryption copy). Nothing here keeps shared state; a Crypt is shared
// read-only.
#pragma once

#include <mpg123.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "codecs/mpeg/frame_header.h"
#include "codecs/mpeg/mmmpeg32.h"

namespace codecs::mpeg {

constexpr size_t kTagSize = 128;

ssize_t pread_all(int fd, void* buffer, size_t count, int64_t at);

// ---- encryption
//
// An encrypted file is the plain file with its audio region (the bytes the
// decoder sees: after the file offset, before the trailing bytes and the
// ID3v1 block) transformed unit by unit by the caller's routine, called as
// routine(unit, unit length, value). The units depend on the mode:
// - all (0): every kCryptBlock bytes from the region's start, the last one
//   shorter;
// - frames (1): the bytes of each MPEG frame after its 4-byte header; the
//   headers stay plain, the walk follows them from the region's first byte
//   (past an ID3v2 tag) and ends at the first byte that is no frame header, so
//   it finds the same units in the plain and in the encrypted file.
// Reading an encrypted file calls the decrypt routine on the same units with
// the instance's user value; an XOR-like routine serves both ways.
constexpr int64_t kCryptBlock = 4096;

struct Unit {
    int64_t start = 0;  // region offset
    int64_t size = 0;
};

// The frame units of a region, by walking its plain frame headers.
std::vector<Unit> frame_units(int fd, int64_t start, int64_t size);

struct Crypt {
    MpegDecryptProc proc = nullptr;
    int32_t value = 0;
    uint8_t mode = 0;
    std::vector<Unit> frames;  // mode 1
    // The unit that holds `at`, or (size 0) the plain stretch up to the next one.
    Unit unit_at(int64_t at, int64_t region_size) const {
        if (mode != 1) {
            const int64_t first = at - at % kCryptBlock;
            return Unit{first, std::min(kCryptBlock, region_size - first)};
        }
        auto it = std::upper_bound(frames.begin(), frames.end(), at,
                                   [](int64_t v, const Unit& u) { return v < u.start; });
        if (it != frames.begin() && at < std::prev(it)->start + std::prev(it)->size) return *std::prev(it);
        return Unit{it == frames.end() ? region_size : it->start, 0};
    }
};

// The audio region of a file as the decoder sees it.
struct Region {
    int fd = -1;
    int64_t start = 0;                   // file offset of the first audio byte
    int64_t size = 0;                    // bytes of audio
    int64_t pos = 0;                     // read position within the region
    std::shared_ptr<const Crypt> crypt;  // set for an encrypted file
    Unit cached;                         // the unit last decrypted, in `plain`
    std::vector<uint8_t> plain;
    bool failed = false;  // a read of the file failed (not its end): what was read since is no whole
};

mpg123_ssize_t region_read(void* handle, void* buffer, size_t count);

off_t region_seek(void* handle, off_t offset, int whence);

// Where the audio of a selected file lies.
struct Source {
    std::string path;
    int32_t start = 0;     // bytes before the audio
    int32_t length = 0;    // bytes of audio after them, 0 = to the end
    int32_t trailing = 0;  // bytes at the end that are not audio
    bool same_place(const Source& o) const {
        return path == o.path && start == o.start && length == o.length && trailing == o.trailing;
    }
};

// Opens the file and finds its audio region; fills the tag block when the
// region ends in an ID3v1 block (which is then left out of the region).
int open_region(const Source& src, Region& r, uint8_t* tag, bool& has_tag);

void close_region(Region& r);

// Up to `n` region bytes from `at`; how many there were.
size_t peek(Region& r, int64_t at, uint8_t* out, size_t n);

// Region bytes read a window at a time, so that a look that passes over
// them reads each about once, whatever it finds on the way.
class Window {
  public:
    explicit Window(Region& r) : r_(r) {}
    int64_t size() const { return r_.size; }
    // The bytes from `at` on, in place: `have` of them, at least `want` where
    // the region holds that many (fewer only at its end or a read error).
    // Reads again only where `at` or `want` leave the bytes read.
    const uint8_t* view(int64_t at, size_t want, size_t& have) {
        const int64_t left = std::max<int64_t>(0, r_.size - at);
        const int64_t need = std::min<int64_t>(static_cast<int64_t>(want), left);
        if (at < base_ || at + need > base_ + static_cast<int64_t>(n_)) {
            n_ = peek(r_, at, buf_, sizeof buf_);
            base_ = at;
        }
        have = static_cast<size_t>(base_ + static_cast<int64_t>(n_) - at);
        return buf_ + (at - base_);
    }
    // Up to `n` bytes from `at` into `out`, from the window where it holds
    // them, else read on their own without moving it; how many there were.
    size_t copy(int64_t at, uint8_t* out, size_t n) {
        if (at >= base_ && at + static_cast<int64_t>(n) <= base_ + static_cast<int64_t>(n_)) {
            std::memcpy(out, buf_ + (at - base_), n);
            return n;
        }
        return peek(r_, at, out, n);
    }

  private:
    Region& r_;
    int64_t base_ = 0;
    size_t n_ = 0;
    uint8_t buf_[8192];
};

// What the Info frame at the region's start states. Reads through the
// region, which it leaves at its start.
Stated stated_bytes(Region& r);

// A free-format frame's size, by the distance to the next header of its
// stream, which the frames after it keep; 0 for none.
int64_t free_frame_bytes(Window& w, int64_t at, const uint8_t* h);

// Whether another part of a joined file follows from region offset `at` on:
// past what may end one part and start the next (an ID3v1 block, APE and
// Lyrics3 tags, zero padding, an ID3v2 tag), a stream starts. Reads only the
// bytes up to that stream, the region's end or more of what is no tag than
// a decode passes over: libmpg123 looks for the next frame within 1024
// bytes, so a part behind more is never played, and a single file with
// tags or a long run of zeros at its end is never walked whole. The tags
// are counted too: a few end a part and start the next, and a chain of them
// is no join.
bool part_follows(Region& r, int64_t at);

}  // namespace codecs::mpeg
