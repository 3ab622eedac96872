// The header walk of a seek index (Instance::index_frames()): following a
// plain stream's frame headers from a frame start on, through a large read
// window, and the same walk of a long stretch split over several threads.
//
// A split walk gives exactly the frames a walk in one go gives. Each piece
// but the first starts where a chain of a few frames of the stream begins in
// its bytes, which may be a false one (bytes inside audio data that look like
// headers); the pieces are joined in order from the true position only where
// that position is one of the piece's frames, or where the true chain and
// the piece's meet at the same offset within a few frames. Where they do
// not, the piece's bytes are walked again in one go from the true position.
// A piece that stopped (a header that is not the stream's, the region's end,
// a read that failed) ends the split walk there; the caller's own walk goes
// on from the end and meets the same stop.
//
// Thread contract: walk_split() starts its threads and joins them before it
// returns; each reads the file through its own window and nothing else is
// shared. The tuning is for tests, set while no walk runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codecs/mpeg/frame_header.h"
#include "codecs/mpeg/mmmpeg32.h"

namespace codecs::mpeg {

// Whether the header h continues, for the header walk, the stream whose
// first header is `first`: the same version, layer, CRC word, sample rate,
// channel count and emphasis; Layer III may change its bit rate and stereo
// mode, the others keep them.
inline bool walk_continues(const uint8_t* h, const uint8_t* first) {
    if (h[0] != 0xFF || h[1] != first[1] || (h[2] & 0x0C) != (first[2] & 0x0C) ||
        ((h[3] >> 6) == 3) != ((first[3] >> 6) == 3) || (h[3] & 3) != (first[3] & 3))
        return false;
    const bool layer3 = ((first[1] >> 1) & 3) == 1;
    return layer3 || ((h[2] >> 4) == (first[2] >> 4) && (h[3] >> 6) == (first[3] >> 6));
}

// The read window of a header walk: a long walk reads this much at a time.
inline constexpr size_t kWalkWindow = 256 * 1024;

// The region a walk reads: an open file's audio bytes.
struct WalkRegion {
    int fd = -1;
    int64_t start = 0;  // file offset of region offset 0
    int64_t size = 0;
};

// Reads headers through a window of `buffer`'s size, the first read of
// `first_read` bytes and each one after four times the one before.
class HeaderReader {
  public:
    HeaderReader(const WalkRegion& r, std::vector<uint8_t>& buffer, size_t first_read)
        : r_(r), buffer_(buffer), want_(std::min(first_read, buffer.size())) {}

    // The 4 bytes at region offset `where`; null where they cannot be read.
    const uint8_t* header(int64_t where);

    // Bytes of the frame at `where` where it continues the stream of
    // `first` and ends within the region; 0 where it does not or its header
    // cannot be read.
    int64_t frame_at(int64_t where, const uint8_t* first) {
        const uint8_t* h = header(where);
        if (!h || !walk_continues(h, first)) return 0;
        const int64_t n = frame_bytes(h);
        return n > 4 && where + n <= r_.size ? n : 0;
    }

  private:
    const WalkRegion& r_;
    std::vector<uint8_t>& buffer_;
    size_t want_;
    int64_t base_ = 0;
    size_t have_ = 0;
};

// The frames of a walk from a frame start on: their sizes (a frame is less
// than 64 KB) and the offset after the last one.
struct WalkedFrames {
    std::vector<uint16_t> sizes;
    int64_t end = 0;
};

// Walks the frames that start from `at` up to `until`: `end` at or past
// `until`, or before it where the frame at `end` does not continue the
// stream, runs past the region's end or could not be read.
WalkedFrames walk_plain(HeaderReader& in, const uint8_t* first, int64_t at, int64_t until);

// The walk_plain() of [at, until) in `pieces` pieces, one thread each (the
// first on the caller's thread, reading through `buffer`).
WalkedFrames walk_split(const WalkRegion& r, std::vector<uint8_t>& buffer, const uint8_t* first, int64_t at,
                        int64_t until, unsigned pieces);

// The pieces worth a walk of `bytes`: 0 where it is walked in one go (not
// larger than the tuned bytes, or fewer than 2 cores), else the cores, up
// to 8, or the tuned count.
unsigned walk_pieces(int64_t bytes);

// For tests: walks larger than `min_bytes` split into `pieces` pieces (0:
// as many as the machine has cores, up to 8); min_bytes < 0 restores the
// default (32 MB, the cores). Not part of the library's interface.
extern "C" MMMPEG_EXPORT void mmmpeg_tune_walk_split(int64_t min_bytes, int32_t pieces);

}  // namespace codecs::mpeg
