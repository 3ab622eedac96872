#include "engine/chain/mmdspthread.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/chain/mmexcept.h"
#include "engine/chain/mmhooks.h"

namespace mm {

namespace {
std::mutex g_thread_mutex;
std::vector<TMMDSPThread*>& thread_list() {
    static std::vector<TMMDSPThread*> list;
    return list;
}
}  // namespace

TMMDSPThread::TMMDSPThread(TMMDSPComponent* Owner) : owner_(Owner) {
    std::lock_guard lock(g_thread_mutex);
    thread_list().push_back(this);
}

TMMDSPThread::~TMMDSPThread() {
    std::lock_guard lock(g_thread_mutex);
    auto& l = thread_list();
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
}

std::size_t ThreadListCount() {
    std::lock_guard lock(g_thread_mutex);
    return thread_list().size();
}

TMMDSPThread* CurrentDSPThread() {
    const auto me = std::this_thread::get_id();
    std::lock_guard lock(g_thread_mutex);
    for (TMMDSPThread* t : thread_list())
        if (t->ThreadID() == me) return t;
    return nullptr;
}

bool GlobalSynchronize(const std::function<void()>& method, uint32_t timeout_ms) {
    // The caller is the thread found, so its entry cannot go away under us.
    if (IsMainThread() || !CurrentDSPThread()) {
        method();
        return true;
    }
    // An event that the main thread cannot take in time is not lost: it is
    // delivered when the main thread gets to it, and the delay is reported.
    if (RunOnMainThread(method, timeout_ms, TMainCallTimeout::Deliver)) return true;
    ShowEngineException(nullptr, std::make_exception_ptr(Exception(
                                     "Synchronize: the main thread did not answer within " +
                                     std::to_string(timeout_ms) + " ms; the event follows when it does")));
    return false;
}

}  // namespace mm
