// libmmmpeg32.so: the MPEG audio decoder library, over libmpg123.
//
// One Instance per handle. The decoder reads the file through callbacks that
// show it only the audio region (the bytes after the file offset, before the
// trailing bytes and before an ID3v1 block), so a cart header is never taken
// for audio and every length excludes it. Output is frame by frame, kept one
// frame ahead so that the read which hands out the last bytes already reports
// the end (a looping reader rewinds on that).
//
// One stream per file: it ends at the first frame whose layer, sample rate
// or channel count differ from the first frame's, while other files joined
// end to end in the same format play on. libmpg123 sizes its output buffer
// by the first frame and would decode a larger frame after it (Layer I, then
// Layer II or III) past that buffer, so no frame reaches its decoder before
// its header was checked: decode_frame() parses each frame first, and a seek
// goes no further than the frames check_frames() has parsed.
//
// A seek warms the decoder up itself: it seeks a few frames before the target
// and decodes and discards those (warmup_frames() per layer), so that the
// output from the target on equals a whole decode. libmpg123's own warm-up is
// cut to the one frame it parses, since its frame-by-frame calls skip that
// frame undecoded.
//
// The frame count comes from the Info frame or the file size, and is counted
// (every frame parsed) only where it must be: exact positioning asked for, or
// another file joined after the stretch an Info frame states. A count is kept
// only from a walk that reached the end of the stream (no read error cut it
// short), and only for the file as it was counted. Every length, however it
// was found, is the file's as it was selected: the open checks the file and
// selects it again where it changed. Once the end of the stream is known
// while it plays or seeks, the count becomes what plays, announced as a
// scan's result is.
//
// Locking: Instance::lock guards everything but the atomics (position, done,
// abort generation), which the user-interface thread reads while another
// thread decodes. The notify routine is always called after the lock is left.
#include "codecs/mpeg/mmmpeg32.h"

#include <fcntl.h>
#include <mpg123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "codecs/handle_table.h"

namespace {

constexpr int kSlots = 1024;
constexpr size_t kTagSize = 128;

ssize_t pread_all(int fd, void* buffer, size_t count, int64_t at) {
    size_t done = 0;
    while (done < count) {
        const ssize_t got =
            pread(fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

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

// Bytes of the MPEG audio frame whose header is h; 0 for no valid header.
int64_t frame_bytes(const uint8_t* h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return 0;
    const int version = (h[1] >> 3) & 3;      // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    const int layer = 4 - ((h[1] >> 1) & 3);  // 4 = reserved
    const int rate_index = (h[2] >> 2) & 3;
    const int bit_index = h[2] >> 4;
    const int pad = (h[2] >> 1) & 1;
    if (version == 1 || layer == 4 || rate_index == 3 || bit_index == 0 || bit_index == 15) return 0;
    static const int rates[3] = {44100, 48000, 32000};
    const int rate = rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    static const int kbps[5][15] = {
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 Layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 Layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 Layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // MPEG-2 Layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // MPEG-2 Layers II, III
    };
    const int row = version == 3 ? layer - 1 : (layer == 1 ? 3 : 4);
    const int64_t bits = int64_t(kbps[row][bit_index]) * 1000;
    if (layer == 1) return (12 * bits / rate + pad) * 4;
    if (layer == 3 && version != 3) return 72 * bits / rate + pad;
    return 144 * bits / rate + pad;
}

// Whether `h` is a frame header, of a fixed bit rate or of free format
// (bit rate index 0, whose frame size only the next frame's header tells).
bool header_valid(const uint8_t* h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    const int version = (h[1] >> 3) & 3, layer = 4 - ((h[1] >> 1) & 3);
    return version != 1 && layer != 4 && ((h[2] >> 2) & 3) != 3 && (h[2] >> 4) != 15;
}

bool free_format(const uint8_t* h) {
    return header_valid(h) && (h[2] >> 4) == 0;
}

// The whole length of the ID3v2 tag whose 10-byte header is `h` (its
// footer included), or 0 when `h` starts none.
int64_t id3v2_bytes(const uint8_t* h) {
    if (std::memcmp(h, "ID3", 3) != 0) return 0;
    return 10 +
           ((int64_t(h[6] & 0x7F) << 21) | (int64_t(h[7] & 0x7F) << 14) | (int64_t(h[8] & 0x7F) << 7) |
            int64_t(h[9] & 0x7F)) +
           ((h[5] & 0x10) ? 10 : 0);
}

// The frame units of a region, by walking its plain frame headers.
std::vector<Unit> frame_units(int fd, int64_t start, int64_t size) {
    std::vector<Unit> units;
    int64_t at = 0;
    uint8_t h[10];
    if (size >= 10 && pread_all(fd, h, 10, start) == 10) at = id3v2_bytes(h);
    while (at + 4 <= size && pread_all(fd, h, 4, start + at) == 4) {
        const int64_t n = frame_bytes(h);
        if (n <= 4 || at + n > size) break;
        units.push_back(Unit{at + 4, n - 4});
        at += n;
    }
    return units;
}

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

// Encrypted bytes of the region from r->pos, decrypted a whole unit at a time.
ssize_t crypt_read(Region* r, uint8_t* out, size_t want) {
    size_t done = 0;
    while (done < want) {
        const int64_t at = r->pos;
        const Unit u = r->crypt->unit_at(at, r->size);
        size_t n;
        if (u.size == 0) {
            n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want - done), u.start - at));
            const ssize_t got = pread_all(r->fd, out + done, n, r->start + at);
            if (got < 0) {
                r->failed = true;
                return done ? static_cast<ssize_t>(done) : -1;
            }
            n = static_cast<size_t>(got);
        } else {
            if (r->cached.start != u.start || r->cached.size != u.size || r->plain.size() != size_t(u.size)) {
                r->plain.resize(static_cast<size_t>(u.size));
                const ssize_t got = pread_all(r->fd, r->plain.data(), r->plain.size(), r->start + u.start);
                if (got != static_cast<ssize_t>(u.size)) {
                    r->failed = true;
                    r->plain.clear();
                    return done ? static_cast<ssize_t>(done) : -1;
                }
                r->crypt->proc(r->plain.data(), static_cast<int32_t>(u.size), r->crypt->value);
                r->cached = u;
            }
            n = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(want - done), u.start + u.size - at));
            std::memcpy(out + done, r->plain.data() + (at - u.start), n);
        }
        if (n == 0) break;
        done += n;
        r->pos += static_cast<int64_t>(n);
    }
    return static_cast<ssize_t>(done);
}

mpg123_ssize_t region_read(void* handle, void* buffer, size_t count) {
    auto* r = static_cast<Region*>(handle);
    if (r->pos >= r->size) return 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(count), r->size - r->pos));
    if (r->crypt) return crypt_read(r, static_cast<uint8_t*>(buffer), want);
    ssize_t got;
    do {
        got = pread(r->fd, buffer, want, static_cast<off_t>(r->start + r->pos));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        r->failed = true;
        return -1;
    }
    r->pos += got;
    return got;
}

