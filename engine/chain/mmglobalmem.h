// Global-heap blocks of the engine: zero-filled blocks that know their size.
// A refused allocation throws std::bad_alloc; there is no null result.
//
// Thread contract: re-entrant; a block is owned by one party at a time.
#pragma once

#include <cstddef>

namespace mm {

// A zero-filled block of bytes (a block of 0 bytes is a valid, non-null block).
void* GlobalAllocMem(size_t bytes);
// Frees the block (when not null) and nulls the pointer.
void GlobalFreeMem(void*& p);
// Frees the block and allocates a fresh zero-filled one: contents are not kept.
void GlobalReAllocMem(void*& p, size_t bytes);
// The size asked for the block that starts at p; 0 for null.
size_t GlobalMemSize(const void* p);

template <class T>
void GlobalFreeMem(T*& p) {
    void* v = const_cast<void*>(static_cast<const void*>(p));
    GlobalFreeMem(v);
    p = nullptr;
}

template <class T>
void GlobalReAllocMem(T*& p, size_t bytes) {
    void* v = const_cast<void*>(static_cast<const void*>(p));
    GlobalReAllocMem(v, bytes);
    p = static_cast<T*>(v);
}

}  // namespace mm
