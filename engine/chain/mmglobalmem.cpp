#include "engine/chain/mmglobalmem.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace mm {

namespace {
// The size sits in a prefix of 16 bytes, so the block itself stays aligned for
// any record the engine keeps in it.
constexpr size_t kPrefix = 16;
static_assert(kPrefix >= sizeof(size_t) && kPrefix % alignof(std::max_align_t) == 0);
}  // namespace

void* GlobalAllocMem(size_t bytes) {
    if (bytes > static_cast<size_t>(-1) - kPrefix) throw std::bad_alloc();
    auto* raw = static_cast<unsigned char*>(std::calloc(1, bytes + kPrefix));
    if (!raw) throw std::bad_alloc();
    std::memcpy(raw, &bytes, sizeof bytes);
    return raw + kPrefix;
}

void GlobalFreeMem(void*& p) {
    if (!p) return;
    std::free(static_cast<unsigned char*>(p) - kPrefix);
    p = nullptr;
}

void GlobalReAllocMem(void*& p, size_t bytes) {
    GlobalFreeMem(p);
    p = GlobalAllocMem(bytes);
}

size_t GlobalMemSize(const void* p) {
    if (!p) return 0;
    size_t bytes = 0;
    std::memcpy(&bytes, static_cast<const unsigned char*>(p) - kPrefix, sizeof bytes);
    return bytes;
}

}  // namespace mm
