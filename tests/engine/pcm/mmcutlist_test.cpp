/*
 * Tests TMMCutList, a list of sample regions kept in start order. AddRegion inserts in order and
 * refuses a start that falls inside an existing region. Position lookups report how many regions
 * start at or before a sample and which region contains it. The tests also cover stepwise capacity
 * growth, range errors that raise EListError and leave the list and notices untouched, matching on
 * sample fields, OnChanging/OnChange pairs batched by BeginUpdate/EndUpdate, and Assign.
 */
#include "engine/pcm/mmcutlist.h"

#include <gtest/gtest.h>

#include <vector>

using namespace mm;

namespace {

// Argument order differs from the struct's field order (start, startByte, count, byteCount); the
// byte fields default to 0 because most tests compare only sample fields.
TMMCutRegion R(int32_t start, int32_t count, uint32_t startByte = 0, uint32_t byteCount = 0) {
    return TMMCutRegion{start, startByte, count, byteCount};
}

// Start samples in index order, so ordering can be compared as one vector.
std::vector<int32_t> starts(TMMCutList& l) {
    std::vector<int32_t> v;
    for (int32_t i = 0; i < l.Count(); ++i) v.push_back(l.Get(i)->StartSample);
    return v;
}

// A list with regions starting at 0 (50), 100 (50) and 300 (10).
void fill(TMMCutList& l) {
    // Added out of order so that the resulting 0, 100, 300 order comes from AddRegion itself.
    ASSERT_TRUE(l.AddRegion(R(100, 50)));
    ASSERT_TRUE(l.AddRegion(R(0, 50)));
    ASSERT_TRUE(l.AddRegion(R(300, 10)));
}

}  // namespace

TEST(MMCutList, AddRegionKeepsOrderAndRefusesStartsInsideARegion) {
    TMMCutList l;
    fill(l);
    EXPECT_EQ(starts(l), (std::vector<int32_t>{0, 100, 300}));
    // 120 lies inside 100..149, so it is refused and the count stays 3.
    EXPECT_FALSE(l.AddRegion(R(120, 10)));
    EXPECT_EQ(l.Count(), 3);
    EXPECT_TRUE(l.AddRegion(R(150, 10)));  // first free sample after 100..149
    EXPECT_EQ(starts(l), (std::vector<int32_t>{0, 100, 150, 300}));
    // A region that starts free but runs into the next one is accepted.
    EXPECT_TRUE(l.AddRegion(R(290, 50)));
    EXPECT_EQ(starts(l), (std::vector<int32_t>{0, 100, 150, 290, 300}));
}

TEST(MMCutList, ZeroLengthRegionAcceptsSameStartAfterIt) {
    TMMCutList l;
    // A zero-length region covers no sample, so a second region may start at 10 and is placed
    // after it.
    ASSERT_TRUE(l.AddRegion(R(10, 0)));
    ASSERT_TRUE(l.AddRegion(R(10, 5)));
    EXPECT_EQ(l.Get(0)->SampleCount, 0);
    EXPECT_EQ(l.Get(1)->SampleCount, 5);
}

TEST(MMCutList, LocateAndFind) {
    struct Case {
        int32_t pos;
        int32_t locate;
        int32_t find;
    };
    // Regions 0 (50), 100 (50), 300 (10).
    const Case cases[] = {
        {-5, 0, -1}, {0, 1, 0},   {49, 1, 0},  {50, 1, -1},  {99, 1, -1}, {100, 2, 1},
        {149, 2, 1}, {150, 2, -1}, {300, 3, 2}, {309, 3, 2}, {310, 3, -1}, {100000, 3, -1},
    };
    TMMCutList l;
    fill(l);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pos);
        // LocateRegion returns the number of regions starting at or before pos, e.g. 99 gives 1
        // and -5 gives 0. FindRegion returns the index of the containing region or -1; QueryRegion
        // is true exactly when no region holds pos. An empty list gives -1 from both lookups.
        EXPECT_EQ(l.LocateRegion(c.pos), c.locate);
        EXPECT_EQ(l.FindRegion(c.pos), c.find);
        EXPECT_EQ(l.QueryRegion(c.pos), c.find == -1);
    }
    TMMCutList empty;
    EXPECT_EQ(empty.LocateRegion(0), -1);
    EXPECT_EQ(empty.FindRegion(0), -1);
}

TEST(MMCutList, CapacityGrowsInSteps) {
    TMMCutList l;
    // Capacity starts at 4 and doubles up to 32, then grows by 16: the 33rd add gives 48.
    const std::vector<std::pair<int, int32_t>> expected = {{1, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 16},
                                                           {16, 16}, {17, 32}, {32, 32}, {33, 48}};
    int added = 0;
    for (auto [n, cap] : expected) {
        while (added < n) l.Add(R(added * 10, 1)), ++added;
        EXPECT_EQ(l.Capacity(), cap) << "after " << n;
    }
}

