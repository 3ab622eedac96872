// A store whose reads of one file fail, as a share's do when its server has
// gone (ENOTCONN) or its disk fails (EIO): from the nth read of that file on,
// counting every read(2) and pread(2) of it from any thread (the MPEG
// library's own among them), each read fails with the given error. The test
// programs that link this put their own read and pread in front of the C
// library's; while no failure is armed they pass every read straight through.
//
// Thread contract: arm and disarm on the test's thread; the reads that count
// and fail run on any thread.
#pragma once

#include <string>

namespace quelmo::fixtures {

class FailingReads {
  public:
    // The file must exist; it is known by its device and inode, so a rename
    // over it leaves the open file failing and the new one whole.
    FailingReads(const std::string& path, int from_read, int error);
    ~FailingReads();
    FailingReads(const FailingReads&) = delete;
    FailingReads& operator=(const FailingReads&) = delete;

    // Reads of the file since the failure was armed, failed ones included.
    int reads() const;
    // Moves the first failing read to the one after the next `n` reads.
    void failAfter(int n);
};

}  // namespace quelmo::fixtures
