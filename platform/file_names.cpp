/*
 * Resolves host file names in Linux folders without regard to ASCII case, and opens files so that
 * opening never blocks. find_name checks the exact path with lstat first and lists the folder only
 * when that fails; resolve_name and resolve_path fall back to the unresolved name. FolderNames and
 * FolderListing read a folder once for many look-ups, and FolderListing keeps the folder open for
 * openat. The only shared state is the executable-folder override, guarded by one mutex. Each open
 * function hands its descriptor to a UniqueFd, so every early return closes it.
 */
#include "platform/file_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>

namespace quelmo {

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::mutex& override_mutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string>& folder_override() {
    static std::optional<std::string> folder;
    return folder;
}

bool entry_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// Sorted so that match_in's case-insensitive pass returns the first match in byte order. An empty
// folder lists ".", and a folder that cannot be opened gives no names.
std::vector<std::string> list_folder(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return names;
    while (const dirent* e = ::readdir(dir)) {
        std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Exact match wins over any case variant: with names {"A.ini", "a.ini"}, "a.ini" gives "a.ini" and
// "A.INI" gives "A.ini", the first in byte order.
std::optional<std::string> match_in(const std::vector<std::string>& names, std::string_view name) {
    for (const auto& n : names)
        if (n == name) return n;
    for (const auto& n : names)
        if (names_equal_nocase(n, name)) return n;
    return std::nullopt;
}

}  // namespace

bool names_equal_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Names that fold equal fall back to plain byte order, so "ABC" sorts before "abc" and distinct
// names never compare equal.
bool names_less_nocase(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
        const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
        if (x != y) return x < y;
    }
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

std::string with_trailing_slash(std::string_view folder) {
    std::string f(folder);
    if (!f.empty() && f.back() != '/') f.push_back('/');
    return f;
}

// An empty name or one holding '/' is refused. lstat makes a dangling symbolic link count as an
// existing entry.
std::optional<std::string> find_name(std::string_view folder, std::string_view name) {
    const std::string base = with_trailing_slash(folder);
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string exact = base + std::string(name);
    if (entry_exists(exact)) return exact;
    auto hit = match_in(list_folder(base), name);
    if (!hit) return std::nullopt;
    return base + *hit;
}

std::string resolve_name(std::string_view folder, std::string_view name) {
    if (auto hit = find_name(folder, name)) return *hit;
    return with_trailing_slash(folder) + std::string(name);
}

// The folder part keeps its trailing slash, so with_trailing_slash adds none. A path without a
// slash is looked up in the current folder, and an unmatched path comes back unchanged.
std::string resolve_path(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return resolve_name("", path);
    std::string folder(path.substr(0, slash + 1));
    if (auto hit = find_name(folder, path.substr(slash + 1))) return *hit;
    return std::string(path);
}

FolderNames::FolderNames(std::string_view folder)
    : folder_(with_trailing_slash(folder)), names_(list_folder(folder_)) {}

std::optional<std::string> FolderNames::find(std::string_view name) const {
    // names_ is sorted, so the exact name can be found by search.
    if (std::binary_search(names_.begin(), names_.end(), name, std::less<>()))
        return folder_ + std::string(name);
    // Same byte-order rule as match_in: the first entry that folds equal wins.
    for (const auto& n : names_)
        if (names_equal_nocase(n, name)) return folder_ + n;
    return std::nullopt;
}

// The override is read under the lock. Without an override the folder comes from the
// /proc/self/exe link, and "./" is used when the link cannot be read or has no slash.
std::string executable_folder() {
    {
        std::lock_guard lock(override_mutex());
        if (folder_override()) return with_trailing_slash(*folder_override());
    }
    char buf[PATH_MAX + 1];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return "./";
    std::string path(buf, static_cast<std::size_t>(n));
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return "./";
    return path.substr(0, slash + 1);
}

// Saves the override in place before this one, so the destructor puts it back.
ScopedExecutableFolder::ScopedExecutableFolder(std::string folder) {
    std::lock_guard lock(override_mutex());
    previous_ = folder_override();
    folder_override() = std::move(folder);
}

ScopedExecutableFolder::~ScopedExecutableFolder() {
    std::lock_guard lock(override_mutex());
    folder_override() = previous_;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// The old descriptor is closed before the new one is kept; a negative fd leaves the object empty.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// O_NONBLOCK keeps open from hanging on a FIFO that has no writer. Once fstat shows a regular
// file, the flag is cleared so that later reads block as usual. If F_GETFL fails, the descriptor
// is returned still non-blocking.
UniqueFd open_regular_file(const std::string& path) {
    if (path.empty()) return {};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return {};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// A null or empty name is refused. A relative name resolves against dir_fd, for example
// FolderListing::fd().
UniqueFd open_header_file_at(int dir_fd, const char* name) {
    if (!name || !*name) return {};
    UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return {};
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return fd;
}

UniqueFd open_header_file(const std::string& path) {
    return open_header_file_at(AT_FDCWD, path.c_str());
}

FolderListing::FolderListing(const std::string& folder) {
    const std::string f = folder.empty() ? std::string(".") : folder;
    // An empty folder opens as "." If the open fails, the listing stays invalid and has no
    // entries.
    fd_.reset(::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) return;
    // The listing reads through its own descriptor, so fd_ keeps no read position
    // of its own and stays valid for openat after the listing is closed.
    const int list_fd = ::dup(fd_.get());
    // If dup or fdopendir fails, fd_ stays valid but the listing has no entries. fdopendir does
    // not take ownership on failure, so list_fd is closed here; on success closedir closes it.
    if (list_fd < 0) return;
    DIR* dir = ::fdopendir(list_fd);
    if (!dir) {
        ::close(list_fd);
        return;
    }
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        entries_.push_back(Entry{std::string(n), e->d_type});
    }
    ::closedir(dir);
}

// Example: "abc" gives the bytes 61 62 63 followed by five zero bytes. Names hold no NUL, so a
// shorter name sorts before a longer name with the same start, as the prefix rule requires.
void FolderListing::sort_by_name_nocase() {
    // Each name's first eight bytes, folded and packed so that comparing the
    // numbers compares the bytes: most names are told apart without a string compare.
    struct Key {
        std::uint64_t prefix;
        std::uint32_t index;
    };
    std::vector<std::string> folded(entries_.size());
    std::vector<Key> keys(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        folded[i] = entries_[i].name;
        for (char& c : folded[i]) c = ascii_lower(c);
        std::uint64_t prefix = 0;
        for (std::size_t b = 0; b < 8; ++b)
            prefix = (prefix << 8) | (b < folded[i].size() ? static_cast<unsigned char>(folded[i][b]) : 0u);
        keys[i] = Key{prefix, static_cast<std::uint32_t>(i)};
    }
    // std::string compares its bytes as unsigned values, as names_less_nocase does.
    std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
        // Equal prefixes fall back to the whole folded names and then to the raw names, the same
        // tie-breaking as names_less_nocase.
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int c = folded[a.index].compare(folded[b.index]);
        return c != 0 ? c < 0 : entries_[a.index].name < entries_[b.index].name;
    });
    std::vector<Entry> sorted;
    sorted.reserve(entries_.size());
    // Entries are moved out in key order; the moved-from originals are discarded with the old
    // vector.
    for (const Key& k : keys) sorted.push_back(std::move(entries_[k.index]));
    entries_ = std::move(sorted);
}

// Unlike entry_exists, stat follows symbolic links.
bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// EINTR repeats the same read. A zero-byte read is end of file, so fewer than count bytes can come
// back.
long long read_fully(int fd, void* buffer, std::size_t count) {
    auto* p = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, p + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

// A file longer than max_bytes is cut at max_bytes. A failed open or read gives nothing, even
// after some bytes were read.
std::optional<std::string> read_file(const std::string& path, std::size_t max_bytes) {
    UniqueFd fd = open_regular_file(path);
    if (!fd) return std::nullopt;
    std::string data;
    char buf[16384];
    while (data.size() < max_bytes) {
        // Example: with max_bytes 20000, the first pass reads 16384 bytes and the second reads
        // 3616. A pass that reads fewer bytes than it asked for has reached end of file.
        const std::size_t want = std::min(sizeof buf, max_bytes - data.size());
        const long long n = read_fully(fd.get(), buf, want);
        if (n < 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < want) break;
    }
    return data;
}

}  // namespace quelmo
