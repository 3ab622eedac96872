// The sample of a region's bytes and the process-wide count cache (see
// count_cache.h).
#include "codecs/mpeg/count_cache.h"

#include <algorithm>
#include <cstring>

#include "codecs/mpeg/region_reader.h"

namespace codecs::mpeg {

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

CountCache& count_cache() {
    static CountCache cache;
    return cache;
}

}  // namespace codecs::mpeg
