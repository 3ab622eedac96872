// Clocks and waits of the engine.
//
// Thread contract: TimeGetExactTime and TimeDecode are safe from any thread.
// Delay with ProcessMessages serves the calling thread's Qt event loop and is
// meant for the thread that owns the application's windows (the main thread);
// on a thread without an event dispatcher, or without an application object,
// it sleeps.
#pragma once

#include <cstdint>

namespace mm {

// Microseconds of a monotonic clock since an arbitrary start.
uint64_t TimeGetExactTime();

// Wait ms milliseconds. With ProcessMessages, events posted to the calling
// thread are served while it waits; it returns after at least ms, or earlier
// when the application is closing down or its event loops are told to quit.
void Delay(uint32_t ms, bool ProcessMessages);

// Splits milliseconds into hours, minutes, seconds and milliseconds; all four
// are 0 for ms <= 0.
void TimeDecode(int32_t ms, uint16_t& Hour, uint16_t& Min, uint16_t& Sec, uint16_t& MSec);

}  // namespace mm
