// A scratch file for fuzz targets whose routines read files: one file for the
// whole run, in memory when /dev/shm exists. It is unlinked at once and reached
// through /proc/self/fd, so nothing is left behind however the run ends.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz_file {

inline int temp_fd() {
    static const int fd = [] {
        for (const char* folder : {"/dev/shm", "/tmp"}) {
            std::string templ = std::string(folder) + "/quelmo-fuzz-XXXXXX";
            const int made = ::mkstemp(templ.data());
            if (made < 0) continue;
            ::unlink(templ.c_str());
            return made;
        }
        std::abort();
    }();
    return fd;
}

inline const std::string& temp_path() {
    static const std::string path = "/proc/self/fd/" + std::to_string(temp_fd());
    return path;
}

// Makes the scratch file hold exactly these bytes.
inline void put(const uint8_t* data, size_t size) {
    if (::ftruncate(temp_fd(), 0) != 0) std::abort();
    if (size && ::pwrite(temp_fd(), data, size, 0) != static_cast<ssize_t>(size)) std::abort();
}

}  // namespace fuzz_file
