// TMMDSPThread: a worker thread of a chain component, and GlobalSynchronize,
// through which chain components raise their events on the main thread when
// they run on such a worker.
//
// Every TMMDSPThread is entered in the process-wide ThreadList at construction
// (before its gate can open) and leaves it when destroyed.
//
// Thread contract: ThreadList is under a mutex; threads are made and destroyed
// on the user-interface thread, or a thread that frees itself removes its own
// entry. GlobalSynchronize may be called from any thread: from a chain thread
// the routine runs on the main thread while the worker waits (bounded); from
// the main thread or any other thread it runs directly.
#pragma once

#include <cstddef>
#include <functional>

#include "engine/chain/mmdsp.h"
#include "engine/chain/mmthread.h"

namespace mm {

class TMMDSPThread : public TMMThreadEx {
  public:
    explicit TMMDSPThread(TMMDSPComponent* Owner);
    ~TMMDSPThread() override;

    TMMDSPComponent* Owner() const { return owner_; }

  private:
    TMMDSPComponent* owner_;
};

// Runs method as described above. False when a synchronized call could not
// begin on the main thread in time: the delay then goes to the application's
// exception display, and the method still runs on the main thread when it
// next serves its call queue (so it must not refer to the caller's stack).
bool GlobalSynchronize(const std::function<void()>& method, uint32_t timeout_ms = SynchronizeTimeoutMs);

std::size_t ThreadListCount();
// The chain thread whose system thread is the calling one, or null.
TMMDSPThread* CurrentDSPThread();

}  // namespace mm
