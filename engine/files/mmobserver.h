// A small observer mechanism: a TMMObservable keeps a list of TMMObserver
// objects and notifies them, newest first, when its owner reports a change.
// The wave data object owns an observable; the wave file component owns an
// observer attached to its wave.
//
// Thread contract: no locks. Notices run on the thread that calls
// NotifyObservers; the lock counts are plain counters, not synchronisation.
// An observable and its observers are used from one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace mm {

class TObject;
class TMMObserver;
class TMMObservable;

// Sender is the observer; Data is what the observable's owner passed along.
using TMMObsNotifyEvent = std::function<void(TMMObserver* Sender, TObject* Data)>;

class TMMObserver {
public:
    TMMObserver() = default;
    TMMObserver(const TMMObserver&) = delete;
    TMMObserver& operator=(const TMMObserver&) = delete;
    virtual ~TMMObserver();

    virtual void Notify(TObject* Data);
    void DoNotify(TObject* Data);

    void Lock() { ++FLockCount; }
    void UnLock() { --FLockCount; }
    bool GetLocked() const { return FLockCount != 0; }

    TMMObservable* Observable() const { return FObservable; }

    // Set directly by the observer's creator.
    TMMObsNotifyEvent OnNotify;

private:
    friend class TMMObservable;
    TMMObservable* FObservable = nullptr;
    int32_t FLockCount = 0;
};

class TMMObservable {
public:
    TMMObservable() = default;
    TMMObservable(const TMMObservable&) = delete;
    TMMObservable& operator=(const TMMObservable&) = delete;
    ~TMMObservable();

    void AddObserver(TMMObserver* Observer);
    void RemoveObserver(TMMObserver* Observer);
    void NotifyObservers(TObject* Data);

    void Lock() { ++FLockCount; }
    void Unlock() { --FLockCount; }
    int32_t LockCount() const { return FLockCount; }

    int32_t Count() const { return static_cast<int32_t>(FObservers.size()); }
    TMMObserver* Observer(int32_t Index) const { return FObservers.at(static_cast<size_t>(Index)); }

private:
    std::vector<TMMObserver*> FObservers;
    int32_t FLockCount = 0;
};

}  // namespace mm