off_t region_seek(void* handle, off_t offset, int whence) {
    auto* r = static_cast<Region*>(handle);
    int64_t base;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR:
            base = r->pos;
            break;
        case SEEK_END:
            base = r->size;
            break;
        default:
            errno = EINVAL;
            return -1;
    }
    const int64_t target = base + static_cast<int64_t>(offset);
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    r->pos = target;
    return static_cast<off_t>(target);
}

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
int open_region(const Source& src, Region& r, uint8_t* tag, bool& has_tag) {
    has_tag = false;
    std::memset(tag, 0, kTagSize);
    // Non-blocking open, so a FIFO in place of a file never hangs the caller.
    const int fd = open(src.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return MPEG_ERR_OPEN;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return MPEG_ERR_OPEN;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int64_t file_size = st.st_size;
    const int64_t start = std::min<int64_t>(src.start, file_size);
    int64_t end = src.length > 0 ? std::min<int64_t>(start + src.length, file_size) : file_size;
    end = std::max<int64_t>(start, end - src.trailing);
    if (end - start >= static_cast<int64_t>(kTagSize)) {
        uint8_t block[kTagSize];
        if (pread(fd, block, kTagSize, static_cast<off_t>(end - static_cast<int64_t>(kTagSize))) ==
                static_cast<ssize_t>(kTagSize) &&
            std::memcmp(block, "TAG", 3) == 0) {
            std::memcpy(tag, block, kTagSize);
            has_tag = true;
            end -= static_cast<int64_t>(kTagSize);
        }
    }
    r.fd = fd;
    r.start = start;
    r.size = end - start;
    r.pos = 0;
    return MPEG_OK;
}

void close_region(Region& r) {
    if (r.fd >= 0) close(r.fd);
    r = Region{};
}

uint32_t big_endian32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// What an Info (Xing, LAME) or VBRI frame at the start of a stream says.
struct Stated {
    // the region bytes up to the end of the stream it describes; INT64_MAX
    // when there is none or it states no size. Files joined end to end hold
    // more than their first one's Info frame states.
    int64_t bytes = INT64_MAX;
    // An Info frame by the name "Info" that states bytes and frames which
    // average to its own frame's size marks a stream of one bit rate. A
    // "Xing" one or a VBRI frame marks a variable one, and an editor that
    // joins files may leave the first one's "Info" over parts of other rates.
    bool one_rate = false;
};

// Whether `bytes` over `frames` (stated with or without the Info frame
// itself, as writers differ) is `first`, the first frame's size, within a
// padding byte.
bool averages_to(int64_t bytes, int64_t frames, int64_t first) {
    for (const int64_t n : {frames, frames + 1})
        if (n > 0 && bytes >= (first - 1) * n && bytes <= (first + 1) * n) return true;
    return false;
}

// Reads through the region, which it leaves at its start.
Stated stated_bytes(Region& r) {
    const auto read_at = [&r](int64_t at, uint8_t* out, size_t n) {
        r.pos = at;
        return region_read(&r, out, n) == static_cast<mpg123_ssize_t>(n);
    };
    Stated stated;
    uint8_t b[64];
    int64_t at = 0;
    if (read_at(0, b, 10)) at = id3v2_bytes(b);
    if (read_at(at, b, sizeof b) && frame_bytes(b) > 0 && ((b[1] >> 1) & 3) == 1) {
        const bool mpeg1 = ((b[1] >> 3) & 3) == 3, mono = (b[3] >> 6) == 3, crc = (b[1] & 1) == 0;
        const size_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        const uint8_t* xing = b + 4 + (crc ? 2 : 0) + side;
        const uint8_t* vbri = b + 4 + 32;
        if (std::memcmp(xing, "Xing", 4) == 0 || std::memcmp(xing, "Info", 4) == 0) {
            const uint32_t flags = big_endian32(xing + 4);
            const int64_t bytes = (flags & 2) ? big_endian32(xing + ((flags & 1) ? 12 : 8)) : 0;
            if (flags & 2) stated.bytes = at + bytes;
            stated.one_rate = std::memcmp(xing, "Info", 4) == 0 && (flags & 3) == 3 &&
                              averages_to(bytes, big_endian32(xing + 8), frame_bytes(b));
        } else if (std::memcmp(vbri, "VBRI", 4) == 0) {
            stated.bytes = at + big_endian32(vbri + 10);
        }
    }
    r.pos = 0;
    return stated;
}

// Up to `n` region bytes from `at`; how many there were.
size_t peek(Region& r, int64_t at, uint8_t* out, size_t n) {
    r.pos = at;
    const mpg123_ssize_t got = region_read(&r, out, n);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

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

// Whether the header `next` continues the stream of `h`: the same version,
// layer, sample rate and channel count, and a bit rate index of free format
// exactly where `h` has one.
bool same_stream(const uint8_t* h, const uint8_t* next) {
    return header_valid(next) && (next[1] & 0xFE) == (h[1] & 0xFE) && (next[2] & 0x0C) == (h[2] & 0x0C) &&
           ((next[3] >> 6) == 3) == ((h[3] >> 6) == 3) && free_format(next) == free_format(h);
}

// A free-format frame's size, by the next header of its stream, which has to
// be followed by another at the same distance (within a padding byte) or by
// the region's end; 0 for none.
int64_t free_frame_bytes(Window& w, int64_t at, const uint8_t* h) {
    constexpr size_t kMost = 4096;  // beyond any free-format frame (2,880 bytes at 640 kbit/s and 32 kHz)
    constexpr size_t kLeast = 16;
    uint8_t b[kMost + 4];
    const size_t n = w.copy(at, b, sizeof b);
    for (size_t k = kLeast; k + 4 <= n; ++k) {
        if (!same_stream(h, b + k)) continue;
        const int64_t k64 = static_cast<int64_t>(k);
        if (at + 2 * k64 + 1 >= w.size()) return k64;
        for (const int64_t d : {k64, k64 - 1, k64 + 1}) {
            uint8_t third[4];
            if (w.copy(at + k64 + d, third, 4) == 4 && same_stream(h, third)) return k64;
        }
    }
    return 0;
}

// Whether a stream starts at region offset `at`: a frame header there, and
// after its frame either the region's end or the header of another frame of
// the same version, layer and sample rate. One header alone may be bytes of
// a tag that look like one.
bool stream_at(Window& w, int64_t at) {
    size_t have = 0;
    const uint8_t* p = w.view(at, 4, have);
    if (have < 4 || !header_valid(p)) return false;
    uint8_t h[4], next[4];
    std::memcpy(h, p, 4);
    if (free_format(h)) return free_frame_bytes(w, at, h) > 0;
    const int64_t n = frame_bytes(h);
    if (n <= 0 || at + n > w.size()) return false;
    if (at + n == w.size()) return true;
    return w.copy(at + n, next, 4) == 4 && frame_bytes(next) > 0 && (next[1] & 0xFE) == (h[1] & 0xFE) &&
           (next[2] & 0x0C) == (h[2] & 0x0C);
}

// The bytes of the tag that starts at region offset `at` when they can be
// told from its start (an ID3v1 block, an ID3v2 tag, an APE tag's header or
// footer), else 0.
int64_t tag_bytes(Window& w, int64_t at) {
    size_t have = 0;
    const uint8_t* b = w.view(at, 32, have);
    const size_t n = std::min<size_t>(have, 32);
    if (n >= 3 && std::memcmp(b, "TAG", 3) == 0) return static_cast<int64_t>(kTagSize);
    // An ID3v2 version byte and a synchsafe size, as text that happens to
    // read "ID3" has not.
    if (n >= 10 && b[3] >= 2 && b[3] <= 4 && ((b[6] | b[7] | b[8] | b[9]) & 0x80) == 0) return id3v2_bytes(b);
    if (n == 32 && std::memcmp(b, "APETAGEX", 8) == 0) {
        const auto le32 = [](const uint8_t* q) {
            return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
        };
        // A header's size counts the items and the footer after it; a
        // footer ends its tag.
        const bool header = (le32(b + 20) >> 29) & 1;
        return 32 + (header ? static_cast<int64_t>(le32(b + 12)) : 0);
    }
    return 0;
}

// Whether another part of a joined file follows from region offset `at` on:
// past what may end one part and start the next (an ID3v1 block, APE and
// Lyrics3 tags, zero padding, an ID3v2 tag), a stream starts. Reads only the
// bytes up to that stream, the region's end or more of what is no tag than
// a decode passes over: libmpg123 looks for the next frame within 1024
// bytes, so a part behind more is never played, and a single file with
// tags or a long run of zeros at its end is never walked whole. The tags
// are counted too: a few end a part and start the next, and a chain of them
// is no join.
bool part_follows(Region& r, int64_t at) {
    constexpr int64_t kPassedOverAtMost = 4096;  // well beyond libmpg123's 1024
    constexpr int kTagsAtMost = 16;
    Window w(r);
    bool found = false;
    int64_t passed_over = 0;  // bytes that belong to no tag told by its start
    int tags = 0;
    while (!found && at + 4 <= r.size && passed_over <= kPassedOverAtMost && tags <= kTagsAtMost) {
        size_t n = 0;
        const uint8_t* b = w.view(at, 4, n);
        if (n < 4) break;
        n = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(n), kPassedOverAtMost - passed_over + 4));
        // The next byte where a frame or a tag can start; items of a tag
        // without a header (APE), Lyrics3 text and padding are passed over.
        const auto may_start = [](const uint8_t* q) {
            return header_valid(q) || (q[0] == 'T' && q[1] == 'A') || (q[0] == 'I' && q[1] == 'D') ||
                   (q[0] == 'A' && q[1] == 'P');
        };
        size_t i = 0;
        while (i + 4 <= n && !may_start(b + i)) ++i;
        if (i + 4 > n) {
            at += static_cast<int64_t>(n - 3);
            passed_over += static_cast<int64_t>(n - 3);
            continue;
        }
        at += static_cast<int64_t>(i);
        passed_over += static_cast<int64_t>(i);
        // A byte that cannot start a tag (0xFF) or a frame (the letters)
        // costs no more look.
        if (b[i] == 0xFF) {
            found = stream_at(w, at);
            ++at;
            ++passed_over;
        } else if (const int64_t tag = tag_bytes(w, at); tag > 0) {
            at += tag;
            ++tags;
        } else {
            ++at;
            ++passed_over;
        }
    }
    r.pos = 0;
    return found;
}

