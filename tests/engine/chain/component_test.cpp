// Base objects: update batches, ownership, removal notices and the two-phase
// teardown that lets overrides run while a component is destroyed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/chain/mmobject.h"

using namespace mm;

namespace {

// Two BeginUpdate calls nest the batch. Changed inside it fires OnChanging at once, but OnChange
// is held until the outer EndUpdate brings the count back to zero. That is why the inner EndUpdate
// leaves only "changing" in the log.
TEST(TMMObject, NestedBatchFiresEachEventOnce) {
    // Counted only makes Changed callable from the test; it adds no state or behaviour of its own.
    struct Counted : TMMObject {
        using TMMObject::Changed;
    } o;
    std::vector<std::string> log;
    o.OnChanging = [&](TObject* s) {
        EXPECT_EQ(s, &o);
        log.push_back("changing");
    };
    o.OnChange = [&](TObject* s) {
        EXPECT_EQ(s, &o);
        log.push_back("change");
    };
    o.BeginUpdate();
    o.BeginUpdate();
    o.Changed();
    o.EndUpdate();
    EXPECT_EQ(log, std::vector<std::string>{"changing"});
    o.EndUpdate();
    EXPECT_EQ(log, (std::vector<std::string>{"changing", "change"}));
    o.Changed();  // outside a batch: fires at once
    EXPECT_EQ(log.size(), 3u);
    // Unbalanced EndUpdate: the count goes negative and nothing fires until 0.
    o.EndUpdate();
    // After the extra EndUpdate the count is -1, so this Changed adds nothing to the log and the
    // count is left as it was.
    o.Changed();
    EXPECT_EQ(log.size(), 3u);
    EXPECT_EQ(o.UpdateCount(), -1);
}

// Records what reaches it, and the state it was in while its teardown ran.
struct Probe : TMMComponent {
    // Name is assigned after the base constructor has already registered the probe with its owner,
    // so the owner holds the probe before it has a name.
    Probe(TMMComponent* owner, std::string name, std::vector<std::string>& log)
        : TMMComponent(owner), log_(log) {
        Name = std::move(name);
    }
    // Only opRemove notices are logged. The base Notification is still called so that its own
    // handling of the notice runs.
    void Notification(TMMComponent* c, TOperation op) override {
        if (op == TOperation::opRemove) log_.push_back(Name + " sees " + c->Name + " go");
        TMMComponent::Notification(c, op);
    }
    // The log entry is written before the base teardown runs, so the suffix records whether
    // IsDestroying was already true while the override ran. Every path through Free or reset in
    // these tests expects " (destroying)".
    void BeforeDestruction() override {
        log_.push_back(Name + " teardown" + (IsDestroying() ? " (destroying)" : ""));
        TMMComponent::BeforeDestruction();
    }
    // The base Loaded runs first, so the suffix shows whether the loading mark survives it.
    // LoadingMarksAndLoadedOrder expects no suffix.
    void Loaded() override {
        TMMComponent::Loaded();
        log_.push_back(Name + " loaded" + (IsLoading() ? " (still loading)" : ""));
    }
    // This refers to a vector owned by the test, so the vector must outlive every Probe that
    // writes to it, including probes freed by their owner.
    std::vector<std::string>& log_;
};

// form owns both a and b. Freeing a alone runs a's teardown first, then sends the removal notice
// to the owner and then to the remaining sibling, in that order.
TEST(TMMComponent, OwnerFreesChildrenAndSiblingsHearOfIt) {
    std::vector<std::string> log;
    auto* form = new Probe(nullptr, "form", log);
    auto* a = new Probe(form, "a", log);
    new Probe(form, "b", log);
    ASSERT_EQ(form->ComponentCount(), 2);
    EXPECT_EQ(a->Owner(), form);

    // Free runs the teardown overrides, unlike the plain delete in PlainDeleteIsSafe. It also
    // takes a out of form's list, so the count drops from 2 to 1.
    a->Free();
    EXPECT_EQ(form->ComponentCount(), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"a teardown (destroying)", "form sees a go", "b sees a go"}));

    log.clear();
    // Freeing the owner also frees b, the child it still holds.
    form->Free();
    // The owner hears of a child leaving before the child is freed.
    EXPECT_EQ(log, (std::vector<std::string>{"form teardown (destroying)", "form sees b go",
                                             "b teardown (destroying)"}));
}

