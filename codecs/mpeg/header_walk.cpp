// The header walk, in one go or split over threads (see header_walk.h).
#include "codecs/mpeg/header_walk.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <thread>

#include "codecs/mpeg/region_reader.h"

namespace codecs::mpeg {

namespace {

constexpr int64_t kSplitBytes = int64_t{32} << 20;
constexpr unsigned kMostPieces = 8;
// A piece starts where this many frames of the stream follow one another.
constexpr int kChain = 4;
// How many frames the true chain follows to meet a piece's chain.
constexpr int kMeetFrames = 64;

std::atomic<int64_t> split_bytes{kSplitBytes};
std::atomic<unsigned> split_pieces{0};

// A piece's walk from the first place in [from, until) where a chain of
// the stream begins; `begin` -1 where none does (or its bytes could not be
// read).
struct Piece {
    int64_t begin = -1;
    WalkedFrames walked;
};

// Where a piece's chain begins; -1 where none does, or where another piece
// stopped before `from` (at `stopped`), which leaves this one unused.
int64_t chain_start(HeaderReader& in, const uint8_t* first, int64_t from, int64_t until,
                    const std::atomic<int64_t>& stopped) {
    for (int64_t p = from; p < until; ++p) {
        if (p % 4096 == 0 && stopped.load() < from) return -1;
        const uint8_t* h = in.header(p);
        if (!h) return -1;
        if (h[0] != 0xFF) continue;
        int64_t q = p;
        int k = 0;
        for (int64_t n = 0; k < kChain && (n = in.frame_at(q, first)) > 0; ++k) q += n;
        if (k == kChain) return p;
    }
    return -1;
}

// Notes that a piece's chain stopped at `end`: the pieces after it need
// not look for theirs (in bytes that may be no frames at all).
void note_stop(std::atomic<int64_t>& stopped, int64_t end) {
    for (int64_t was = stopped.load(); end < was && !stopped.compare_exchange_weak(was, end);) {
    }
}

void walk_piece(const WalkRegion& r, const uint8_t* first, int64_t from, int64_t until, Piece& piece,
                std::atomic<int64_t>& stopped) {
    try {
        std::vector<uint8_t> buffer(kWalkWindow);
        HeaderReader in(r, buffer, kWalkWindow);
        piece.begin = chain_start(in, first, from, until, stopped);
        if (piece.begin >= 0) piece.walked = walk_plain(in, first, piece.begin, until);
        if (piece.begin >= 0 && piece.walked.end < until) note_stop(stopped, piece.walked.end);
    } catch (const std::exception&) {
        piece = Piece{};  // walked again from the true position
    }
}

// Takes the frames of `piece` on from where the true chain (`out`, at a
// true frame start) and the piece's chain meet, following whichever is
// behind for up to kMeetFrames frames of the true chain. False where they
// did not meet: `out` then holds the true frames it followed.
bool join(WalkedFrames& out, const Piece& piece, HeaderReader& in, const uint8_t* first) {
    if (piece.begin < 0) return false;
    int64_t at = piece.begin;
    size_t next = 0;
    for (int followed = 0; followed < kMeetFrames;) {
        if (out.end == at) {
            out.sizes.insert(out.sizes.end(), piece.walked.sizes.begin() + static_cast<ptrdiff_t>(next),
                             piece.walked.sizes.end());
            out.end = piece.walked.end;
            return true;
        }
        if (out.end < at) {
            const int64_t n = in.frame_at(out.end, first);
            if (n == 0) return false;
            out.sizes.push_back(static_cast<uint16_t>(n));
            out.end += n;
            ++followed;
        } else {
            if (next == piece.walked.sizes.size()) return false;
            at += piece.walked.sizes[next++];
        }
    }
    return false;
}

// The cores this process may run on (a machine's may be shared out, as
// taskset and containers do); more threads than that only take turns.
unsigned cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
    return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace

const uint8_t* HeaderReader::header(int64_t where) {
    if (where < base_ || where + 4 > base_ + static_cast<int64_t>(have_)) {
        base_ = where;
        const ssize_t got = pread_all(r_.fd, buffer_.data(), want_, r_.start + where);
        want_ = std::min(buffer_.size(), 4 * want_);
        have_ = got > 0 ? static_cast<size_t>(std::min<int64_t>(got, r_.size - where)) : 0;
        if (have_ < 4) return nullptr;
    }
    return buffer_.data() + (where - base_);
}

WalkedFrames walk_plain(HeaderReader& in, const uint8_t* first, int64_t at, int64_t until) {
    WalkedFrames w;
    w.end = at;
    while (w.end < until) {
        const int64_t n = in.frame_at(w.end, first);
        if (n == 0) break;
        w.sizes.push_back(static_cast<uint16_t>(n));
        w.end += n;
    }
    return w;
}

WalkedFrames walk_split(const WalkRegion& r, std::vector<uint8_t>& buffer, const uint8_t* first, int64_t at,
                        int64_t until, unsigned pieces) {
    pieces = std::max(pieces, 1u);
    const auto bound = [&](unsigned k) { return at + (until - at) * k / pieces; };
    std::vector<Piece> rest(pieces - 1);
    std::atomic<int64_t> stopped{INT64_MAX};
    WalkedFrames out;
    {
        std::vector<std::jthread> threads;
        for (unsigned k = 1; k < pieces; ++k) {
            try {
                threads.emplace_back(walk_piece, std::cref(r), first, bound(k), bound(k + 1),
                                     std::ref(rest[k - 1]), std::ref(stopped));
            } catch (const std::exception&) {
                break;  // the pieces without a thread are walked again in one go
            }
        }
        HeaderReader in(r, buffer, kWalkWindow);
        out = walk_plain(in, first, at, bound(1));
        if (out.end < bound(1)) note_stop(stopped, out.end);
    }
    HeaderReader in(r, buffer, kWalkWindow);
    for (unsigned k = 1; k < pieces && out.end >= bound(k); ++k) {
        if (!join(out, rest[k - 1], in, first)) {
            WalkedFrames more = walk_plain(in, first, out.end, bound(k + 1));
            out.sizes.insert(out.sizes.end(), more.sizes.begin(), more.sizes.end());
            out.end = more.end;
        }
    }
    return out;
}

unsigned walk_pieces(int64_t bytes) {
    if (bytes <= split_bytes.load()) return 0;
    unsigned n = split_pieces.load();
    if (n == 0) n = std::min(cores(), kMostPieces);
    return n >= 2 ? n : 0;
}

extern "C" void mmmpeg_tune_walk_split(int64_t min_bytes, int32_t pieces) {
    split_bytes.store(min_bytes < 0 ? kSplitBytes : min_bytes);
    split_pieces.store(min_bytes < 0 ? 0u : static_cast<unsigned>(std::max(pieces, 0)));
}

}  // namespace codecs::mpeg
