// The store's reads that a click or a press waits for: answered in order,
// inside the call when the store answers at once, as not read once the bound
// has passed, and never with more readers held than the limit.
#include "app/store_reads.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace quelmo {
namespace {

// A store whose reads wait while it is shut (at most a few seconds).
struct Store {
    std::mutex m;
    std::condition_variable cv;
    bool shut = false;
    std::atomic<int> entered{0};
    void read() {
        std::unique_lock lock(m);
        ++entered;
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return !shut; });
    }
    void open() {
        std::lock_guard lock(m);
        shut = false;
        cv.notify_all();
    }
};

bool pumpUntil(const std::function<bool()>& done, int ms = 3000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
    }
    return true;
}

TEST(StoreReads, AStoreThatAnswersAtOnceIsAnsweredInsideTheCall) {
    StoreReads reads;
    std::vector<std::string> seen;
    reads.when_free(StoreReads::Kind::Press, [&] {
        reads.read([] {}, [&](bool answered) { seen.push_back(answered ? "read" : "not read"); });
    });
    EXPECT_EQ(seen, std::vector<std::string>{"read"});
    EXPECT_FALSE(reads.waiting());
}

// Steps that come while a read is waited for run after it, in their order;
// a step not yet begun gives its place to a newer one of its kind. The
// window answers meanwhile.
TEST(StoreReads, StepsWaitForTheReadBeforeThemInTheOrderTheyCame) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the store answers" : "the bound passes");
        StoreReads reads;
        reads.setQuickWaitMs(5);
        reads.setBoundMs(answers ? 3000 : 100);
        Store store;
        store.shut = true;
        std::vector<std::string> seen;
        QElapsedTimer t;
        t.start();
        reads.when_free(StoreReads::Kind::Choice, [&] {
            reads.read([&] { store.read(); },
                       [&](bool answered) { seen.push_back(answered ? "A" : "A none"); });
        });
        reads.when_free(StoreReads::Kind::Choice, [&] { seen.push_back("B1"); });
        reads.when_free(StoreReads::Kind::Choice, [&] { seen.push_back("B2"); });
        reads.when_free(StoreReads::Kind::Press, [&] { seen.push_back("P"); });
        reads.when_free(StoreReads::Kind::Choice, [&] { seen.push_back("C"); });
        EXPECT_LT(t.elapsed(), 100);
        EXPECT_TRUE(seen.empty());
        bool ticked = false;
        QTimer::singleShot(0, [&] { ticked = true; });
        ASSERT_TRUE(pumpUntil([&] { return ticked; }));
        if (answers) store.open();
        ASSERT_TRUE(pumpUntil([&] { return !seen.empty(); }));
        EXPECT_EQ(seen, (std::vector<std::string>{answers ? "A" : "A none", "B2", "P", "C"}));
        store.open();
        ASSERT_TRUE(pumpUntil([&] { return reads.readersRunning() == 0; }));
    }
}

// Reads held for ever pile up only to the limit: past it a read is answered
// at once as not read, without a reader. Once the store answers, every held
// reader ends.
TEST(StoreReads, HeldReadersAreBoundedAndEndWhenTheStoreAnswers) {
    StoreReads reads;
    reads.setQuickWaitMs(1);
    reads.setBoundMs(10);
    Store store;
    store.shut = true;
    int not_read = 0;
    for (int i = 0; i < StoreReads::kMaxHeld + 2; ++i) {
        bool done = false;
        reads.read([&] { store.read(); },
                   [&](bool answered) {
                       done = true;
                       if (!answered) ++not_read;
                   });
        ASSERT_TRUE(pumpUntil([&] { return done; }));
        EXPECT_LE(reads.readersRunning(), StoreReads::kMaxHeld);
    }
    EXPECT_EQ(not_read, StoreReads::kMaxHeld + 2);
    ASSERT_TRUE(pumpUntil([&] { return store.entered.load() == StoreReads::kMaxHeld; }));
    EXPECT_EQ(reads.readersRunning(), StoreReads::kMaxHeld);
    store.open();
    ASSERT_TRUE(pumpUntil([&] { return reads.readersRunning() == 0; }));
    // Beside it, a store that answers: read, inside the call.
    reads.setQuickWaitMs(1000);
    bool read = false;
    reads.read([] {}, [&](bool answered) { read = answered; });
    EXPECT_TRUE(read);
}

}  // namespace
}  // namespace quelmo
