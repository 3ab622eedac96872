#include "engine/files/mmobserver.h"

#include <algorithm>

namespace mm {

TMMObserver::~TMMObserver() {
    if (FObservable) FObservable->RemoveObserver(this);
}

void TMMObserver::Notify(TObject* Data) {
    if (FLockCount == 0) DoNotify(Data);
}

void TMMObserver::DoNotify(TObject* Data) {
    if (OnNotify) OnNotify(this, Data);
}

TMMObservable::~TMMObservable() {
    while (!FObservers.empty()) RemoveObserver(FObservers.back());
}

void TMMObservable::AddObserver(TMMObserver* Observer) {
    if (!Observer) return;
    if (Observer->FObservable) Observer->FObservable->RemoveObserver(Observer);
    FObservers.push_back(Observer);
    Observer->FObservable = this;
}

void TMMObservable::RemoveObserver(TMMObserver* Observer) {
    if (!Observer || Observer->FObservable != this) return;
    auto it = std::find(FObservers.begin(), FObservers.end(), Observer);
    if (it != FObservers.end()) FObservers.erase(it);
    Observer->FObservable = nullptr;
}

void TMMObservable::NotifyObservers(TObject* Data) {
    if (FLockCount != 0) return;
    // Walk from the newest to the oldest over the observers listed when the
    // walk began. A notice may remove observers (itself, ones already
    // notified, ones still to come, even free them), so each one is looked up
    // in the list as it is now before it is called: a removed observer is
    // never touched, none is called twice, and observers added during the
    // walk wait for the next notice.
    const std::vector<TMMObserver*> walk = FObservers;
    for (size_t i = walk.size(); i > 0; --i) {
        TMMObserver* o = walk[i - 1];
        if (std::find(FObservers.begin(), FObservers.end(), o) == FObservers.end()) continue;
        o->Notify(Data);
    }
}

}  // namespace mm