// Frame counts of files counted lately, so that a file counted by one
// instance (a validity probe) is not counted again by the next (the reader
// that loads it). A file is known by its identity, size and change times, by
// what the decoder saw of it and by a sample of its bytes: the times come at
// the file system's resolution (a jiffy, or 2 s on FAT), and a file written
// again within one tick at the same size keeps them.
struct CountKey {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    int64_t start = 0;
    int64_t region = 0;
    MpegDecryptProc decrypt = nullptr;
    int32_t decrypt_user = 0;
    uint8_t decrypt_mode = 0;
    uint64_t sample = 0;  // region_sample()
    bool operator==(const CountKey&) const = default;
};

// A hash of the region's first and last bytes, where audio recorded again
// differs: its first frames and its last ones.
uint64_t region_sample(const Region& r) {
    constexpr int64_t kSpan = 4096;
    uint64_t h = 1469598103934665603ull;
    uint8_t b[kSpan];
    for (const int64_t at : {int64_t{0}, std::max<int64_t>(0, r.size - kSpan)}) {
        const ssize_t got = pread_all(r.fd, b, static_cast<size_t>(std::min(kSpan, r.size)), r.start + at);
        // Eight bytes a step: every selection takes a sample.
        ssize_t i = 0;
        for (; i + 8 <= got; i += 8) {
            uint64_t word;
            std::memcpy(&word, b + i, 8);
            h = (h ^ word) * 1099511628211ull;
            h ^= h >> 29;
        }
        for (; i < got; ++i) h = (h ^ b[i]) * 1099511628211ull;
    }
    return h;
}

// What a walk through every frame of a stream found: its frame count, its
// smallest frame and whether any frame carries a CRC word.
struct Walk {
    int64_t frames = -1;
    int64_t smallest = 0;  // bytes, header included; 0 when no frame was seen
    bool crc = false;
};

class CountCache {
  public:
    bool find(const CountKey& key, Walk& walk) {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& e : entries_)
            if (e.first == key) {
                walk = e.second;
                return true;
            }
        return false;
    }
    void put(const CountKey& key, const Walk& walk) {
        std::lock_guard<std::mutex> g(lock_);
        for (auto& e : entries_)
            if (e.first == key) {
                e.second = walk;
                return;
            }
        if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
        entries_.emplace_back(key, walk);
    }

  private:
    static constexpr size_t kEntries = 16;
    std::mutex lock_;
    std::vector<std::pair<CountKey, Walk>> entries_;
};

CountCache& count_cache() {
    static CountCache cache;
    return cache;
}

std::once_flag g_mpg123_once;
bool g_mpg123_ready = false;

class Instance {
  public:
    Instance(MpegNotifyProc notify, void* user) : notify_(notify), user_(user) {}
    ~Instance() {
        close_stream();
        if (mh_) mpg123_delete(mh_);
    }

