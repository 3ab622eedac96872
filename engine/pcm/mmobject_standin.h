// Temporary stand-in for the engine's base object until the shared one is
// merged; it carries just what the cut and fade lists use, in its shape.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

namespace mm {

class TObject {
public:
    virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;

class TMMObject : public TObject {
public:
    TMMObject() = default;
    TMMObject(const TMMObject&) = delete;
    TMMObject& operator=(const TMMObject&) = delete;
    void BeginUpdate() {
        if (update_count_ == 0) SetUpdateState(true);
        ++update_count_;
    }
    void EndUpdate() {
        --update_count_;
        if (update_count_ == 0) SetUpdateState(false);
    }
    int32_t UpdateCount() const { return update_count_; }
    TNotifyEvent OnChanging;
    TNotifyEvent OnChange;

protected:
    virtual void SetUpdateState(bool Updating) {
        if (Updating)
            Changing();
        else
            Changed();
    }
    virtual void Changing() {
        if (update_count_ == 0 && OnChanging) OnChanging(this);
    }
    virtual void Changed() {
        if (update_count_ == 0 && OnChange) OnChange(this);
    }

private:
    int32_t update_count_ = 0;
};

class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace mm
