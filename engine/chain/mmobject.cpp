/*
 * Implements update batching for TMMObject and the ownership tree for TMMComponent. Components
 * keep a list of owned children and a two-way list of free-notification partners; removal paths
 * send opRemove through Notification, which also drops the partner links and forwards the notice
 * to the children. Destruction runs Destroying, then BeforeDestruction, then Teardown, with flags
 * keeping each step to one run.
 */
#include "engine/chain/mmobject.h"

#include <algorithm>

namespace mm {

// ---- TMMObject ------------------------------------------------------------

void TMMObject::BeginUpdate() {
    // SetUpdateState runs before the increment, and in EndUpdate after the decrement, so Changing
    // and Changed both see a count of 0: Begin, Begin, End, End fires OnChanging once and OnChange
    // once.
    if (update_count_ == 0) SetUpdateState(true);
    ++update_count_;
}

void TMMObject::EndUpdate() {
    --update_count_;
    if (update_count_ == 0) SetUpdateState(false);
}

void TMMObject::SetUpdateState(bool Updating) {
    if (Updating)
        Changing();
    else
        Changed();
}

// Called inside a batch (count above 0), both Changing and Changed stay silent.
void TMMObject::Changing() {
    if (update_count_ == 0 && OnChanging) OnChanging(this);
}

void TMMObject::Changed() {
    if (update_count_ == 0 && OnChange) OnChange(this);
}

// ---- TMMComponent ---------------------------------------------------------

namespace {
void erase_one(std::vector<TMMComponent*>& v, TMMComponent* c) {
    auto it = std::find(v.begin(), v.end(), c);
    if (it != v.end()) v.erase(it);
}
}  // namespace

TMMComponent::TMMComponent(TMMComponent* AOwner) {
    if (AOwner) AOwner->InsertComponent(this);
}

TMMComponent::~TMMComponent() {
    // Reached by a plain delete: do what Free() would have done at this level.
    if (!torn_down_) {
        Destroying();
        Teardown();
    }
}

void TMMComponent::Free(TMMComponent* c) {
    // freeing_ turns away a second Free of the same component, such as one from a notice sent
    // while it is torn down; BeforeDestruction runs before delete so overrides still dispatch.
    if (!c || c->freeing_ || c->torn_down_) return;
    c->freeing_ = true;
    c->Destroying();
    c->BeforeDestruction();
    c->Teardown();
    delete c;
}

void TMMComponent::Destroying() {
    if (state_ & csDestroying) return;
    state_ |= csDestroying;
    for (TMMComponent* c : components_) c->Destroying();
}

void TMMComponent::ClearFreeNotifications() {
    std::vector<TMMComponent*> notifies;
    // Swapping first leaves the list empty while partners are told, so a notice handler finds
    // nothing left to unlink here.
    notifies.swap(free_notifies_);
    for (TMMComponent* n : notifies) {
        erase_one(n->free_notifies_, this);
        n->Notification(this, TOperation::opRemove);
    }
}

void TMMComponent::Teardown() {
    if (torn_down_) return;
    torn_down_ = true;
    ClearFreeNotifications();
    while (!components_.empty()) {
        TMMComponent* c = components_.back();
        components_.pop_back();
        // owner_ is cleared before the child is freed, so the child's own Teardown does not call
        // RemoveComponent back on this list.
        c->owner_ = nullptr;
        Notification(c, TOperation::opRemove);
        Free(c);
    }
    if (owner_) owner_->RemoveComponent(this);
}

void TMMComponent::InsertComponent(TMMComponent* c) {
    if (!c || c == this) return;
    if (c->owner_ == this) return;
    // Moving a component removes it from its old owner first, so it stays in one owner's list.
    if (c->owner_) c->owner_->RemoveComponent(c);
    components_.push_back(c);
    c->owner_ = this;
    Notification(c, TOperation::opInsert);
}

void TMMComponent::RemoveComponent(TMMComponent* c) {
    if (!c || c->owner_ != this) return;
    erase_one(components_, c);
    c->owner_ = nullptr;
    Notification(c, TOperation::opRemove);
}

void TMMComponent::FreeNotification(TMMComponent* c) {
    if (!c || c == this) return;
    if (std::find(free_notifies_.begin(), free_notifies_.end(), c) == free_notifies_.end())
        free_notifies_.push_back(c);
    if (std::find(c->free_notifies_.begin(), c->free_notifies_.end(), this) == c->free_notifies_.end())
        c->free_notifies_.push_back(this);
}

void TMMComponent::RemoveFreeNotification(TMMComponent* c) {
    if (!c) return;
    erase_one(free_notifies_, c);
    erase_one(c->free_notifies_, this);
}

void TMMComponent::Notification(TMMComponent* AComponent, TOperation Operation) {
    if (Operation == TOperation::opRemove && AComponent) {
        erase_one(free_notifies_, AComponent);
        erase_one(AComponent->free_notifies_, this);
    }
    std::vector<TMMComponent*> children = components_;
    for (TMMComponent* c : children) {
        // A child freed by an earlier handler is no longer in the list.
        if (std::find(components_.begin(), components_.end(), c) != components_.end())
            c->Notification(AComponent, Operation);
    }
}

void TMMComponent::BeginLoading() {
    state_ |= csLoading;
    for (TMMComponent* c : components_) c->BeginLoading();
}

void TMMComponent::EndLoading() {
    std::vector<TMMComponent*> children = components_;
    for (TMMComponent* c : children) c->EndLoading();
    // Loaded runs only for a component still marked; an override that does not call the base
    // Loaded leaves csLoading set.
    if (state_ & csLoading) Loaded();
}

void TMMComponent::Loaded() {
    state_ &= ~static_cast<uint32_t>(csLoading);
}

void TMMComponent::SetDesigning(bool Value, bool SetChildren) {
    if (Value)
        state_ |= csDesigning;
    else
        state_ &= ~static_cast<uint32_t>(csDesigning);
    if (SetChildren)
        for (TMMComponent* c : components_) c->SetDesigning(Value, true);
}

void TMMComponent::DesigningChanged(bool Value) {
    // Only a change of value reaches ChangeDesigning, which then applies it to the whole owned
    // tree.
    if (Value != IsDesigning()) ChangeDesigning(Value);
}

void TMMComponent::ChangeDesigning(bool Value) {
    SetDesigning(Value, true);
}

}  // namespace mm
