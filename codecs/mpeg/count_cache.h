// Frame counts and seek indexes of files walked lately, shared by every
// instance of the process, and the key that tells a file as it was walked.
//
// Thread contract: count_cache() may be used from any thread; its mutex
// guards the entries, which find() and put() copy under it. region_sample()
// reads a region its caller owns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "codecs/mpeg/mmmpeg32.h"

namespace codecs::mpeg {

struct Region;

// Frame counts of files counted lately, so that a file counted by one
// instance (a validity probe) is not counted again by the next (the reader
// that loads it), and the seek indexes their header walks built, so that the
// next open of a long cart walks no more of it (see KeptIndex). A file is
// known by its identity, size and change times, by what the decoder saw of
// it and by a sample of its bytes: the times come at the file system's
// resolution (a jiffy, or 2 s on FAT), and a file written again within one
// tick at the same size keeps them.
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
uint64_t region_sample(const Region& r);

// What a walk through every frame of a stream found: its frame count, its
// smallest frame and whether any frame carries a CRC word.
struct Walk {
    int64_t frames = -1;
    int64_t smallest = 0;  // bytes, header included; 0 when no frame was seen
    bool crc = false;
};

// What a header walk of an open stream found, kept with the file as it was
// walked so that the next open of the same file hands it to libmpg123 and
// walks on only from its end: the region offsets of frames 0, step, 2 step
// ... in libmpg123's index step (at most Instance::kIndexEntries of them),
// and the frame `upto` before which every frame was vouched to continue the
// stream, with the notes of those frames (the open stream's notes when the
// walk ended, which may cover more frames: more warm-up, never less).
// `upto` is no frame count, whether or not the walk met the end there;
// `notes.frames` stays -1. A walk that a failed read stopped keeps only the
// frames before the one it failed to read.
struct KeptIndex {
    std::vector<off_t> offsets;
    off_t step = 0;
    int64_t upto = 0;
    Walk notes;
};

class CountCache {
  public:
    // The count of a walk that met the end of the stream.
    bool find(const CountKey& key, Walk& walk) {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& e : entries_)
            if (e.key == key && e.walk.frames >= 0) {
                walk = e.walk;
                return true;
            }
        return false;
    }
    void put(const CountKey& key, const Walk& walk) {
        std::lock_guard<std::mutex> g(lock_);
        entry(key).walk = walk;
    }
    // The index kept for the file, or none.
    std::shared_ptr<const KeptIndex> find_index(const CountKey& key) {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& e : entries_)
            if (e.key == key) return e.index;
        return nullptr;
    }
    // Keeps an index that reaches further than the one kept, never a shorter one.
    void put_index(const CountKey& key, std::shared_ptr<const KeptIndex> index) {
        if (!index) return;
        std::lock_guard<std::mutex> g(lock_);
        Entry& e = entry(key);
        if (!e.index || e.index->upto < index->upto) e.index = std::move(index);
    }

  private:
    // An index is at most 65536 offsets (512 KB), so the entries hold at most 8 MB.
    static constexpr size_t kEntries = 16;
    struct Entry {
        CountKey key;
        Walk walk;  // frames -1: no count
        std::shared_ptr<const KeptIndex> index;
    };
    // The key's entry, made (in place of the oldest) where there is none; with the lock held.
    Entry& entry(const CountKey& key) {
        for (auto& e : entries_)
            if (e.key == key) return e;
        if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
        entries_.push_back(Entry{key, Walk{}, nullptr});
        return entries_.back();
    }
    std::mutex lock_;
    std::vector<Entry> entries_;
};

CountCache& count_cache();

}  // namespace codecs::mpeg
