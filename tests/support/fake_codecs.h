// The stand-in codec libraries of the loaders' tests are built into a folder
// of their own, apart from the program's folder and its real libraries.
#pragma once

#include <string>

namespace fixtures {

inline std::string fake_codec_folder() {
    return QUELMO_FAKE_CODEC_DIR;
}

// The full path of a stand-in library (lib<name>_fake_<what>.so).
inline std::string fake_codec(const std::string& file) {
    return fake_codec_folder() + "/" + file;
}

}  // namespace fixtures
