/*
 * Keeps a pool of 16-byte-aligned blocks under a mutex; each entry records a block, the size asked
 * for and a use count. The allocation calls reuse an unused entry of exactly the same size before
 * making a new block. FreeBuffer only lowers the count, so the block stays for reuse, and the
 * Discard calls return blocks to the C heap. The destructor discards every block, so handed-out
 * pointers must not outlive the allocator.
 */
#include "engine/output/mmalloc.h"

#include <cstdlib>
#include <cstring>

namespace mm {

TMMAllocator::TMMAllocator() = default;

TMMAllocator::~TMMAllocator() { Discard(); }

void* TMMAllocator::NewBlock(uint32_t Flags, uint32_t Size) {
    // aligned_alloc wants a multiple of the alignment; zero bytes still gets a block.
    const size_t bytes = (size_t{Size} + 15) / 16 * 16 + (Size == 0 ? 16 : 0);
    void* block = std::aligned_alloc(16, bytes);
    if (!block) return nullptr;
    if (Flags & kAllocZeroInit) std::memset(block, 0, bytes);
    ++allocations_;
    // The entry stores the requested size rather than the rounded one, so reuse matches exact
    // requests.
    entries_.push_back(Entry{block, Size, 1});
    return block;
}

void TMMAllocator::FreeBlock(void* block) { std::free(block); }

void* TMMAllocator::AllocBuffer(uint32_t Flags, uint32_t Size) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
        if (e.use_count == 0 && e.size == Size) {
            ++e.use_count;
            return e.block;
        }
    }
    return NewBlock(Flags, Size);
}

void* TMMAllocator::AllocBufferEx(uint32_t Flags, uint32_t Size) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
        if (e.use_count == 0 && e.size == Size) {
            ++e.use_count;
            return e.block;
        }
    }
    DiscardFreeBuffers();
    return NewBlock(Flags, Size);
}

void TMMAllocator::FreeBuffer(void*& P) {
    if (!P) return;
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
        if (e.block == P) {
            // An unknown pointer is left as it is; a known one is nulled, and its count never
            // drops below zero.
            if (e.use_count > 0) --e.use_count;
            P = nullptr;
            return;
        }
    }
}

void TMMAllocator::DiscardBuffer(void*& P) {
    if (!P) return;
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->block == P) {
            FreeBlock(it->block);
            entries_.erase(it);
            P = nullptr;
            return;
        }
    }
}

void TMMAllocator::DiscardFreeBuffers() {
    std::lock_guard lock(mutex_);
    // Walking backwards keeps the indices not yet visited valid while entries are erased.
    for (size_t i = entries_.size(); i-- > 0;) {
        if (entries_[i].use_count == 0) {
            FreeBlock(entries_[i].block);
            entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void TMMAllocator::Discard() {
    std::lock_guard lock(mutex_);
    for (size_t i = entries_.size(); i-- > 0;) FreeBlock(entries_[i].block);
    entries_.clear();
}

size_t TMMAllocator::Count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

uint64_t TMMAllocator::Allocations() const {
    std::lock_guard lock(mutex_);
    return allocations_;
}

int32_t TMMAllocator::UseCount(const void* P) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
        if (e.block == P) return e.use_count;
    // -1 marks a pointer the pool does not hold, as opposed to a held block with count 0.
    return -1;
}

}  // namespace mm
