// The mark of a device's refill on the thread that runs it. A load that may
// wait (a slow source, a handler that blocks on something) looks at
// RefillCancelled() while it waits: once the device has been asked to stop,
// close, reset or go away, the refill is of no use any more, and the load
// gives up with what it has (0 bytes ends the buffer). This is how a stop or a
// close never waits long for a refill in progress.
//
// Thread contract: a device puts a TMMRefillScope around each refill, on the
// thread that runs it (its callback thread, or the owner's thread for the
// first buffers). RefillCancelled() reads the mark of the calling thread only;
// the device's test is called on that thread and must be quick and lock-free.
#pragma once

#include <cstdint>
#include <functional>

namespace mm {

class TMMRefillScope {
  public:
    explicit TMMRefillScope(std::function<bool()> cancelled);
    ~TMMRefillScope();
    TMMRefillScope(const TMMRefillScope&) = delete;
    TMMRefillScope& operator=(const TMMRefillScope&) = delete;

  private:
    std::function<bool()> cancelled_;
    const TMMRefillScope* outer_;
    friend bool RefillCancelled();
};

// True when the calling thread runs a refill whose device no longer wants it.
// False outside any refill.
bool RefillCancelled();

// Fills `length` bytes of `buffer` by calls of read(to, want) of at most
// `piece` bytes each, giving up between calls once the refill is cancelled,
// so a device that no longer wants it is not kept waiting for the rest of a
// long buffer from a slow source. Ends at a short or failed read (the end of
// the stream, or an abort). The bytes read.
int32_t ReadInPieces(char* buffer, int32_t length, int32_t piece,
                     const std::function<int32_t(char*, int32_t)>& read);

}  // namespace mm