// x and y have no owner, so only the FreeNotification link lets y's destruction reach x.
TEST(TMMComponent, FreeNotificationReachesComponentsOfOtherOwners) {
    std::vector<std::string> log;
    ComponentPtr<Probe> x(new Probe(nullptr, "x", log));
    ComponentPtr<Probe> y(new Probe(nullptr, "y", log));
    x->FreeNotification(y.get());
    // reset destroys y through ComponentPtr, and the log shows the same teardown order as Free:
    // y's override runs, then x receives the notice.
    y.reset();
    EXPECT_EQ(log, (std::vector<std::string>{"y teardown (destroying)", "x sees y go"}));
    log.clear();
    x.reset();  // y is gone: no notice to a freed component
    EXPECT_EQ(log, (std::vector<std::string>{"x teardown (destroying)"}));
}

TEST(TMMComponent, PlainDeleteIsSafe) {
    std::vector<std::string> log;
    auto* form = new Probe(nullptr, "form", log);
    auto* child = new Probe(form, "child", log);
    delete child;  // skips the overrides of its own teardown, still unhooks from its owner
    // The child removed itself from form's list even without its overrides, so the later Free of
    // form finds no child to free a second time.
    EXPECT_EQ(form->ComponentCount(), 0);
    form->Free();
}

// BeginLoading on the owner also marks the owned component, and EndLoading clears the mark on
// both.
TEST(TMMComponent, LoadingMarksAndLoadedOrder) {
    std::vector<std::string> log;
    ComponentPtr<Probe> form(new Probe(nullptr, "form", log));
    auto* a = new Probe(form.get(), "a", log);
    form->BeginLoading();
    EXPECT_TRUE(a->IsLoading());
    form->EndLoading();
    EXPECT_FALSE(a->IsLoading());
    // "a loaded" comes before "form loaded", and neither entry carries " (still loading)". So
    // children get Loaded before their owner, and only after the mark is cleared.
    EXPECT_EQ(log, (std::vector<std::string>{"a loaded", "form loaded"}));
}

// DesigningChanged on the owner reaches its owned components in both directions, setting the flag
// and clearing it again.
TEST(TMMComponent, DesigningChangesReachChildren) {
    std::vector<std::string> log;
    ComponentPtr<Probe> form(new Probe(nullptr, "form", log));
    auto* a = new Probe(form.get(), "a", log);
    form->DesigningChanged(true);
    EXPECT_TRUE(form->IsDesigning());
    EXPECT_TRUE(a->IsDesigning());
    form->DesigningChanged(false);
    EXPECT_FALSE(a->IsDesigning());
}

TEST(TMMComponent, ReparentingMovesTheChild) {
    std::vector<std::string> log;
    ComponentPtr<Probe> f1(new Probe(nullptr, "f1", log));
    ComponentPtr<Probe> f2(new Probe(nullptr, "f2", log));
    auto* c = new Probe(f1.get(), "c", log);
    // InsertComponent into a second owner takes c out of f1's list as well, so no separate remove
    // is needed: the counts become 0 and 1.
    f2->InsertComponent(c);
    EXPECT_EQ(c->Owner(), f2.get());
    EXPECT_EQ(f1->ComponentCount(), 0);
    EXPECT_EQ(f2->ComponentCount(), 1);
    // For a Probe, InheritsFromEx is expected to accept TMMComponent and refuse TMMObject.
    EXPECT_TRUE(InheritsFromEx<TMMComponent>(c));
    EXPECT_FALSE(InheritsFromEx<TMMObject>(c));
}

}  // namespace