    int init() {
        int err = MPG123_OK;
        mh_ = mpg123_new(nullptr, &err);
        if (!mh_) return err == MPG123_OUT_OF_MEM ? MPEG_ERR_MEMORY : MPEG_ERR_DECODER;
        // Files joined end to end play whole, past the frame count of the
        // first one's Info frame; decode_frame() and check_frames() end the
        // stream where its layer, rate or channel count change instead.
        mpg123_param(mh_, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
        // Frame-exact output: no gapless trimming, no resampling.
        mpg123_param(mh_, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_AUTO_RESAMPLE, 0.0);
        // seek_open() decodes the frames before a target itself, each checked.
        // With one frame of its own, a seek leaves libmpg123 on the frame
        // before the target, parsed and not decoded (the frame-by-frame calls
        // skip it), in every layer; the next frame parsed is the target.
        mpg123_param(mh_, MPG123_PREFRAMES, 1, 0.0);
        return MPEG_OK;
    }

    std::mutex lock;

    // --- everything below is called with `lock` held ---

    void set_decrypt(MpegDecryptProc callback, int32_t user) {
        decrypt_ = callback;
        decrypt_user_ = user;
    }
    void set_decrypt_mode(uint8_t mode) { decrypt_mode_ = mode; }

    void clear() {
        close_stream();
        selected_ = false;
        source_ = Source{};
        std::memset(&info_, 0, sizeof info_);
        has_tag_ = false;
        counted_ = -1;
        counted_key_ = CountKey{};
        joined_ = false;
        one_rate_ = false;
        crc_ = false;
        free_bytes_ = 0;
        walk_ = Walk{};
        position_.store(0);
        done_.store(false);
    }

    int set_trailing(int32_t bytes) {
        if (bytes < 0) return MPEG_ERR_ARGUMENT;
        trailing_ = bytes;
        return MPEG_OK;
    }
    int set_offset(int32_t start, int32_t length) {
        if (start < 0 || length < 0) return MPEG_ERR_ARGUMENT;
        offset_start_ = start;
        offset_length_ = length;
        return MPEG_OK;
    }
    void set_exact(bool exact) { exact_ = exact; }

    // Selects a file (an empty name unloads). The notify routine is due when
    // a file is selected and also when a selected one went away.
    int select(const char* name, bool& notify) {
        notify = selected_;
        clear();
        if (!name || !*name) return MPEG_OK;
        Source src{name, offset_start_, offset_length_, trailing_};
        const int code = probe(src);
        if (code != MPEG_OK) return code;
        notify = true;
        return MPEG_OK;
    }

    int file_name(char* buffer, int32_t size) const {
        if (!buffer || size <= 0) return MPEG_ERR_ARGUMENT;
        const size_t n = std::min(source_.path.size(), static_cast<size_t>(size) - 1);
        std::memcpy(buffer, source_.path.data(), n);
        buffer[n] = '\0';
        return MPEG_OK;
    }

    bool empty() const { return !selected_; }

    int file_info(TMpegFileInfo* info) const {
        if (!info) return MPEG_ERR_ARGUMENT;
        std::memcpy(info, &info_, sizeof info_);
        return selected_ ? MPEG_OK : MPEG_ERR_NO_FILE;
    }

    int set_channel_mode(int32_t mode, bool& notify) {
        if (mode < MPEG_CHANNEL_LEFT || mode > MPEG_CHANNEL_DOWNMIX) return MPEG_ERR_ARGUMENT;
        if (region_.fd >= 0) return MPEG_ERR_STREAM_OPEN;
        channel_mode_ = mode;
        notify = selected_;
        return MPEG_OK;
    }
    int32_t channel_mode() const { return channel_mode_; }

    int set_position(int32_t frame) {
        if (frame < 0) return MPEG_ERR_ARGUMENT;
        if (region_.fd < 0) {
            position_.store(frame);
            done_.store(false);
            return MPEG_OK;
        }
        return seek_open(frame);
    }

    int open_stream(bool& notify) {
        if (!selected_) return MPEG_ERR_NO_FILE;
        if (region_.fd >= 0) return MPEG_OK;
        // An offset or trailing size set since the file was selected applies
        // now, and a file that changed since it was counted is counted again.
        Source now{source_.path, offset_start_, offset_length_, trailing_};
        if (!now.same_place(source_) || !count_holds()) {
            const TMpegFileInfo before = info_;
            const int32_t frame = position_.load();
            const int code = probe(now);
            if (code != MPEG_OK) {
                clear();
                notify = true;
                return code;
            }
            notify = std::memcmp(&before, &info_, sizeof before) != 0;
            position_.store(frame);
        }
        bool tag = false;
        uint8_t block[kTagSize];
        int code = open_region(source_, region_, block, tag);
        if (code != MPEG_OK) return code;
        arm(region_);
        out_channels_ = (info_.Mode == 3 || channel_mode_ != MPEG_CHANNEL_BOTH) ? 1 : 2;
        long mono = 0;
        if (out_channels_ == 1 && info_.Mode != 3) {
            mono = channel_mode_ == MPEG_CHANNEL_LEFT    ? MPG123_MONO_LEFT
                   : channel_mode_ == MPEG_CHANNEL_RIGHT ? MPG123_MONO_RIGHT
                                                         : MPG123_MONO_MIX;
        }
        code = attach(info_.SampleRate, out_channels_, mono);
        if (code == MPEG_OK) {
            long rate = 0;
            int channels = 0, encoding = 0;
            if (mpg123_getformat(mh_, &rate, &channels, &encoding) != MPG123_OK || rate != info_.SampleRate ||
                channels != out_channels_ || encoding != MPG123_ENC_SIGNED_16)
                code = MPEG_ERR_DECODER;
        }
        if (code != MPEG_OK) {
            close_stream();
            return code;
        }
        spf_ = std::max(1, mpg123_spf(mh_));
        // Frames counted at selection need no second walk.
        checked_ = counted_ >= 0 ? counted_ : 0;
        ended_ = counted_ >= 0;
        code = seek_open(position_.load());
        if (code != MPEG_OK) close_stream();
        return code;
    }

    // Whether the file is still the one selected: a cart recorded again
    // while it is loaded has another length, whether it was counted, stated
    // by an Info frame or estimated from the size, and may have another
    // format.
    bool count_holds() {
        Region r;
        bool tag = false;
        uint8_t block[kTagSize];
        if (open_region(source_, r, block, tag) != MPEG_OK) return false;
        CountKey now = count_key(r);
        close_region(r);
        now.decrypt = counted_key_.decrypt;  // the decryption is the instance's, not the file's
        now.decrypt_user = counted_key_.decrypt_user;
        now.decrypt_mode = counted_key_.decrypt_mode;
        return now == counted_key_;
    }

    void close_stream() {
        if (region_.fd < 0) return;
        mpg123_close(mh_);
        close_region(region_);
        pending_.clear();
        pending_pos_ = 0;
        pending_num_ = -1;
        eof_ = false;
        done_.store(false);
    }

    int reset() {
        if (region_.fd < 0) return MPEG_ERR_NOT_OPEN;
        return seek_open(0);
    }

    bool is_open() const { return region_.fd >= 0; }

    int32_t read(uint8_t* out, int32_t length, uint32_t abort_mark) {
        if (region_.fd < 0) return -MPEG_ERR_NOT_OPEN;
        if (length < 0 || (!out && length > 0)) return -MPEG_ERR_ARGUMENT;
        const int32_t block = 2 * out_channels_;
        const int32_t want = length - length % block;
        if (length > 0 && want == 0) return -MPEG_ERR_ARGUMENT;
        int32_t got = 0;
        while (got < want) {
            if (pending_pos_ >= pending_.size()) {
                if (eof_ || abort_gen_.load() != abort_mark) break;
                decode_frame();
                continue;
            }
            const size_t n = std::min(pending_.size() - pending_pos_, static_cast<size_t>(want - got));
            std::memcpy(out + got, pending_.data() + pending_pos_, n);
            pending_pos_ += n;
            got += static_cast<int32_t>(n);
        }
        if (pending_pos_ >= pending_.size() && !eof_) decode_frame();  // look ahead for the end
        handed_ += got / block;
        position_.store(static_cast<int32_t>(std::min<int64_t>(base_frame_ + handed_ / spf_, INT32_MAX)));
        done_.store(eof_ && pending_pos_ >= pending_.size());
        return got;
    }

    int scan(bool& notify) {
        if (!selected_) return MPEG_ERR_NO_FILE;
        int code = MPEG_OK;
        if (region_.fd >= 0) {
            check_frames(INT64_MAX);
            // Put the decoder back behind the frame decoded ahead, warmed up.
            if (!eof_) {
                const std::vector<uint8_t> held(pending_.begin() + static_cast<ptrdiff_t>(pending_pos_),
                                                pending_.end());
                if (!warm_to(pending_num_ + 1)) eof_ = true;
                pending_ = held;
                pending_pos_ = 0;
            }
            if (ended_) take_length(checked_, region_.size);
        } else {
            Region r;
            bool tag = false;
            uint8_t block[kTagSize];
            code = open_region(source_, r, block, tag);
            if (code != MPEG_OK) return code;
            arm(r);
            code = attach_region(r, 0, 0, 0);
            if (code == MPEG_OK) {
                r.failed = false;
                const int64_t frames = continuing_frames(0, INT64_MAX);
                if (!r.failed) take_length(frames, r.size);
                mpg123_close(mh_);
            }
            close_region(r);
        }
        if (code == MPEG_OK) notify = true;
        return code;
    }

    int32_t frames() const { return info_.Frames; }

    // Once the end of the open stream is known, the frame count is what
    // plays. True when that changed it; the caller announces it after
    // leaving the lock.
    bool take_length_news() {
        if (region_.fd < 0 || !ended_ || checked_ <= 0 || checked_ == info_.Frames) return false;
        set_frames(checked_);
        return true;
    }

    bool read_tag(uint8_t* block) const {
        if (!selected_ || !has_tag_ || !block) return false;
        std::memcpy(block, info_.TagBlock, kTagSize);
        return true;
    }

    // No exception of the caller's routine leaves an entry point.
    void notify(int32_t value) const {
        if (!notify_) return;
        try {
            notify_(value, user_);
        } catch (...) {
        }
    }

    std::atomic<int32_t> position_{0};
    std::atomic<bool> done_{false};
    std::atomic<uint32_t> abort_gen_{0};

    // What an encryption of the selected file needs, taken under the lock.
    bool encrypt_source(Source& src, uint8_t& mode) const {
        src = source_;
        mode = decrypt_mode_;
        return selected_;
    }

  private:
    // With a decrypt routine set, every file is read as an encrypted one.
    void arm(Region& r) const {
        r.crypt.reset();
        r.cached = Unit{};
        r.plain.clear();
        if (!decrypt_) return;
        auto c = std::make_shared<Crypt>();
        c->proc = decrypt_;
        c->value = decrypt_user_;
        c->mode = decrypt_mode_ == 1 ? 1 : 0;
        if (c->mode == 1) c->frames = frame_units(r.fd, r.start, r.size);
        r.crypt = std::move(c);
    }

    // Hands the region to the decoder with the given output format (rate 0:
    // any standard rate, either channel count) and opens it.
    int attach_region(Region& r, long rate, int channels, long mono) {
        if (mpg123_replace_reader_handle(mh_, region_read, region_seek, nullptr) != MPG123_OK)
            return MPEG_ERR_DECODER;
        mpg123_format_none(mh_);
        if (rate == 0) {
            const long* rates = nullptr;
            size_t count = 0;
            mpg123_rates(&rates, &count);
            for (size_t i = 0; i < count; ++i)
                mpg123_format(mh_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
        } else if (mpg123_format(mh_, rate, channels == 1 ? MPG123_MONO : MPG123_STEREO,
                                 MPG123_ENC_SIGNED_16) != MPG123_OK) {
            return MPEG_ERR_DECODER;
        }
        mpg123_param(mh_, MPG123_REMOVE_FLAGS, MPG123_FORCE_MONO, 0.0);
        if (mono) mpg123_param(mh_, MPG123_ADD_FLAGS, mono, 0.0);
        if (mpg123_open_handle(mh_, &r) != MPG123_OK) return MPEG_ERR_NOT_MPEG;
        return MPEG_OK;
    }

    CountKey count_key(const Region& r) const {
        CountKey k;
        struct stat st {};
        if (fstat(r.fd, &st) == 0) {
            k.dev = st.st_dev;
            k.ino = st.st_ino;
            k.size = st.st_size;
            k.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            k.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
        }
        k.start = r.start;
        k.region = r.size;
        k.sample = region_sample(r);
        if (r.crypt) {
            k.decrypt = r.crypt->proc;
            k.decrypt_user = r.crypt->value;
            k.decrypt_mode = r.crypt->mode;
        }
        return k;
    }

    int attach(long rate, int channels, long mono) {
        const int code = attach_region(region_, rate, channels, mono);
        if (code != MPEG_OK) mpg123_close(mh_);
        return code;
    }

    // Reads the stream information of a file; on success it becomes the
    // selected file.
    int probe(const Source& src) {
        Region r;
        bool tag = false;
        uint8_t block[kTagSize];
        int code = open_region(src, r, block, tag);
        if (code != MPEG_OK) return code;
        arm(r);
        // Bytes past the stated end are another joined part only where a
        // stream starts after the tags and padding there; tags and padding
        // alone leave the stated length.
        const Stated stated = stated_bytes(r);
        const bool joined = stated.bytes < r.size && part_follows(r, stated.bytes);
        int64_t counted = -1;
        Walk walk;
        CountKey key;
        bool one_rate = false, crc = false;
        int64_t free_bytes = 0;
        TMpegFileInfo info{};
        code = r.size > 0 ? attach_region(r, 0, 0, 0) : MPEG_ERR_NOT_MPEG;
        if (code == MPEG_OK) {
            long rate = 0;
            int channels = 0, encoding = 0;
            mpg123_frameinfo fi{};
            if (mpg123_getformat(mh_, &rate, &channels, &encoding) != MPG123_OK ||
                mpg123_info(mh_, &fi) != MPG123_OK || fi.rate <= 0 || fi.layer < 1 || fi.layer > 3) {
                code = MPEG_ERR_NOT_MPEG;
            } else {
                info.Version = fi.version == MPG123_1_0 ? 1 : 0;
                info.Layer = fi.layer;
                info.Channels = fi.mode == MPG123_M_MONO ? 1 : 2;
                info.SampleRate = static_cast<int32_t>(fi.rate);
                info.Mode = static_cast<uint8_t>(fi.mode);
                crc = (fi.flags & MPG123_CRC) != 0;
                // A free-format stream has frames of one size, within a
                // padding byte; libmpg123 measured the first.
                if (fi.bitrate == 0 && fi.framesize > 0) free_bytes = fi.framesize;
                const int spf = std::max(1, mpg123_spf(mh_));
                info.TimePerFrame = spf * 1000.0 / static_cast<double>(fi.rate);
                const bool cbr = fi.vbr == MPG123_CBR && fi.bitrate > 0;
                // libmpg123 reports a stream without an Info frame, or with a
                // VBRI one, as of its first frame's rate.
                one_rate = cbr && stated.one_rate;
                info.BitRate = cbr ? fi.bitrate : 0;
                info.FrameBytes = cbr ? static_cast<int32_t>(std::lround(spf / 8.0 * fi.bitrate * 1000.0 /
                                                                         static_cast<double>(fi.rate)))
                                      : 0;
                if (tag) std::memcpy(info.TagBlock, block, kTagSize);
                info_ = info;
                // The length an Info frame states covers only the first of
                // files joined end to end; counted, it covers them all.
                // The file as selected, whose length the open checks.
                key = count_key(r);
                if (exact_ || joined) {
                    if (!count_cache().find(key, walk)) {
                        r.failed = false;
                        walk.frames = continuing_frames(0, INT64_MAX, &walk);
                        // A walk that a read error cut short counted only
                        // what it read: the open stream walks again.
                        if (r.failed) {
                            walk = Walk{};
                        } else {
                            count_cache().put(key, walk);
                        }
                    }
                    counted = walk.frames;
                }
                if (counted >= 0) {
                    take_length(counted, r.size);
                } else {
                    const off_t frames = mpg123_framelength(mh_);
                    set_frames(frames > 0 ? frames : 0);
                }
                info = info_;
            }
            mpg123_close(mh_);
        }
        close_region(r);
        if (code != MPEG_OK) return code;
        source_ = src;
        info_ = info;
        has_tag_ = tag;
        counted_ = counted;
        counted_key_ = key;
        joined_ = joined;
        one_rate_ = one_rate;
        crc_ = crc;
        free_bytes_ = free_bytes;
        walk_ = walk;
        selected_ = true;
        position_.store(0);
        done_.store(false);
        return MPEG_OK;
    }

    void set_frames(int64_t frames) {
        info_.Frames = static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX));
        info_.Time =
            static_cast<int32_t>(std::min<double>(std::round(info_.Frames * info_.TimePerFrame), INT32_MAX));
    }

