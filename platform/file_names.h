// File names and file opening as the host's files need them on Linux.
//
// The host system and the old platform match file names without regard to
// letter case ("Quelmo.ini" and "quelmo.ini", "1234.DAF" and "1234.daf" are one
// file); a Linux folder can hold both. The resolver takes the exact name when it
// exists, else the first entry (in byte order) that matches without regard to
// ASCII case. Opening goes through open_regular_file or open_header_file, which
// never block (a FIFO named like a cart) and refuse folders and devices.
//
// Thread contract: every function is safe on any thread; the only shared state
// is the executable-folder override, which tests set before they read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelmo {

// ASCII-only case-insensitive comparison of names (bytes >= 0x80 compare by value).
bool names_equal_nocase(std::string_view a, std::string_view b);

// Name order without regard to ASCII case, as the host lists its files; names
// that differ only in case follow each other in byte order, so the order is total.
bool names_less_nocase(std::string_view a, std::string_view b);

// `folder` with a "/" at its end (an empty folder stays empty).
std::string with_trailing_slash(std::string_view folder);

// The path of `name` in `folder`: the exact name when an entry of that name
// exists, else the first entry whose name matches without regard to case,
// else the exact name (so a file written there is created under that name).
std::string resolve_name(std::string_view folder, std::string_view name);

// Like resolve_name, but nothing when no entry matches.
std::optional<std::string> find_name(std::string_view folder, std::string_view name);

// The same lookup for a full path: the folder part is taken as it is, the last
// component is resolved in it.
std::string resolve_path(std::string_view path);

// The entries of one folder, listed once, for many look-ups (a cart folder scan,
// the cut files of a cart). A folder that cannot be listed has no entries.
class FolderNames {
  public:
    explicit FolderNames(std::string_view folder);

    const std::string& folder() const { return folder_; }             // with a trailing "/"
    const std::vector<std::string>& names() const { return names_; }  // byte order
    // The entry for `name` (exact first, then without regard to case), as a full path.
    std::optional<std::string> find(std::string_view name) const;

  private:
    std::string folder_;
    std::vector<std::string> names_;
};

// The folder of the running executable with a trailing "/" (from
// /proc/self/exe), or the folder a test put in its place.
std::string executable_folder();

// Puts another folder in place of the executable's folder while it lives.
class ScopedExecutableFolder {
  public:
    explicit ScopedExecutableFolder(std::string folder);
    ~ScopedExecutableFolder();
    ScopedExecutableFolder(const ScopedExecutableFolder&) = delete;
    ScopedExecutableFolder& operator=(const ScopedExecutableFolder&) = delete;

  private:
    std::optional<std::string> previous_;
};

// An owned file descriptor.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release();
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Opens `path` for reading when it is a regular file; never blocks (FIFOs,
// devices) and never denies others access. Invalid when the path is missing,
// not a regular file or cannot be opened. The descriptor is blocking again
// once returned, for callers that hand it on.
UniqueFd open_regular_file(const std::string& path);

// The same test for a descriptor that is only read and closed by its caller
// (a cart header): it stays non-blocking, which a regular file ignores, so it
// costs one open and one fstat. `dir_fd` is a folder's descriptor the name is
// taken relative to (AT_FDCWD: the name is a path). A symbolic link to a
// regular file opens.
UniqueFd open_header_file_at(int dir_fd, const char* name);
UniqueFd open_header_file(const std::string& path);

// One read of a folder: the names of its entries (without "." and ".."), with
// the entry type the folder gives (DT_UNKNOWN when it gives none), and the
// folder kept open so that its files open relative to it.
class FolderListing {
  public:
    struct Entry {
        std::string name;
        unsigned char type;
    };
    explicit FolderListing(const std::string& folder);

    // Puts the entries in names_less_nocase order (one sort, on keys folded once).
    void sort_by_name_nocase();

    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    std::vector<Entry>& entries() { return entries_; }
    const std::vector<Entry>& entries() const { return entries_; }

  private:
    UniqueFd fd_;
    std::vector<Entry> entries_;
};

// True when `path` names a regular file (symbolic links followed).
bool is_regular_file(const std::string& path);

// Reads up to `count` bytes, going on after short reads and interruptions.
// Returns the bytes read (fewer at the end of the file), or -1 on a read error.
long long read_fully(int fd, void* buffer, std::size_t count);

// The whole of a regular file, at most `max_bytes`; nothing when it cannot be
// opened or read.
std::optional<std::string> read_file(const std::string& path, std::size_t max_bytes);

}  // namespace quelmo
