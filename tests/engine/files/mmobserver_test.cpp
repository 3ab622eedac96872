/*
 * Tests the observer link: an observable keeps a list of observers and notifies them newest first.
 * Each observer belongs to at most one observable and moves when added to another. Destroying
 * either side detaches the other, and a lock on either side suppresses notices. The rig owns
 * observers that append their letter to one log, so the order of calls reads as a string.
 */
#include "engine/files/mmobserver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace mm;

namespace {

// Observers named by a letter that log their notices into one string.
struct Rig {
    std::string log;
    std::vector<std::unique_ptr<TMMObserver>> obs;
    // The rig keeps ownership in obs, so erasing from obs frees an observer; some tests use this
    // to free one while it is attached.
    TMMObserver* make(char name) {
        obs.push_back(std::make_unique<TMMObserver>());
        TMMObserver* o = obs.back().get();
        o->OnNotify = [this, name](TMMObserver*, TObject*) { log += name; };
        return o;
    }
};

}  // namespace

// byName maps each letter to one observer, so a repeated letter re-adds the same object. For
// "ABA", re-adding A moves it to the end, giving the list B, A, and the newest-first notice logs
// "AB".
TEST(MMObserver, NotifyOrderAndMembership) {
    struct Case {
        const char* name;
        std::string adds;  // letters added in order; a repeated letter re-adds
        std::string expected;
    };
    const Case cases[] = {
        {"newest first", "ABC", "CBA"},
        {"re-adding moves to the end", "ABA", "AB"},
        {"single", "A", "A"},
        {"none", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        TMMObservable able;
        std::vector<TMMObserver*> byName(26, nullptr);
        for (char ch : c.adds) {
            // Only uppercase letters appear in the cases, so ch - 'A' stays within 0..25.
            TMMObserver*& o = byName[static_cast<size_t>(ch - 'A')];
            if (!o) o = rig.make(ch);
            able.AddObserver(o);
        }
        able.NotifyObservers(nullptr);
        EXPECT_EQ(rig.log, c.expected);
        // Count equals the number of distinct observers, since a re-add moves an observer rather
        // than duplicating it.
        EXPECT_EQ(able.Count(), static_cast<int32_t>(c.expected.size()));
    }
}

// Adding nullptr is ignored. Adding a to second takes it off first, and RemoveObserver on an
// observable that does not hold a changes nothing. Only second's notice reaches a, so the log is
// "A".
TEST(MMObserver, MovesBetweenObservablesAndNilIsIgnored) {
    Rig rig;
    TMMObservable first, second;
    TMMObserver* a = rig.make('A');
    first.AddObserver(a);
    first.AddObserver(nullptr);
    second.AddObserver(a);
    EXPECT_EQ(first.Count(), 0);
    EXPECT_EQ(second.Count(), 1);
    EXPECT_EQ(a->Observable(), &second);
    first.RemoveObserver(a);  // belongs to the other one: nothing
    EXPECT_EQ(a->Observable(), &second);
    first.NotifyObservers(nullptr);
    second.NotifyObservers(nullptr);
    EXPECT_EQ(rig.log, "A");
}

// Freeing A while it is attached takes it off the list. Leaving the scope destroys the observable,
// which detaches B. B stays usable, and a direct Notify still runs its OnNotify.
TEST(MMObserver, EitherSideMayBeFreedFirst) {
    Rig rig;
    TMMObserver* a = rig.make('A');
    TMMObserver* b = rig.make('B');
    {
        TMMObservable able;
        able.AddObserver(a);
        able.AddObserver(b);
        rig.obs.erase(rig.obs.begin());  // frees A while attached
        EXPECT_EQ(able.Count(), 1);
        able.NotifyObservers(nullptr);
        EXPECT_EQ(rig.log, "B");
    }
    EXPECT_EQ(b->Observable(), nullptr);  // detached, alive
    b->Notify(nullptr);
    EXPECT_EQ(rig.log, "BB");
}

// A lock on the observable suppresses every notice while LockCount is above zero. A lock on one
// observer skips only that observer. With both unlocked, the newest-first notice appends "BA",
// giving "ABA".
TEST(MMObserver, LockCounts) {
    Rig rig;
    TMMObservable able;
    TMMObserver* a = rig.make('A');
    TMMObserver* b = rig.make('B');
    able.AddObserver(a);
    able.AddObserver(b);
    able.Lock();
    able.NotifyObservers(nullptr);
    EXPECT_EQ(rig.log, "");
    EXPECT_EQ(able.LockCount(), 1);
    able.Unlock();
    b->Lock();
    EXPECT_TRUE(b->GetLocked());
    able.NotifyObservers(nullptr);
    EXPECT_EQ(rig.log, "A");
    b->UnLock();
    able.NotifyObservers(nullptr);
    EXPECT_EQ(rig.log, "ABA");
}

// An observer without OnNotify is still attached; a notice to it has no effect.
TEST(MMObserver, WithoutEventIgnoresNotices) {
    TMMObservable able;
    TMMObserver quiet;
    able.AddObserver(&quiet);
    able.NotifyObservers(nullptr);  // must simply not crash
    EXPECT_EQ(quiet.Observable(), &able);
}

// A notice that removes (and frees) observers not yet notified must neither
// walk past the list nor call a removed observer; observers added during the
// walk wait for the next notice.
TEST(MMObserver, NoticeThatChangesTheList) {
    // A, B and C are added before D, so the newest-first walk notifies D first. Removing or
    // freeing B and C during D's notice leaves only A, giving "DA". D removing itself still lets
    // C, B and A be called. E, added during the walk, is not called in this notice.
    struct Case {
        const char* name;
        int action;  // what D's notice does
        std::string expected;
    };
    const Case cases[] = {
        {"removes two still to come", 0, "DA"},
        {"frees two still to come", 1, "DA"},
        {"removes itself", 2, "DCBA"},
        {"adds a new one", 3, "DCBA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        TMMObservable able;
        TMMObserver* a = rig.make('A');
        TMMObserver* b = rig.make('B');
        TMMObserver* cc = rig.make('C');
        // D and E live outside rig.obs, so erasing entries 1 and 2 frees exactly B and C.
        auto d = std::make_unique<TMMObserver>();
        auto e = std::make_unique<TMMObserver>();
        e->OnNotify = [&](TMMObserver*, TObject*) { rig.log += 'E'; };
        for (TMMObserver* o : {a, b, cc}) able.AddObserver(o);
        able.AddObserver(d.get());
        d->OnNotify = [&](TMMObserver* self, TObject*) {
            rig.log += 'D';
            switch (c.action) {
                case 0:
                    able.RemoveObserver(b);
                    able.RemoveObserver(cc);
                    break;
                case 1:
                    rig.obs.erase(rig.obs.begin() + 1, rig.obs.begin() + 3);
                    break;
                case 2:
                    able.RemoveObserver(self);
                    break;
                case 3:
                    able.AddObserver(e.get());
                    break;
            }
        };
        able.NotifyObservers(nullptr);
        EXPECT_EQ(rig.log, c.expected);
    }
}
