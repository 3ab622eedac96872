#include "engine/chain/mmdspthread.h"

#include <algorithm>
#include <mutex>
#include <vector>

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
    if (!IsMainThread()) {
        // The caller is that thread, so the entry cannot go away under us.
        if (TMMDSPThread* t = CurrentDSPThread()) return t->Synchronize(method, timeout_ms);
    }
    method();
    return true;
}

}  // namespace mm
