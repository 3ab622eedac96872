/*
 * Replaces a file's contents through a temporary file in the same folder that is renamed over the
 * target. open resolves the target, checks that it may be replaced, remembers its permission bits
 * and creates a uniquely named temporary with O_EXCL. write appends bytes; commit copies the mode,
 * flushes, closes, renames and flushes the folder. abandon, run by the destructor and by a failed
 * commit, closes and removes the temporary. write and commit fail with EBADF unless open succeeded
 * first.
 */
#include "platform/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace quelmo {

namespace {

// The file a write replaces: the target of a symbolic link, so that the link stays.
std::string write_target(const std::string& path) {
    char buf[PATH_MAX];
    // realpath resolves every link and relative part. A path that does not resolve, such as a
    // missing file, is used as given.
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

bool may_replace(const std::string& target, const struct stat& st) {
    // The write-bit test refuses a file that access alone would allow for a privileged user;
    // S_ISREG refuses folders and devices.
    return S_ISREG(st.st_mode) && (st.st_mode & 0222) != 0 && ::access(target.c_str(), W_OK) == 0;
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    // The trailing '/' is kept so the temporary name can be built as folder + "." + base; a bare
    // name gives "", meaning the current folder.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Makes the rename itself durable. Some file systems cannot flush a folder;
// the new contents are on disk already, so that is no failure.
void sync_folder(const std::string& folder) {
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Failure to open or flush the folder is ignored.
    if (dir) (void)::fsync(dir.get());
}

}  // namespace

FileReplacer::Opened FileReplacer::open(const std::string& path) {
    // Reopening drops any temporary left from an earlier open.
    abandon();
    error_ = 0;
    if (path.empty()) {
        error_ = ENOENT;
        return Opened::NotCreated;
    }
    target_ = write_target(path);
    struct stat st;
    existed_ = ::stat(target_.c_str(), &st) == 0;
    if (existed_) {
        if (!may_replace(target_, st)) {
            error_ = EACCES;
            return Opened::Refused;
        }
        mode_ = st.st_mode & 07777;
    }
    const std::string folder = folder_of(target_);
    const std::string base = target_.substr(folder.size());

    // The counter is shared by all instances and threads. Names look like "/d/.a.ini.1234.0.tmp".
    // Up to 16 tries skip names that already exist, for example from an earlier run that had the
    // same process id.
    static std::atomic<unsigned> serial{0};
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp_ =
            folder + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".tmp";
        // The mode 0666 is reduced by the umask; an existing file's mode is set later in commit.
        fd_.reset(::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd_) return Opened::Ok;
        // Any error other than an existing name, such as a read-only folder, will not change on a
        // retry.
        if (errno != EEXIST) break;
    }
    error_ = errno;
    temp_.clear();
    return existed_ ? Opened::Refused : Opened::NotCreated;
}

bool FileReplacer::write(const void* data, std::size_t size) {
    if (!fd_) {
        error_ = EBADF;
        return false;
    }
    const auto* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd_.get(), p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return false;
        }
        // A write that makes no progress is treated as an I/O error, so the loop cannot spin
        // forever.
        if (n == 0) {
            error_ = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool FileReplacer::commit() {
    if (!fd_) {
        error_ = EBADF;
        return false;
    }
    // Only a replaced file gets the old permission bits; a new file keeps those it was created
    // with.
    bool ok = !existed_ || ::fchmod(fd_.get(), mode_) == 0;
    // Flushing before the rename means the new name can never show a file whose data is not yet on
    // disk.
    if (ok) ok = ::fsync(fd_.get()) == 0;
    if (ok) {
        // The descriptor is released before closing, so fd_ never closes it a second time, even
        // when close fails.
        ok = ::close(fd_.release()) == 0;
    }
    // The temporary lies in the target's folder, so the rename stays on one file system and swaps
    // the file in one step.
    if (ok) ok = ::rename(temp_.c_str(), target_.c_str()) == 0;
    if (!ok) {
        error_ = errno;
        abandon();
        return false;
    }
    // Cleared so that the destructor's abandon does not unlink that name after the rename.
    temp_.clear();
    sync_folder(folder_of(target_));
    return true;
}

void FileReplacer::abandon() {
    fd_.reset();
    if (!temp_.empty()) {
        // errno is saved so the reason for the failure that led here survives the unlink.
        const int saved = errno;
        ::unlink(temp_.c_str());
        errno = saved;
        temp_.clear();
    }
}

bool replace_file(const std::string& path, std::string_view data) {
    FileReplacer out;
    // Each step runs only when the one before it succeeded; the destructor removes the temporary
    // on any failure.
    return out.open(path) == FileReplacer::Opened::Ok && out.write(data) && out.commit();
}

bool may_replace_file(const std::string& path) {
    const std::string target = write_target(path);
    struct stat st;
    // A missing file gives false.
    return ::stat(target.c_str(), &st) == 0 && may_replace(target, st);
}

}  // namespace quelmo
