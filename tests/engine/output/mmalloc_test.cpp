// The buffer pool: reuse by exact size, first block first, Ex discards free
// blocks, and a block handed back twice stays reusable.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "engine/output/mmalloc.h"

using mm::kAllocZeroInit;
using mm::TMMAllocator;

TEST(TMMAllocator, ReusesTheSameBlockForTheSameSize) {
    TMMAllocator pool;
    // A zero-initialised block is 16-byte aligned and cleared on its first allocation.
    void* a = pool.AllocBuffer(kAllocZeroInit, 4160);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    const auto* bytes = static_cast<const unsigned char*>(a);
    for (int i = 0; i < 4160; ++i) ASSERT_EQ(bytes[i], 0) << i;
    std::memset(a, 0xAB, 4160);
    void* keep = a;
    // FreeBuffer takes the pointer by reference, returns the block to the pool and nulls the
    // caller's variable.
    pool.FreeBuffer(a);
    EXPECT_EQ(a, nullptr);
    void* b = pool.AllocBuffer(kAllocZeroInit, 4160);
    EXPECT_EQ(b, keep);
    EXPECT_EQ(static_cast<unsigned char*>(b)[100], 0xAB);  // a reused block is not cleared
    EXPECT_EQ(pool.Allocations(), 1u);
}

// Blocks are freed newest-first, yet a 4096-byte request returns the one allocated first; Count
// counts every block held, used or free.
TEST(TMMAllocator, ExactSizeAndFirstAllocatedWins) {
    TMMAllocator pool;
    void* big = pool.AllocBuffer(0, 4160);
    void* first = pool.AllocBuffer(0, 4096);
    void* second = pool.AllocBuffer(0, 4096);
    void* f = first;
    pool.FreeBuffer(big);
    pool.FreeBuffer(second);
    pool.FreeBuffer(first);
    EXPECT_EQ(pool.AllocBuffer(0, 4096), f);
    EXPECT_EQ(pool.Count(), 3u);
    void* other = pool.AllocBuffer(0, 2048);  // the free 4160 and 4096 blocks do not fit
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(pool.Count(), 4u);
    EXPECT_EQ(pool.Allocations(), 4u);
}

// A second free of the same block through another variable is ignored but still nulls that
// variable; UseCount reading 1 after reuse shows the count did not drop below zero.
TEST(TMMAllocator, DoubleFreeNeitherGoesNegativeNorLosesTheBlock) {
    TMMAllocator pool;
    void* a = pool.AllocBuffer(0, 512);
    void* alias = a;
    pool.FreeBuffer(a);
    pool.FreeBuffer(a);  // null now: nothing
    pool.FreeBuffer(alias);  // the same block again through another variable
    EXPECT_EQ(alias, nullptr);
    void* keep = nullptr;
    EXPECT_EQ(pool.UseCount(keep = pool.AllocBuffer(0, 512)), 1);
    EXPECT_EQ(pool.Allocations(), 1u);
    pool.FreeBuffer(keep);
    pool.DiscardFreeBuffers();
    EXPECT_EQ(pool.Count(), 0u);
}

// Pointers the pool did not hand out are left unchanged and not taken in.
TEST(TMMAllocator, UnknownAndNullPointersAreIgnored) {
    TMMAllocator pool;
    int local = 0;
    void* p = &local;
    pool.FreeBuffer(p);
    EXPECT_EQ(p, &local);
    pool.DiscardBuffer(p);
    EXPECT_EQ(p, &local);
    void* n = nullptr;
    pool.FreeBuffer(n);
    pool.DiscardBuffer(n);
    EXPECT_EQ(pool.Count(), 0u);
}

TEST(TMMAllocator, ExDiscardsFreeBlocksOfAnySizeAndKeepsUsedOnes) {
    TMMAllocator pool;
    void* used = pool.AllocBuffer(0, 100);
    void* f1 = pool.AllocBuffer(0, 200);
    void* f2 = pool.AllocBuffer(0, 300);
    pool.FreeBuffer(f1);
    pool.FreeBuffer(f2);
    // No free block has exactly 400 bytes, so both free blocks (200 and 300) are discarded before
    // a new one is allocated, leaving used and x.
    void* x = pool.AllocBufferEx(0, 400);
    EXPECT_NE(x, nullptr);
    EXPECT_EQ(pool.Count(), 2u);
    EXPECT_EQ(pool.UseCount(used), 1);
    EXPECT_EQ(pool.UseCount(x), 1);
    // A fitting free block is taken without discarding anything.
    pool.FreeBuffer(x);
    void* keep_used = used;
    pool.FreeBuffer(used);
    void* again = pool.AllocBufferEx(0, 100);
    EXPECT_EQ(again, keep_used);
    EXPECT_EQ(pool.Count(), 2u);
}

TEST(TMMAllocator, DiscardFreesEverything) {
    TMMAllocator pool;
    // Discard on an empty pool does nothing; later it releases the block still in use as well, so
    // a is left dangling and only silenced.
    pool.Discard();
    EXPECT_EQ(pool.Count(), 0u);
    void* a = pool.AllocBuffer(0, 64);
    void* b = pool.AllocBuffer(0, 64);
    pool.FreeBuffer(b);
    pool.Discard();
    EXPECT_EQ(pool.Count(), 0u);
    void* c = pool.AllocBuffer(0, 64);
    EXPECT_EQ(pool.Allocations(), 3u);
    pool.DiscardBuffer(c);  // in use, freed at once
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(pool.Count(), 0u);
    (void)a;
}

// Each thread requests 256, 320 and 384 bytes in turn and frees each block at once, so the pool
// needs at most one block per size per thread, six in all.
TEST(TMMAllocator, ThreadsShareThePool) {
    TMMAllocator pool;
    auto work = [&] {
        for (int i = 0; i < 2000; ++i) {
            void* p = pool.AllocBuffer(kAllocZeroInit, 256 + (i % 3) * 64);
            ASSERT_NE(p, nullptr);
            pool.FreeBuffer(p);
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_LE(pool.Count(), 6u);
}
