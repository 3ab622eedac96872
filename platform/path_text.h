// Texts of paths, taken apart as the old platform did, without touching the
// file system.
//
// Thread contract: pure functions; any thread.
#pragma once

#include <string_view>

namespace quelmo {

// The extension of the last "/" component, from its last "." on, dot
// included; empty when that component has no ".". A file named ".wav" has the
// extension ".wav" (std::filesystem would give it none).
constexpr std::string_view file_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = last.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

}  // namespace quelmo
