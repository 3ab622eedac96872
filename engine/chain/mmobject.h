// Base objects of the engine: TObject (the common root, so events can name
// their sender), TMMObject (update batches with OnChanging/OnChange),
// TMMComponent (owner and owned components, removal notices, state flags,
// two-phase teardown) and TMMNonVisualComponent.
//
// Teardown: C++ base destructors do not reach overrides, so a component is
// destroyed with Free() (or a ComponentPtr). Free() marks the component and its
// owned components as destroying, runs the virtual BeforeDestruction() chain
// (where descendants unlink and close, with full dispatch), frees the owned
// components, tells its owner and every component registered through
// FreeNotification, and deletes it. A plain delete stays safe but skips the
// overrides of BeforeDestruction().
//
// Thread contract: a TMMObject is changed from one thread at a time (its owner
// arranges it; the update count takes no lock). Components are created, linked,
// notified and freed on the thread that owns them (the user-interface thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mm {

class TObject {
  public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

// The object's class is T or derives from it.
template <class T>
bool InheritsFromEx(const TObject* object) {
    return dynamic_cast<const T*>(object) != nullptr;
}

class TMMObject : public TObject {
  public:
    TMMObject() = default;
    TMMObject(const TMMObject&) = delete;
    TMMObject& operator=(const TMMObject&) = delete;

    void BeginUpdate();
    void EndUpdate();
    int32_t UpdateCount() const { return update_count_; }

    TNotifyEvent OnChanging;
    TNotifyEvent OnChange;

  protected:
    virtual void SetUpdateState(bool Updating);
    virtual void Changing();
    virtual void Changed();

  private:
    int32_t update_count_ = 0;
};

enum class TOperation { opInsert, opRemove };

// Component state flags (the class library's set, as far as the engine reads it).
enum TComponentStateFlag : uint32_t {
    csLoading = 1u << 0,
    csReading = 1u << 1,
    csDestroying = 1u << 2,
    csDesigning = 1u << 3,
};

class TMMComponent : public TObject {
  public:
    explicit TMMComponent(TMMComponent* AOwner = nullptr);
    ~TMMComponent() override;
    TMMComponent(const TMMComponent&) = delete;
    TMMComponent& operator=(const TMMComponent&) = delete;

    // Two-phase destruction; see the header comment. Safe on nullptr.
    static void Free(TMMComponent* c);
    void Free() { Free(this); }

    TMMComponent* Owner() const { return owner_; }
    int ComponentCount() const { return static_cast<int>(components_.size()); }
    TMMComponent* Components(int index) const { return components_.at(static_cast<size_t>(index)); }
    void InsertComponent(TMMComponent* c);
    void RemoveComponent(TMMComponent* c);

    // Ask for a removal notice when c is destroyed (and tell c about this one).
    void FreeNotification(TMMComponent* c);
    void RemoveFreeNotification(TMMComponent* c);

    uint32_t ComponentState() const { return state_; }
    bool IsLoading() const { return (state_ & csLoading) != 0; }
    bool IsReading() const { return (state_ & csReading) != 0; }
    bool IsDestroying() const { return (state_ & csDestroying) != 0; }
    bool IsDesigning() const { return (state_ & csDesigning) != 0; }

    // Wiring in code replaces form streaming: BeginLoading() marks the
    // component (and its owned components) as loading; EndLoading() clears the
    // marks and calls Loaded() on each, children first.
    void BeginLoading();
    void EndLoading();

    virtual void DesigningChanged(bool Value);
    virtual void ChangeDesigning(bool Value);

    std::string Name;

  protected:
    virtual void Loaded();
    // The removal notice: the default forwards it to every owned component,
    // as the class library does, so siblings on one owner learn of each other.
    virtual void Notification(TMMComponent* AComponent, TOperation Operation);
    // Phase one of teardown, run once with full dispatch. Overrides do their
    // own work and then call the base.
    virtual void BeforeDestruction() {}
    void SetDesigning(bool Value, bool SetChildren = true);

  private:
    void Destroying();
    void Teardown();
    void ClearFreeNotifications();

    TMMComponent* owner_ = nullptr;
    std::vector<TMMComponent*> components_;
    std::vector<TMMComponent*> free_notifies_;
    uint32_t state_ = 0;
    bool torn_down_ = false;
    bool freeing_ = false;
};

class TMMNonVisualComponent : public TMMComponent {
  public:
    using TMMComponent::TMMComponent;
};

struct ComponentDeleter {
    void operator()(TMMComponent* c) const { TMMComponent::Free(c); }
};
template <class T>
using ComponentPtr = std::unique_ptr<T, ComponentDeleter>;

template <class T, class... Args>
ComponentPtr<T> MakeComponent(Args&&... args) {
    return ComponentPtr<T>(new T(std::forward<Args>(args)...));
}

}  // namespace mm
