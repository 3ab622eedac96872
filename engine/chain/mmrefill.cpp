/*
 * Keeps a per-thread stack of refill scopes linked through outer_; RefillCancelled asks each
 * enclosing scope's test, and ReadInPieces checks it before every piece. Scopes must end in
 * reverse order of creation.
 */
#include "engine/chain/mmrefill.h"

#include <algorithm>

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

int32_t ReadInPieces(char* buffer, int32_t length, int32_t piece,
                     const std::function<int32_t(char*, int32_t)>& read) {
    int32_t got = 0;
    while (got < length && !RefillCancelled()) {
        // Example: length 10 with piece 4 reads 4, 4, then 2.
        const int32_t want = std::min(length - got, piece);
        const int32_t n = read(buffer + got, want);
        if (n <= 0) break;
        got += n;
        if (n < want) break;
    }
    return got;
}

}  // namespace mm
