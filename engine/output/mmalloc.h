// TMMAllocator: the pool of audio buffer blocks of a wave output. Blocks are
// matched by exact size and reused, so a playback with the same buffer size
// and count as the one before allocates nothing. Blocks are 16-byte aligned.
//
// Thread contract: any thread may call any operation; one re-entrant lock
// makes each operation atomic and is held while the heap is called. Discard
// frees blocks that may still be handed out: callers call it only when none
// of their blocks is in use.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace mm {

// The one allocation flag the engine passes: the block is zero-filled.
inline constexpr uint32_t kAllocZeroInit = 0x0040;

class TMMAllocator {
public:
    TMMAllocator();
    ~TMMAllocator();
    TMMAllocator(const TMMAllocator&) = delete;
    TMMAllocator& operator=(const TMMAllocator&) = delete;

    // The first free block of exactly Size bytes, else a new one; null when
    // the heap refuses.
    void* AllocBuffer(uint32_t Flags, uint32_t Size);
    // As AllocBuffer, but when no free block fits every free block is freed
    // before the new one is made.
    void* AllocBufferEx(uint32_t Flags, uint32_t Size);
    // Hands the block back (P := null). Unknown pointers are ignored. A block
    // handed back more often than it was handed out stays free (count 0).
    void FreeBuffer(void*& P);
    // Frees the block at once, whatever its use count (P := null).
    void DiscardBuffer(void*& P);
    void DiscardFreeBuffers();
    void Discard();

    // For tests and diagnostics.
    size_t Count() const;              // entries (blocks held)
    uint64_t Allocations() const;      // blocks taken from the heap so far
    int32_t UseCount(const void* P) const;  // -1 when P is not a block of the pool

private:
    struct Entry {
        void* block;
        uint32_t size;
        int32_t use_count;
    };
    void* NewBlock(uint32_t Flags, uint32_t Size);
    static void FreeBlock(void* block);

    mutable std::recursive_mutex mutex_;
    std::vector<Entry> entries_;  // in order of first allocation
    uint64_t allocations_ = 0;
};

}  // namespace mm
