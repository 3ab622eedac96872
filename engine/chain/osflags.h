// Operating-system flags: which family and version of the old platform the
// engine believes it runs on, derived by a pure function from a version record,
// plus the one capability the wave output decides by.
//
// On Linux every version flag is false, and DriverCallback is true: the wave
// output then takes the road on which the driver's completion callback only
// counts a buffer back and posts it to the wave output's own callback thread,
// and its waits sleep rather than serve the event loop.
//
// Thread contract: OsFlagsOf() is pure; os_flags() is computed once (thread-safe
// static) and read-only afterwards.
#pragma once

#include <cstdint>

namespace mm {

enum class OsPlatform : uint8_t { Win32s, Win9x, WinNT, Linux };

struct OsVersionRecord {
    OsPlatform platform = OsPlatform::Linux;
    uint32_t major = 0;
    uint32_t minor = 0;
};

// The flags keep their old names without the framing underscores (names that
// begin with an underscore and a capital are reserved in C++).
struct OsFlags {
    bool Win95 = false;
    bool Win98 = false;
    bool WinME = false;
    bool Win9x = false;
    bool WinNT3 = false;
    bool WinNT4 = false;
    bool Win2K = false;
    bool WinXP = false;
    bool Win2K3 = false;
    bool WinNT = false;
    bool WinNT_NEW = false;
    bool WinNT_WDM = false;
    // The driver's completion callback may hand buffers to a callback thread
    // (the old test was Win9x or WinNT_NEW; true on Linux).
    bool DriverCallback = false;
};

OsFlags OsFlagsOf(const OsVersionRecord& v);

// This system's record (Linux, kernel major and minor) and its flags.
OsVersionRecord SystemVersionRecord();
const OsFlags& os_flags();

}  // namespace mm