    // After a scan the frame count is exact; a stream of unknown rate gets its
    // average bit rate.
    void take_length(int64_t frames, int64_t bytes) {
        if (frames > 0) set_frames(frames);
        if (info_.BitRate == 0 && info_.Frames > 0 && info_.TimePerFrame > 0) {
            const double ms = info_.Frames * info_.TimePerFrame;
            info_.BitRate = static_cast<int32_t>(std::lround(static_cast<double>(bytes) * 8.0 / ms));
            info_.FrameBytes = static_cast<int32_t>(std::lround(static_cast<double>(bytes) / info_.Frames));
        }
    }

    int seek_open(int32_t frame) {
        pending_.clear();
        pending_pos_ = 0;
        eof_ = false;
        handed_ = 0;
        base_frame_ = frame;
        check_frames(frame);
        if ((ended_ && frame >= checked_) || checked_ < frame || !warm_to(frame)) {
            // Past the end, short of it after a read error, or a stream that
            // cannot seek there: nothing more to read.
            eof_ = true;
        } else if (info_.Frames > 0 && frame >= info_.Frames) {
            decode_frame();
        }
        position_.store(frame);
        done_.store(eof_);
        return MPEG_OK;
    }

    // Frames to decode and discard before a seek target so that the target
    // decodes as in a whole decode. The subband synthesis keeps 512 samples:
    // one Layer II frame (1152) fills it, a Layer I frame (384) does not.
    // Layer III adds the overlap of the previous granule and the bit
    // reservoir, which reaches back up to 511 bytes (MPEG-1) or 255 bytes
    // (MPEG-2) into the frames before: as many frames as the smallest frame
    // of the stream needs to hold that, then two more to settle the overlap
    // and the synthesis, and one the decoder only parses at a seek.
    //
    // With a CRC word, the damage of the first frames reaches twice as far:
    // a frame decoded short of its reservoir bytes also has libmpg123 clear
    // the first 2 bytes of its own main data (it clears what it takes for
    // side info from past the CRC word), and the frames after read those
    // bytes back through their reservoir. Every frame within one reservoir
    // of the start can be short, and each leaves such bytes for the frames
    // within one reservoir after it.
    int64_t warmup_frames() const {
        if (info_.Layer == 1) return 2;
        if (info_.Layer == 2) return 1;
        const bool mpeg1 = info_.Version == 1;
        const bool mono = info_.Mode == 3;
        const int64_t side = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        // A stream of one bit rate has frames of its size (within a padding
        // byte). Only an Info frame tells it is one: a count or a scan gives
        // the average rate of a variable one, and libmpg123 reports a stream
        // without an Info frame as of its first frame's rate. Any other, and
        // files joined (which may mix rates), may have frames of the lowest.
        //
        // A free-format stream has frames of one size, which may lie below
        // the lowest rate. A joined file was walked whole at its selection,
        // which noted its smallest frame and any CRC word; without that walk
        // (a read error cut it short), a part joined after the first may have
        // frames of the lowest rate and carry CRC words where it has none.
        const int64_t lowest = mpeg1 ? 32 : 8;
        const int64_t kbps = one_rate_ && !joined_ && info_.BitRate > 0 ? info_.BitRate : lowest;
        int64_t bytes = (mpeg1 ? 144 : 72) * kbps * 1000 / std::max<int64_t>(1, info_.SampleRate);
        if (free_bytes_ > 0) bytes = std::min(bytes, free_bytes_ - 1);
        bool crc = crc_ || joined_;
        if (joined_ && walk_.smallest > 0) {
            bytes = walk_.smallest;
            crc = walk_.crc;
        }
        const int64_t room = std::max<int64_t>(1, bytes - 4 - (crc ? 2 : 0) - side);
        const int64_t reservoir = mpeg1 ? 511 : 255;
        const int64_t reach = (reservoir + room - 1) / room;
        return (crc ? 2 * reach : reach) + 3;
    }

