// Reading the audio region, and the looks through it (see region_reader.h).
#include "codecs/mpeg/region_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace codecs::mpeg {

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

namespace {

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

}  // namespace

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

// Up to `n` region bytes from `at`; how many there were.
size_t peek(Region& r, int64_t at, uint8_t* out, size_t n) {
    r.pos = at;
    const mpg123_ssize_t got = region_read(&r, out, n);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

namespace {

// The bytes of the tag whose first `n` bytes (up to 32) are `b`, when they
// can be told from its start (an ID3v1 block, an ID3v2 tag, an APE tag's
// header or footer), else 0.
int64_t tag_bytes(const uint8_t* b, size_t n) {
    n = std::min<size_t>(n, 32);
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

int64_t tag_bytes(Window& w, int64_t at) {
    size_t have = 0;
    const uint8_t* b = w.view(at, 32, have);
    return tag_bytes(b, have);
}

}  // namespace

// What the Info frame at the region's start states. Reads through the
// region, which it leaves at its start.
Stated stated_bytes(Region& r) {
    const auto read_at = [&r](int64_t at, uint8_t* out, size_t n) {
        r.pos = at;
        return region_read(&r, out, n) == static_cast<mpg123_ssize_t>(n);
    };
    Stated stated;
    uint8_t b[64];
    int64_t at = 0;
    if (read_at(0, b, 10)) at = id3v2_bytes(b);
    // A free-format stream has its Info frame too, of its frames' size.
    if (read_at(at, b, sizeof b) && header_valid(b) && ((b[1] >> 1) & 3) == 1) {
        const auto is_tag = [](const uint8_t* x) {
            return std::memcmp(x, "Xing", 4) == 0 || std::memcmp(x, "Info", 4) == 0;
        };
        size_t offsets[2];
        info_tag_offsets(b, offsets);
        const uint8_t* xing = b + (is_tag(b + offsets[0]) ? offsets[0] : offsets[1]);
        const uint8_t* vbri = b + 4 + 32;
        if (is_tag(xing)) {
            const uint32_t flags = big_endian32(xing + 4);
            const int64_t bytes = (flags & 2) ? big_endian32(xing + ((flags & 1) ? 12 : 8)) : 0;
            if (flags & 2) stated.bytes = at + bytes;
            stated.one_rate = std::memcmp(xing, "Info", 4) == 0 && (flags & 3) == 3 &&
                              averages_to(bytes, big_endian32(xing + 8), b);
        } else if (std::memcmp(vbri, "VBRI", 4) == 0) {
            stated.bytes = at + big_endian32(vbri + 10);
        }
    }
    r.pos = 0;
    return stated;
}

// A free-format frame's size: the distance to the next header of its
// stream, as a decoder finds it. That distance must hold the header, its
// CRC word and (Layer III) its side information, and the frames after it
// must keep it (within a padding byte) for a few frames more, or up to
// where the part ends: the region's end, or a tag (an APE tag, an ID3v1
// block) right after its last frame. Headers closer than that are no frame
// whatever follows: libmpg123 measures a free-format frame the same way and
// plays none of them. 0 for no frame.
int64_t free_frame_bytes(Window& w, int64_t at, const uint8_t* h) {
    constexpr size_t kMost = 4096;  // beyond any free-format frame (2,880 bytes at 640 kbit/s and 32 kHz)
    constexpr int kKeptBy = 3;      // frames after the first that keep its size
    const bool mpeg1 = ((h[1] >> 3) & 3) == 3, mono = (h[3] >> 6) == 3, crc = (h[1] & 1) == 0;
    const bool layer3 = ((h[1] >> 1) & 3) == 1;
    const size_t side = layer3 ? side_info_bytes(mpeg1, mono) : 12;
    const size_t least = 4 + (crc ? 2 : 0) + side;
    size_t n = 0;
    const uint8_t* b = w.view(at, kMost + 4, n);
    for (size_t k = 4; k + 4 <= n; ++k) {
        if (!same_stream(h, b + k)) continue;
        if (k < least) return 0;
        const int64_t k64 = static_cast<int64_t>(k);
        // Each next header k bytes on, or one byte either side (padding).
        int64_t next = at + k64;
        int kept = 0;
        while (kept < kKeptBy && next + k64 + 1 + 4 <= w.size()) {
            bool found = false;
            for (const int64_t d : {k64, k64 - 1, k64 + 1}) {
                uint8_t third[4];
                if (w.copy(next + d, third, 4) == 4 && same_stream(h, third)) {
                    next += d;
                    found = true;
                    break;
                }
            }
            if (!found) break;
            ++kept;
        }
        if (kept == kKeptBy || next + k64 + 1 + 4 > w.size()) return k64;
        for (const int64_t d : {k64, k64 - 1, k64 + 1}) {
            uint8_t tag[32];
            if (tag_bytes(tag, w.copy(next + d, tag, sizeof tag)) > 0) return k64;
        }
    }
    return 0;
}

namespace {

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

}  // namespace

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

}  // namespace codecs::mpeg