TEST(MMCutList, BadIndexesAndSizesRaiseAndChangeNothing) {
    TMMCutList l;
    fill(l);
    int notices = 0;
    l.OnChanging = [&](TObject*) { ++notices; };
    l.OnChange = [&](TObject*) { ++notices; };
    const TMMCutRegion r = R(1000, 1);
    EXPECT_THROW(l.Get(3), EListError);
    EXPECT_THROW(l.Get(-1), EListError);
    EXPECT_THROW(l.Delete(-1), EListError);
    EXPECT_THROW(l.Delete(3), EListError);
    EXPECT_THROW(l.Insert(4, r), EListError);
    EXPECT_THROW(l.Insert(-1, r), EListError);
    EXPECT_THROW(l.Put(3, &r), EListError);
    EXPECT_THROW(l.SetParams(3, 0, 0), EListError);
    EXPECT_THROW(l.SetCount(-1), EListError);
    EXPECT_THROW(l.SetCount(134217728), EListError);
    EXPECT_THROW(l.SetCapacity(2), EListError);
    EXPECT_THROW(l.SetCapacity(134217728), EListError);
    // None of the failing calls fired a notice or changed the regions.
    EXPECT_EQ(notices, 0);
    EXPECT_EQ(starts(l), (std::vector<int32_t>{0, 100, 300}));
    // Insert at index Count appends, whereas index 4 raised above.
    l.Insert(3, r);  // at the count: appends
    EXPECT_EQ(l.Last()->StartSample, 1000);
}

TEST(MMCutList, IndexOfRemoveAndParams) {
    TMMCutList l;
    fill(l);
    // IndexOf and Remove match on StartSample and SampleCount only: the probe with different byte
    // fields is found, while a count of 49 is not.
    const TMMCutRegion probe = R(100, 50, 999, 999);  // byte fields differ
    EXPECT_EQ(l.IndexOf(&probe), 1);
    const TMMCutRegion other = R(100, 49);
    EXPECT_EQ(l.IndexOf(&other), -1);
    EXPECT_EQ(l.Remove(&other), -1);
    EXPECT_EQ(l.Remove(&probe), 1);
    EXPECT_EQ(starts(l), (std::vector<int32_t>{0, 300}));

    l.Get(1)->StartByte = 77;
    // SetParams sets only the sample fields, so the StartByte of 77 written just before survives.
    l.SetParams(1, 400, 20);
    EXPECT_EQ(l.Get(1)->StartSample, 400);
    EXPECT_EQ(l.Get(1)->SampleCount, 20);
    EXPECT_EQ(l.Get(1)->StartByte, 77u);

    l.SetCount(4);  // new regions zero-filled
    EXPECT_EQ(l.Get(3)->StartSample, 0);
    EXPECT_EQ(l.Get(3)->ByteCount, 0u);
    // Passes a reference into the list's own storage to Add; the appended region still reads 50.
    l.Add(*l.Get(0));  // a region of the list itself
    EXPECT_EQ(l.Last()->SampleCount, 50);
}

TEST(MMCutList, NotificationsAndBatches) {
    TMMCutList l;
    std::vector<char> log;
    l.OnChanging = [&](TObject*) { log.push_back('<'); };
    l.OnChange = [&](TObject*) { log.push_back('>'); };
    l.Add(R(0, 1));
    EXPECT_EQ(log, (std::vector<char>{'<', '>'}));
    log.clear();
    // Three changes inside one BeginUpdate/EndUpdate give a single '<' '>' pair, while SetCount
    // and SetCapacity give none at all.
    l.BeginUpdate();
    l.Add(R(10, 1));
    l.Delete(0);
    l.SetParams(0, 5, 5);
    l.EndUpdate();
    EXPECT_EQ(log, (std::vector<char>{'<', '>'}));  // one pair for the batch
    log.clear();
    l.SetCount(3);  // no notice
    l.SetCapacity(10);
    EXPECT_TRUE(log.empty());
}

TEST(MMCutList, Assign) {
    TMMCutList a, b;
    fill(a);
    b.Add(R(7, 7));
    b.Assign(&a);
    EXPECT_EQ(starts(b), (std::vector<int32_t>{0, 100, 300}));
    // Assigning a list to itself keeps its 3 regions; nullptr empties it down to capacity 0; a
    // non-list source raises EConvertError.
    b.Assign(&b);
    EXPECT_EQ(b.Count(), 3);
    b.Assign(nullptr);
    EXPECT_EQ(b.Count(), 0);
    EXPECT_EQ(b.Capacity(), 0);
    TObject stranger;
    a.Assign(&b);
    EXPECT_THROW(b.Assign(&stranger), EConvertError);
}

// The destructor fires no notice even with both handlers set.
TEST(MMCutList, DestructionSendsNoNotice) {
    int notices = 0;
    {
        TMMCutList l;
        fill(l);
        l.OnChanging = [&](TObject*) { ++notices; };
        l.OnChange = [&](TObject*) { ++notices; };
    }
    EXPECT_EQ(notices, 0);
}
