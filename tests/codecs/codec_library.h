// Loads a codec library from the folder of the running test executable, the
// way the program loads it from beside its own executable.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace codec_test {

inline std::string executable_folder() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

class Library {
  public:
    explicit Library(const std::string& name) {
        const std::string path = executable_folder() + "/" + name;
        handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) error_ = dlerror();
    }
    ~Library() {
        if (handle_) dlclose(handle_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }
    void* raw(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

    template <class F>
    F get(const char* name) const {
        void* p = raw(name);
        EXPECT_NE(p, nullptr) << name;
        return reinterpret_cast<F>(p);
    }

  private:
    void* handle_ = nullptr;
    std::string error_;
};

// A scratch folder removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (getenv("TMPDIR") ? std::string(getenv("TMPDIR")) : std::string("/tmp")) +
                           "/quelmo_codecs_XXXXXX";
        char* made = mkdtemp(tmpl.data());
        path_ = made ? made : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace codec_test
