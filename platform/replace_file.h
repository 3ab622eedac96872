// Replacing a file as a whole: everything is written to a new file beside the
// target and renamed over it only when it is complete, so a failed write, a
// full disk or a killed process leaves the old file byte for byte, and a
// reader sees the whole old file or the whole new one (Linux has no enforced
// share modes to keep readers out instead).
//
// - A symbolic link is followed: its target is replaced and the link stays.
// - An existing file keeps its permission bits. Rename makes a new inode, so
//   the file's owner and group become ours, hard links to it part, and ACLs and
//   extended attributes are not carried over.
// - An existing file that has no write bit (also for a privileged user) or that
//   access(W_OK) refuses is read-only, and so is any file in a folder that
//   cannot take the new file: a writable file in a read-only folder cannot be
//   saved, where an in-place write could have been.
// - The temporary file is removed on every way out that does not commit it.
//
// Thread contract: one FileReplacer per thread at a time; instances share no
// state except a counter for unique temporary names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_names.h"

namespace quelmo {

class FileReplacer {
  public:
    enum class Opened {
        Ok,
        Refused,     // the target exists and may not be replaced
        NotCreated,  // the target does not exist and no file can be made there
    };

    FileReplacer() = default;
    ~FileReplacer() { abandon(); }
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;

    // Opens a new, empty temporary file for the file at `path`.
    Opened open(const std::string& path);
    // Appends all of `size` bytes; false on the first failure (error() tells why).
    bool write(const void* data, std::size_t size);
    bool write(std::string_view text) { return write(text.data(), text.size()); }
    // Makes the written bytes the file's contents: mode, flush to disk, rename
    // over the target, flush the folder. False (and nothing replaced) on failure.
    bool commit();
    // Drops the temporary file; the target stays as it was.
    void abandon();

    bool is_open() const { return fd_.valid(); }
    // The errno of the last failure.
    int error() const { return error_; }
    // The file that a commit replaces (the link's target for a symbolic link).
    const std::string& target() const { return target_; }

  private:
    UniqueFd fd_;
    std::string target_;
    std::string temp_;
    bool existed_ = false;
    unsigned mode_ = 0;
    int error_ = 0;
};

// The whole of `data` as the new contents of `path`; false with the old file kept.
bool replace_file(const std::string& path, std::string_view data);

// True when `path` names an existing file that a FileReplacer may replace.
bool may_replace_file(const std::string& path);

}  // namespace quelmo
