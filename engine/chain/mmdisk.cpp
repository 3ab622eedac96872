/*
 * Answers file-size and free-space questions through stat and statvfs, doing the arithmetic in 64
 * or 128 bits and clamping only at the end; GetFileSize and GetDiskFree are thin wrappers over
 * GetFileSize64 and GetDiskStats.
 */
#include "engine/chain/mmdisk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <limits>

namespace mm {

int64_t GetFileSize64(const std::string& name) {
    if (name.empty()) return -1;
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return 0;
    return static_cast<int64_t>(st.st_size);
}

int32_t GetFileSize(const std::string& name) {
    // The -1 of a missing file passes through std::min unchanged; only sizes above 2^31-1 are cut.
    return static_cast<int32_t>(std::min<int64_t>(GetFileSize64(name), std::numeric_limits<int32_t>::max()));
}

bool GetDiskStats(const std::string& path, int64_t& free_bytes, int64_t& total_bytes) {
    std::string dir;
    // The directory keeps its trailing slash: "/a/b.wav" gives "/a/", "/x" gives "/", and a bare
    // name gives ".".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        dir = ".";
    else
        dir = path.substr(0, slash + 1);
    struct statvfs vfs {};
    if (::statvfs(dir.c_str(), &vfs) != 0) {
        free_bytes = 0;
        total_bytes = 1;
        return false;
    }
    // The 128-bit products cannot overflow before the clamp to the int64 maximum; a zero fragment
    // size falls back to the block size.
    const auto unit = static_cast<unsigned __int128>(vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize);
    auto clamp = [](unsigned __int128 v) {
        return v > static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(v);
    };
    free_bytes = clamp(unit * vfs.f_bavail);
    total_bytes = clamp(unit * vfs.f_blocks);
    return true;
}

bool GetDiskFree(const std::string& path, int64_t bytes) {
    int64_t free_bytes = 0, total_bytes = 0;
    if (!GetDiskStats(path, free_bytes, total_bytes)) return false;
    return free_bytes >= bytes;
}

}  // namespace mm
