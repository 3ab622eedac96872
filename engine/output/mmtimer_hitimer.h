// TMMHiTimer: a non-visual component that fires OnTimer every Interval ms.
//
// Delivery (CallBackMode):
//  - cmWindow (default): a source thread keeps absolute deadlines and posts a
//    timer event to a hidden QObject on the thread that owns the component (the
//    main thread); at most 10 such events wait at a time, further ticks are
//    dropped. Events of an earlier incarnation of the timer are ignored.
//  - cmThread: a TMMTimerThread of the timer's Priority waits Interval ms
//    between calls; with Synchronize OnTimer runs on the main thread while the
//    thread waits, else on the thread itself.
//  - cmCallback (in the driver's callback) is refused on this system: the
//    writer shows the old platform's message box and keeps the mode.
// Every change of CallBackMode, Enabled, Interval or OnTimer ends the running
// timer and starts it anew when Interval <> 0, Enabled and OnTimer is set.
// An exception from OnTimer goes to the application's exception display
// (ShowEngineException), with the timer as sender where it is raised on the
// main thread.
//
// Thread contract: the properties are set on the owning (main) thread. The
// thread of cmThread shares a control block with the timer (under its mutex:
// the link back to the timer, wake and ready flags); detaching clears the link,
// so a thread that outlives its timer never touches it. OnTimer may destroy
// the timer. An OnTimer running on the timer's own thread (cmThread without
// Synchronize) keeps a change or destruction of the timer waiting until it
// returns; that wait serves the main thread's call queue.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/chain/mmexcept.h"
#include "engine/chain/mmobject.h"
#include "engine/chain/mmthread.h"
#include "engine/chain/mmtypes.h"

namespace mm {

class EMMHiTimerError : public Exception {
  public:
    using Exception::Exception;
};

struct TTimeCaps {
    uint32_t wPeriodMin;
    uint32_t wPeriodMax;
};

class TMMHiTimer : public TMMNonVisualComponent {
  public:
    explicit TMMHiTimer(TMMComponent* AOwner = nullptr);
    ~TMMHiTimer() override;

    TMMCBMode GetCallBackMode() const { return mode_; }
    void SetCallBackMode(TMMCBMode Value);
    bool GetEnabled() const { return enabled_; }
    void SetEnabled(bool Value);
    uint32_t GetInterval() const { return interval_; }
    void SetInterval(uint32_t Value);
    const TNotifyEvent& GetOnTimer() const { return on_timer_; }
    void SetOnTimer(TNotifyEvent Value);
    TThreadPriority GetPriority() const { return priority_; }
    void SetPriority(TThreadPriority Value);
    bool Synchronize = true;
    bool WaitForTerminate = false;

    static TTimeCaps GetTimerCaps();
    void ChangeDesigning(bool Value) override;

    // Timer events posted and not yet handled (cmWindow).
    int PendingCount() const;
    // Whether a timer (source or thread) runs now.
    bool Running() const;

    struct Window;
    struct Control;

  protected:
    void BeforeDestruction() override;
    virtual void Timer();
    void DoTimer();
    void UpdateTimer();

  private:
    void StopTimer();
    void StartTimer();
    void HandleWindowTick(uint64_t id);

    TMMCBMode mode_ = TMMCBMode::cmWindow;
    bool enabled_ = true;
    uint32_t interval_ = 1000;
    TNotifyEvent on_timer_;
    TThreadPriority priority_ = TThreadPriority::tpNormal;

    uint64_t timer_id_ = 0;  // 0: none
    Window* window_ = nullptr;
    std::shared_ptr<Control> source_;  // cmWindow source thread
    std::shared_ptr<Control> thread_;  // cmThread thread
    bool stopped_for_good_ = false;

    friend struct Window;
    friend class TMMTimerThread;
};

}  // namespace mm
