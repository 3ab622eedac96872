// The hidden window and the thread message queue that the wave output's
// notices travel through.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/hidden_window.h"
#include "platform/thread_queue.h"

using namespace quelmo::platform;
using namespace std::chrono_literals;

TEST(HiddenWindow, DeliversOnOwnerThreadInOrderAndRemovesByNumber) {
    std::vector<std::pair<uint32_t, uintptr_t>> got;
    std::vector<std::thread::id> threads;
    HiddenWindow w([&](uint32_t msg, uintptr_t p1, uintptr_t) {
        got.emplace_back(msg, p1);
        threads.push_back(std::this_thread::get_id());
    });
    std::thread poster([&] {
        for (uintptr_t i = 0; i < 5; ++i) w.post(0x3BD, i, 0);
        w.post(0x8001, 99, 0);
    });
    poster.join();
    w.post(0x3BD, 5, 0);
    // Nothing is delivered until this pump runs on the test thread, so all seven posts (six from
    // the poster, one local) arrive together in posting order.
    QCoreApplication::sendPostedEvents(&w);
    ASSERT_EQ(got.size(), 7u);
    for (uintptr_t i = 0; i < 5; ++i) EXPECT_EQ(got[i], std::make_pair(0x3BDu, i));
    EXPECT_EQ(got[5].first, 0x8001u);
    // Every callback ran on the test thread, even for messages posted from the poster thread.
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());

    got.clear();
    w.post(0x3BD, 1, 0);
    w.post(0x8001, 2, 0);
    w.post(0x3BD, 3, 0);
    // Both pending 0x3BD posts are dropped, leaving only the 0x8001 one for the next pump.
    w.remove_posted(0x3BD);
    QCoreApplication::sendPostedEvents(&w);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, 0x8001u);
    EXPECT_NE(HiddenWindow::event_type(0x3BD), HiddenWindow::event_type(0x8001));
}

TEST(HiddenWindow, PendingMessagesDieWithTheWindow) {
    int calls = 0;
    {
        HiddenWindow w([&](uint32_t, uintptr_t, uintptr_t) { ++calls; });
        w.post(0x3BD, 0, 0);
    }
    // Pumping after the window is destroyed must not run the callback, so queued posts do not
    // outlive their window.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(calls, 0);
}

TEST(ThreadMessageQueue, ResetComesFirstAndDropsOneNumber) {
    ThreadMessageQueue q;
    q.post({0x3BD, 1, 0});
    q.post({0x400, 2, 0});
    q.post({0x3BD, 3, 0});
    // The reset is signalled after three messages are queued, yet the next take reports Reset
    // before any of them.
    q.signal_reset();
    ThreadMessage m;
    EXPECT_EQ(q.take(&m, 0ms), ThreadMessageQueue::Wake::Reset);
    // Acknowledging with 0x3BD drops the two queued messages of that number and returns 2, after
    // which wait_reset_done succeeds at once and only 0x400 remains.
    EXPECT_EQ(q.acknowledge_reset(0x3BD), 2u);
    EXPECT_TRUE(q.wait_reset_done(0ms));
    ASSERT_EQ(q.take(&m, 0ms), ThreadMessageQueue::Wake::Message);
    EXPECT_EQ(m.msg, 0x400u);
    EXPECT_EQ(q.take(&m, 1ms), ThreadMessageQueue::Wake::Timeout);
}

TEST(ThreadMessageQueue, TerminateOnlyWhenDrained) {
    ThreadMessageQueue q;
    q.post({1, 0, 0});
    // Take still returns the queued message first, and reports Terminate only once the queue is
    // empty.
    q.signal_terminate();
    ThreadMessage m;
    EXPECT_EQ(q.take(&m, 0ms), ThreadMessageQueue::Wake::Message);
    EXPECT_EQ(q.take(&m, 0ms), ThreadMessageQueue::Wake::Terminate);
    // After close, post returns false; clear makes the queue accept posts again.
    q.close();
    EXPECT_FALSE(q.post({1, 0, 0}));
    q.clear();
    EXPECT_TRUE(q.post({1, 0, 0}));
}

TEST(ThreadMessageQueue, WorkerHandshake) {
    ThreadMessageQueue q;
    std::atomic<int> handled{0};
    std::thread worker([&] {
        ThreadMessage m;
        for (;;) {
            auto w = q.take(&m, 1000ms);
            if (w == ThreadMessageQueue::Wake::Terminate) return;
            if (w == ThreadMessageQueue::Wake::Reset) q.acknowledge_reset(7);
            if (w == ThreadMessageQueue::Wake::Message) ++handled;
        }
    });
    for (int i = 0; i < 100; ++i) q.post({7, 0, 0});
    q.signal_reset();
    // The main thread waits up to two seconds for the worker to acknowledge; afterwards no
    // number-7 message is left queued.
    EXPECT_TRUE(q.wait_reset_done(2000ms));
    EXPECT_EQ(q.count(7), 0u);
    q.post({8, 0, 0});
    q.signal_terminate();
    worker.join();
    // Only one handled message is required, since the reset may drop any number-7 posts not yet
    // taken, while the number-8 post is taken before Terminate.
    EXPECT_GE(handled.load(), 1);
}
