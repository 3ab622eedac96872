// Frame counts of files walked lately, shared by every instance of the
// process, and the key that tells a file as it was walked.
//
// Thread contract: count_cache() may be used from any thread; its mutex
// guards the entries, which find() and put() copy under it. region_sample()
// reads a region its caller owns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "codecs/mpeg/mmmpeg32.h"

namespace codecs::mpeg {

struct Region;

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
uint64_t region_sample(const Region& r);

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

CountCache& count_cache();

}  // namespace codecs::mpeg
