// File size and free disk space queries (64-bit inside).
//
// Thread contract: re-entrant; each call asks the file system afresh.
#pragma once

#include <cstdint>
#include <string>

namespace mm {

// Size in bytes of the named file, clamped to 2^31-1; -1 when it is not found.
// Names are taken literally (no wildcard matching). A folder or other
// non-regular entry that exists has size 0.
int32_t GetFileSize(const std::string& name);
// The same without the clamp, for files past 2^31 bytes.
int64_t GetFileSize64(const std::string& name);

// Bytes free to the caller and total bytes of the file system that holds the
// directory part of path. On failure free = 0, total = 1, false.
bool GetDiskStats(const std::string& path, int64_t& free_bytes, int64_t& total_bytes);

// At least bytes are free where path lives; false when the query fails.
bool GetDiskFree(const std::string& path, int64_t bytes);

}  // namespace mm