    // Leaves the decoder so that its next frame is `target`, with the
    // frames before it decoded and discarded (all of them checked already by
    // check_frames()). False when the stream ends before `target`.
    bool warm_to(int64_t target) {
        const int64_t from = std::max<int64_t>(0, target - warmup_frames());
        if (mpg123_seek_frame(mh_, static_cast<off_t>(from), SEEK_SET) < 0) return false;
        bool ok = true;
        for (int64_t guard = target - from + 8; ok && guard > 0 && from < target; --guard) {
            decode_frame();
            if (eof_) ok = false;
            if (!pending_.empty() && pending_num_ + 1 >= target) break;
        }
        pending_.clear();
        pending_pos_ = 0;
        pending_num_ = target - 1;
        return ok;
    }

    // Whether the frame libmpg123 parsed last continues the stream the file
    // began with: the same layer, sample rate and channel count.
    bool continues_stream() const {
        mpg123_frameinfo fi{};
        return mpg123_info(mh_, &fi) == MPG123_OK && fi.layer == info_.Layer && fi.rate == info_.SampleRate &&
               (fi.mode == MPG123_M_MONO) == (info_.Mode == MPG123_M_MONO);
    }

    // Parses the frames from `from` on, without decoding them, while they
    // continue the stream; returns the frame it stopped before: `upto`, or
    // the first one that is missing or starts another stream. Leaves the
    // decoder at the start, for the caller to seek where it wants next.
    // `notes`, where given, gets the smallest frame and whether any frame
    // carries a CRC word.
    int64_t continuing_frames(int64_t from, int64_t upto, Walk* notes = nullptr) {
        if (from >= upto || mpg123_seek_frame(mh_, static_cast<off_t>(from), SEEK_SET) < 0) return from;
        const auto note = [this, notes] {
            mpg123_frameinfo fi{};
            if (!notes || mpg123_info(mh_, &fi) != MPG123_OK || fi.framesize <= 0) return;
            if (notes->smallest == 0 || fi.framesize < notes->smallest) notes->smallest = fi.framesize;
            if (fi.flags & MPG123_CRC) notes->crc = true;
        };
        // At the start libmpg123 holds the first frame parsed already (the
        // one the stream information came from), and the walk goes on from
        // the second, so a lone frame counts even without one after it.
        int64_t at = from == 0 && mpg123_tellframe(mh_) == 0 && continues_stream() ? 1 : from;
        if (at == 1) note();
        while (at < upto) {
            const int r = mpg123_framebyframe_next(mh_);
            if (r != MPG123_OK && r != MPG123_NEW_FORMAT) break;
            // Any other frame than the one due is a place the walk cannot
            // vouch for, and ends it.
            const int64_t frame = mpg123_tellframe(mh_);
            if (frame != at) break;
            if (!continues_stream()) {
                at = frame;
                break;
            }
            note();
            at = frame + 1;
        }
        // The frames parsed were not decoded, and a seek just past them would
        // decode the next one without them; from the start it decodes those
        // it needs.
        mpg123_seek_frame(mh_, 0, SEEK_SET);
        return at;
    }

    // Makes sure that the open stream's frames before `upto` were checked,
    // or its end found before them: a seek to `upto` then has libmpg123
    // decode only frames that continue the stream.
    void check_frames(int64_t upto) {
        if (ended_ || checked_ >= upto) return;
        region_.failed = false;
        checked_ = continuing_frames(checked_, upto);
        // A read error is no end of the stream; a later seek walks on.
        ended_ = checked_ < upto && !region_.failed;
    }

    // Decodes the next frame into `pending_`; sets eof_ at the end of the
    // stream, at a frame that starts another stream and on any decoder
    // failure (the stream then ends there).
    void decode_frame() {
        pending_.clear();
        pending_pos_ = 0;
        for (int tries = 0; tries < 4; ++tries) {
            off_t num = 0;
            unsigned char* audio = nullptr;
            size_t bytes = 0;
            // A seek to the start leaves the first frame parsed and not yet
            // decoded (with none waiting, the decode gives nothing). Any other
            // frame is parsed first and decoded only when it continues the stream.
            if (!continues_stream() || mpg123_framebyframe_decode(mh_, &num, &audio, &bytes) != MPG123_OK)
                bytes = 0;
            if (bytes == 0) {
                const int next = mpg123_framebyframe_next(mh_);
                if (next == MPG123_NEW_FORMAT) {
                    long rate = 0;
                    int channels = 0, encoding = 0;
                    if (mpg123_getformat(mh_, &rate, &channels, &encoding) != MPG123_OK ||
                        rate != info_.SampleRate || channels != out_channels_) {
                        eof_ = true;
                        return;
                    }
                } else if (next != MPG123_OK) {
                    eof_ = true;
                    return;
                }
                if (!continues_stream()) {
                    if (!ended_ && mpg123_tellframe(mh_) == checked_) ended_ = true;
                    eof_ = true;
                    return;
                }
                if (mpg123_framebyframe_decode(mh_, &num, &audio, &bytes) != MPG123_OK) {
                    eof_ = true;
                    return;
                }
            }
            if (!ended_ && num == checked_) ++checked_;
            if (bytes == 0) continue;
            pending_num_ = num;
            bytes -= bytes % static_cast<size_t>(2 * out_channels_);
            pending_.assign(audio, audio + bytes);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            for (size_t i = 0; i + 1 < bytes; i += 2) std::swap(pending_[i], pending_[i + 1]);
#endif
            return;
        }
    }

    MpegNotifyProc notify_;
    void* user_;
    mpg123_handle* mh_ = nullptr;

