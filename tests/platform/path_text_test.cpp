/*
 * Checks file_extension against a table of paths: the extension is taken only from the last path
 * component, keeps its dot and letter case, and is empty when that component has no dot.
 */
#include "platform/path_text.h"

#include <gtest/gtest.h>

namespace quelmo {
namespace {

TEST(PathText, ExtensionOfTheLastComponent) {
    const struct {
        std::string_view path, extension;
    } cases[] = {
        {"x.wav", ".wav"}, {"/a/b/x.WAV", ".WAV"}, {".wav", ".wav"}, {"/a/.wav", ".wav"}, {"x", ""},
        {"a.mp3/x", ""},   {"a.b/c.d", ".d"},      {"x.", "."},      {"x.tar.gz", ".gz"}, {"", ""},
        {"/", ""},         {"RESOURCE://7", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(file_extension(c.path), c.extension) << c.path;
}

}  // namespace
}  // namespace quelmo
