#include "engine/chain/mmrefill.h"

namespace mm {

namespace {
thread_local const TMMRefillScope* t_current = nullptr;
}  // namespace

TMMRefillScope::TMMRefillScope(std::function<bool()> cancelled)
    : cancelled_(std::move(cancelled)), outer_(t_current) {
    t_current = this;
}

TMMRefillScope::~TMMRefillScope() {
    t_current = outer_;
}

bool RefillCancelled() {
    for (const TMMRefillScope* s = t_current; s; s = s->outer_)
        if (s->cancelled_ && s->cancelled_()) return true;
    return false;
}

}  // namespace mm