    // settings for the next file
    int32_t offset_start_ = 0;
    int32_t offset_length_ = 0;
    int32_t trailing_ = 0;
    bool exact_ = false;
    int32_t channel_mode_ = MPEG_CHANNEL_BOTH;
    MpegDecryptProc decrypt_ = nullptr;
    int32_t decrypt_user_ = 0;
    uint8_t decrypt_mode_ = 0;

    // the selected file
    bool selected_ = false;
    Source source_;
    TMpegFileInfo info_{};
    bool has_tag_ = false;

    // the open stream
    Region region_;
    int out_channels_ = 2;
    int spf_ = 1152;
    std::vector<uint8_t> pending_;
    size_t pending_pos_ = 0;
    bool eof_ = false;
    int64_t base_frame_ = 0;
    int64_t handed_ = 0;  // sample frames handed out since base_frame_
    // Frames [0, checked_) continue the stream; with ended_, checked_ is its
    // frame count.
    int64_t checked_ = 0;
    bool ended_ = false;
    int64_t pending_num_ = -1;  // the frame in pending_
    // frames counted at selection, -1 when not counted, and the file as it was
    int64_t counted_ = -1;
    CountKey counted_key_;
    bool joined_ = false;     // other parts follow the stretch an Info frame states
    bool one_rate_ = false;   // an Info frame marks the stream as of one bit rate
    bool crc_ = false;        // the first frame is protected by a CRC word
    int64_t free_bytes_ = 0;  // a free-format stream's first frame, 0 for a fixed rate
    Walk walk_;               // what the walk at selection found, where it walked
};

codecs::HandleTable<Instance, kSlots>& table() {
    static codecs::HandleTable<Instance, kSlots> instances;
    return instances;
}

std::shared_ptr<Instance> find(int32_t handle) {
    return table().get(handle);
}

const char* error_text(int32_t code) {
    switch (code < 0 ? -static_cast<int64_t>(code) : code) {
        case MPEG_OK:
            return "No error";
        case MPEG_ERR_HANDLE:
            return "Invalid MPEG decoder handle";
        case MPEG_ERR_NO_HANDLES:
            return "Too many MPEG decoders in use";
        case MPEG_ERR_MEMORY:
            return "Out of memory";
        case MPEG_ERR_ARGUMENT:
            return "Invalid argument";
        case MPEG_ERR_OPEN:
            return "The file cannot be opened";
        case MPEG_ERR_NOT_MPEG:
            return "The file holds no MPEG audio";
        case MPEG_ERR_NO_FILE:
            return "No file selected";
        case MPEG_ERR_NOT_OPEN:
            return "The stream is not open";
        case MPEG_ERR_STREAM_OPEN:
            return "Not possible while the stream is open";
        case MPEG_ERR_SEEK:
            return "Seek failed";
        case MPEG_ERR_DECODER:
            return "MPEG decoder failure";
        case MPEG_ERR_NOT_SUPPORTED:
            return "Not supported";
        case MPEG_ERR_WRITE:
            return "The file cannot be written";
        default:
            return nullptr;
    }
}

// Runs `act` under the instance's lock; a frame count that the end of the
// stream changed meanwhile is announced after the lock is left, on the
// caller's thread.
template <class Act>
int32_t with_length_news(Instance& inst, Act act) {
    bool news;
    int32_t result;
    {
        std::lock_guard<std::mutex> g(inst.lock);
        result = act();
        news = inst.take_length_news();
    }
    if (news) inst.notify(MPEG_NOTIFY_SCAN);
    return result;
}

}  // namespace

extern "C" {

int32_t mpeg_Version(void) {
    return MMMPEG_VERSION;
}

int32_t mpeg_Init(int32_t* code, MpegNotifyProc notify, void* user) {
    int32_t dummy = 0;
    if (!code) code = &dummy;
    std::call_once(g_mpg123_once, [] { g_mpg123_ready = mpg123_init() == MPG123_OK; });
    if (!g_mpg123_ready) {
        *code = MPEG_ERR_DECODER;
        return 0;
    }
    std::shared_ptr<Instance> inst;
    try {
        inst = std::make_shared<Instance>(notify, user);
    } catch (const std::bad_alloc&) {
        *code = MPEG_ERR_MEMORY;
        return 0;
    }
    const int r = inst->init();
    if (r != MPEG_OK) {
        *code = r;
        return 0;
    }
    const int32_t handle = table().add(std::move(inst));
    *code = handle ? MPEG_OK : MPEG_ERR_NO_HANDLES;
    return handle;
}

void mpeg_Done(int32_t* handle) {
    if (!handle) return;
    std::shared_ptr<Instance> inst = table().remove(*handle);
    *handle = 0;
    // `inst` is released here, or by the last call still using it.
}

void mpeg_SetDecryptCallback(int32_t handle, MpegDecryptProc callback, int32_t user) {
    if (auto inst = find(handle)) {
        std::lock_guard<std::mutex> g(inst->lock);
        inst->set_decrypt(callback, user);
    }
}

void mpeg_SetDecryptMode(int32_t handle, uint8_t mode) {
    if (auto inst = find(handle)) {
        std::lock_guard<std::mutex> g(inst->lock);
        inst->set_decrypt_mode(mode);
    }
}

void mpeg_Clear(int32_t handle) {
    if (auto inst = find(handle)) {
        std::lock_guard<std::mutex> g(inst->lock);
        inst->clear();
    }
}

int32_t mpeg_SetTrailingHeader(int32_t handle, int32_t bytes) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    std::lock_guard<std::mutex> g(inst->lock);
    return inst->set_trailing(bytes);
}

int32_t mpeg_SetFileOffset(int32_t handle, int32_t start, int32_t length) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    std::lock_guard<std::mutex> g(inst->lock);
    return inst->set_offset(start, length);
}

int32_t mpeg_SetExactPosition(int32_t handle, int32_t exact) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    std::lock_guard<std::mutex> g(inst->lock);
    inst->set_exact((exact & 0xff) != 0);
    return MPEG_OK;
}

int32_t mpeg_SetFileName(int32_t handle, const char* name) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    bool notify = false;
    int code;
    {
        std::lock_guard<std::mutex> g(inst->lock);
        try {
            code = inst->select(name, notify);
        } catch (const std::bad_alloc&) {
            inst->clear();
            code = MPEG_ERR_MEMORY;
        }
    }
    if (notify) inst->notify(MPEG_NOTIFY_FILE);
    return code;
}

int32_t mpeg_GetFileName(int32_t handle, char* buffer, int32_t size) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    std::lock_guard<std::mutex> g(inst->lock);
    return inst->file_name(buffer, size);
}

int32_t mpeg_GetEmpty(int32_t handle) {
    auto inst = find(handle);
    if (!inst) return 1;
    std::lock_guard<std::mutex> g(inst->lock);
    return inst->empty() ? 1 : 0;
}

int32_t mpeg_GetFileInfo(int32_t handle, TMpegFileInfo* info) {
    auto inst = find(handle);
    if (!inst) {
        if (info) std::memset(info, 0, sizeof *info);
        return MPEG_ERR_HANDLE;
    }
    std::lock_guard<std::mutex> g(inst->lock);
    return inst->file_info(info);
}

int32_t mpeg_SetChannelMode(int32_t handle, int32_t mode) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    bool notify = false;
    int code;
    {
        std::lock_guard<std::mutex> g(inst->lock);
        code = inst->set_channel_mode(mode, notify);
    }
    if (notify) inst->notify(MPEG_NOTIFY_CHANNELS);
    return code;
}

void mpeg_GetChannelMode(int32_t handle, int32_t* mode) {
    if (!mode) return;
    auto inst = find(handle);
    if (!inst) {
        *mode = MPEG_CHANNEL_BOTH;
        return;
    }
    std::lock_guard<std::mutex> g(inst->lock);
    *mode = inst->channel_mode();
}

int32_t mpeg_SetPosition(int32_t handle, int32_t frame) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    return with_length_news(*inst, [&] { return inst->set_position(frame); });
}

