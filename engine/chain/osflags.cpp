/*
 * Derives the platform flags from a version record and builds this system's record from the kernel
 * release, once per process.
 */
#include "engine/chain/osflags.h"

#include <sys/utsname.h>

#include <cstdio>

namespace mm {

OsFlags OsFlagsOf(const OsVersionRecord& v) {
    OsFlags f;
    const bool w9x = v.platform == OsPlatform::Win9x;
    const bool nt = v.platform == OsPlatform::WinNT;
    f.Win95 = w9x && v.major == 4 && v.minor == 0;
    f.Win98 = w9x && v.major == 4 && v.minor == 10;
    // Any minor of 90 or more counts here.
    f.WinME = w9x && v.major == 4 && v.minor > 89;
    f.Win9x = f.Win95 || f.Win98 || f.WinME;
    f.WinNT3 = nt && v.major == 3;
    f.WinNT4 = nt && v.major == 4;
    f.Win2K = nt && v.major == 5 && v.minor == 0;
    f.WinXP = nt && v.major == 5 && v.minor == 1;
    f.Win2K3 = nt && v.major == 5 && v.minor > 1;
    f.WinNT = f.WinNT3 || f.WinNT4 || f.Win2K || f.Win2K3 || f.WinXP;
    f.WinNT_NEW = f.WinNT4 || f.Win2K || f.Win2K3 || f.WinXP;
    f.WinNT_WDM = f.Win2K || f.Win2K3 || f.WinXP;
    // The only flag a Linux record sets.
    f.DriverCallback = f.Win9x || f.WinNT_NEW || v.platform == OsPlatform::Linux;
    return f;
}

OsVersionRecord SystemVersionRecord() {
    OsVersionRecord v;
    v.platform = OsPlatform::Linux;
    utsname u{};
    if (uname(&u) == 0) {
        unsigned major = 0, minor = 0;
        // Major and minor come from the release's leading numbers, "6.1.0" giving 6 and 1; a
        // missing minor stays 0, and a failed uname or parse leaves 0.0.
        if (std::sscanf(u.release, "%u.%u", &major, &minor) >= 1) {
            v.major = major;
            v.minor = minor;
        }
    }
    return v;
}

const OsFlags& os_flags() {
    static const OsFlags flags = OsFlagsOf(SystemVersionRecord());
    return flags;
}

}  // namespace mm
