// Temporary stand-in for the engine's base object until the shared one is
// merged; it carries just what the cut and fade lists use.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace mm {

class EListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EAssignError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TMMObject {
public:
    using TNotifyEvent = std::function<void(TMMObject* Sender)>;
    virtual ~TMMObject() = default;
    void BeginUpdate() {
        if (FUpdateCount == 0) SetUpdateState(true);
        ++FUpdateCount;
    }
    void EndUpdate() {
        --FUpdateCount;
        if (FUpdateCount == 0) SetUpdateState(false);
    }
    virtual void SetUpdateState(bool Updating) {
        if (Updating)
            Changing();
        else
            Changed();
    }
    virtual void Changing() {
        if (FUpdateCount == 0 && OnChanging) OnChanging(this);
    }
    virtual void Changed() {
        if (FUpdateCount == 0 && OnChange) OnChange(this);
    }
    virtual void Assign(TMMObject* Source) {
        throw EAssignError(Source ? "Cannot assign this object" : "Cannot assign a nil object");
    }
    TNotifyEvent OnChanging;
    TNotifyEvent OnChange;

protected:
    int32_t FUpdateCount = 0;
};

}  // namespace mm