int32_t mpeg_GetPosition(int32_t handle) {
    auto inst = find(handle);
    return inst ? inst->position_.load() : 0;
}

int32_t mpeg_OpenFile(int32_t handle) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    bool notify = false, news = false;
    int code;
    {
        std::lock_guard<std::mutex> g(inst->lock);
        try {
            code = inst->open_stream(notify);
        } catch (const std::bad_alloc&) {
            inst->close_stream();
            code = MPEG_ERR_MEMORY;
        }
        news = inst->take_length_news();
    }
    if (notify) inst->notify(MPEG_NOTIFY_FILE);
    if (news) inst->notify(MPEG_NOTIFY_SCAN);
    return code;
}

int32_t mpeg_CloseFile(int32_t handle) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    std::lock_guard<std::mutex> g(inst->lock);
    inst->close_stream();
    return MPEG_OK;
}

int32_t mpeg_ResetFile(int32_t handle) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    return with_length_news(*inst, [&] { return inst->reset(); });
}

int32_t mpeg_ReadDataBytes(int32_t handle, void* buffer, int32_t length) {
    auto inst = find(handle);
    if (!inst) return -MPEG_ERR_HANDLE;
    const uint32_t mark = inst->abort_gen_.load();
    // The end of the stream met while reading is announced on this thread.
    return with_length_news(*inst, [&]() -> int32_t {
        try {
            return inst->read(static_cast<uint8_t*>(buffer), length, mark);
        } catch (const std::bad_alloc&) {
            return -MPEG_ERR_MEMORY;
        }
    });
}

int32_t mpeg_ReadDataBytesEx(int32_t handle, void*, int32_t, int32_t*) {
    return find(handle) ? -MPEG_ERR_NOT_SUPPORTED : -MPEG_ERR_HANDLE;
}

void mpeg_AbortReadData(int32_t handle) {
    if (auto inst = find(handle)) inst->abort_gen_.fetch_add(1);
}

int32_t mpeg_GetDone(int32_t handle) {
    auto inst = find(handle);
    return inst && inst->done_.load() ? 1 : 0;
}

namespace {
int32_t scan_file(int32_t handle, int32_t& frames) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    bool notify = false;
    int code;
    {
        std::lock_guard<std::mutex> g(inst->lock);
        code = inst->scan(notify);
        frames = inst->frames();
    }
    if (notify) inst->notify(MPEG_NOTIFY_SCAN);
    return code;
}
}  // namespace

int32_t mpeg_ScanFile(int32_t handle, int32_t report, uint32_t user, MpegProgressProc progress) {
    const bool tell = (report & 0xff) != 0 && progress;
    if (tell && find(handle)) progress(0, user);
    int32_t frames = 0;
    const int32_t code = scan_file(handle, frames);
    if (tell && code == MPEG_OK) progress(100, user);
    return code;
}

int32_t mpeg_ScanFileEx(int32_t handle, uint32_t user, MpegProgressExProc progress) {
    if (progress && find(handle)) progress(0, user, 0, 0);
    int32_t frames = 0;
    const int32_t code = scan_file(handle, frames);
    if (progress && code == MPEG_OK)
        progress(100, user, static_cast<uint32_t>(frames), static_cast<uint32_t>(frames));
    return code;
}

namespace {
// Writes `dest` as a copy of the source file whose audio units went through
// `proc`; the copy is made beside `dest` and renamed into place, so `dest`
// is either the whole encrypted file or untouched.
int32_t encrypt_copy(const Source& src, uint8_t mode, const char* dest, uint32_t value, MpegDecryptProc proc,
                     MpegProgressProc progress) {
    Region r;
    bool tag = false;
    uint8_t block[kTagSize];
    int code = open_region(src, r, block, tag);
    if (code != MPEG_OK) return code;
    struct stat from {
    }, to{};
    if (fstat(r.fd, &from) != 0 ||
        (stat(dest, &to) == 0 && to.st_dev == from.st_dev && to.st_ino == from.st_ino)) {
        close_region(r);
        return MPEG_ERR_ARGUMENT;  // the copy would overwrite what it reads
    }
    std::vector<Unit> units;
    if (mode == 1) {
        units = frame_units(r.fd, r.start, r.size);
    } else {
        for (int64_t at = 0; at < r.size; at += kCryptBlock)
            units.push_back(Unit{at, std::min(kCryptBlock, r.size - at)});
    }
    if (units.empty()) {
        close_region(r);
        return MPEG_ERR_NOT_MPEG;
    }
    std::string temp = std::string(dest) + ".XXXXXX";
    const int out = mkstemp(temp.data());
    if (out < 0) {
        close_region(r);
        return MPEG_ERR_WRITE;
    }
    auto write_all = [&](const uint8_t* p, size_t n, int64_t at) {
        while (n > 0) {
            const ssize_t put = pwrite(out, p, n, static_cast<off_t>(at));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            p += put;
            n -= static_cast<size_t>(put);
            at += put;
        }
        return true;
    };
    bool ok = true;
    std::vector<uint8_t> buf(1 << 16);
    // The whole file as it is, then the units transformed in place.
    for (int64_t at = 0; ok;) {
        const ssize_t got = pread_all(r.fd, buf.data(), buf.size(), at);
        if (got < 0) ok = false;
        if (got <= 0) break;
        ok = write_all(buf.data(), static_cast<size_t>(got), at);
        at += got;
    }
    int last_percent = 0;
    for (size_t i = 0; ok && i < units.size(); ++i) {
        const Unit& u = units[i];
        buf.resize(static_cast<size_t>(u.size));
        ok = pread_all(r.fd, buf.data(), buf.size(), r.start + u.start) == static_cast<ssize_t>(u.size);
        if (!ok) break;
        proc(buf.data(), static_cast<int32_t>(u.size), static_cast<int32_t>(value));
        ok = write_all(buf.data(), buf.size(), r.start + u.start);
        const int percent = static_cast<int>((i + 1) * 100 / units.size());
        if (progress && percent / 10 > last_percent / 10 && percent < 100) progress(percent, value);
        last_percent = percent;
    }
    ok = ok && fchmod(out, from.st_mode & 0666) == 0;
    ok = close(out) == 0 && ok;
    close_region(r);
    if (ok) ok = rename(temp.c_str(), dest) == 0;
    if (!ok) {
        unlink(temp.c_str());
        return MPEG_ERR_WRITE;
    }
    return MPEG_OK;
}
}  // namespace

int32_t mpeg_EncryptFile(int32_t handle, const char* destination, uint32_t value, MpegDecryptProc callback,
                         MpegProgressProc progress) {
    auto inst = find(handle);
    if (!inst) return MPEG_ERR_HANDLE;
    Source src;
    uint8_t mode = 0;
    {
        std::lock_guard<std::mutex> g(inst->lock);
        if (!inst->encrypt_source(src, mode)) return MPEG_ERR_NO_FILE;
    }
    if (!destination || !*destination || !callback) return MPEG_ERR_ARGUMENT;
    if (progress) progress(0, value);
    int32_t code;
    try {
        code = encrypt_copy(src, mode, destination, value, callback, progress);
    } catch (const std::bad_alloc&) {
        code = MPEG_ERR_MEMORY;
    }
    if (progress && code == MPEG_OK) progress(100, value);
    return code;
}

int32_t mpeg_ReadID3Tag(int32_t handle, uint8_t* block128) {
    auto inst = find(handle);
    if (!inst) return 0;
    std::lock_guard<std::mutex> g(inst->lock);
    return inst->read_tag(block128) ? 1 : 0;
}

int32_t mpeg_GetErrorText(int32_t code, char* buffer, int32_t size) {
    const char* text = error_text(code);
    if (!text || !buffer || size <= 0) return 1;
    const size_t n = std::min(std::strlen(text), static_cast<size_t>(size) - 1);
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return 0;
}

}  // extern "C"
