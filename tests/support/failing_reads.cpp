/*
 * Makes reads of one chosen file fail on demand. FailingReads fills a single process-wide Plan
 * with the file's device and inode, the first failing read and the error, then arms it. The read,
 * pread and pread64 defined here ask fails() on every call and otherwise forward to the next
 * definition that dlsym finds.
 */
#include "tests/support/failing_reads.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <stdexcept>

namespace quelmo::fixtures {
namespace {

struct Plan {
    std::atomic<bool> armed{false};
    dev_t dev = 0;
    ino_t ino = 0;
    std::atomic<int> from{INT_MAX};
    int error = EIO;
    std::atomic<int> count{0};
};

Plan& plan() {
    static Plan p;
    return p;
}

// True when this read of `fd` is to fail (errno is then set).
bool fails(int fd) {
    Plan& p = plan();
    // While disarmed, reads pass without an fstat.
    if (!p.armed.load(std::memory_order_acquire)) return false;
    // fstat may change errno, and restoring it keeps a passing read's errno as it was.
    const int saved = errno;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && st.st_dev == p.dev && st.st_ino == p.ino;
    errno = saved;
    if (!ours) return false;
    // Counting is 1-based: with from_read 3, reads 1 and 2 pass and every read from 3 on fails.
    const int n = p.count.fetch_add(1) + 1;
    if (n < p.from.load()) return false;
    errno = p.error;
    return true;
}

template <typename Fn>
Fn next(const char* name) {
    void* f = ::dlsym(RTLD_NEXT, name);
    if (!f) std::abort();
    return reinterpret_cast<Fn>(f);
}

}  // namespace

FailingReads::FailingReads(const std::string& path, int from_read, int error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("no file to fail: " + path);
    Plan& p = plan();
    p.dev = st.st_dev;
    p.ino = st.st_ino;
    p.from = from_read;
    p.error = error;
    p.count = 0;
    p.armed.store(true, std::memory_order_release);
}

FailingReads::~FailingReads() {
    plan().armed.store(false, std::memory_order_release);
}

int FailingReads::reads() const {
    return plan().count.load();
}

void FailingReads::failAfter(int n) {
    // With 5 reads counted, failAfter(2) sets from to 8: reads 6 and 7 pass and read 8 fails.
    plan().from = plan().count.load() + n + 1;
}

}  // namespace quelmo::fixtures

using quelmo::fixtures::fails;
using quelmo::fixtures::next;

extern "C" {

ssize_t read(int fd, void* buf, size_t n) {
    using Fn = ssize_t (*)(int, void*, size_t);
    // The real routine is looked up once, on the first call.
    static const Fn real = next<Fn>("read");
    if (fails(fd)) return -1;
    return real(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
    using Fn = ssize_t (*)(int, void*, size_t, off_t);
    static const Fn real = next<Fn>("pread");
    if (fails(fd)) return -1;
    return real(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t at) {
    using Fn = ssize_t (*)(int, void*, size_t, off64_t);
    static const Fn real = next<Fn>("pread64");
    if (fails(fd)) return -1;
    return real(fd, buf, n, at);
}

}  // extern "C"
