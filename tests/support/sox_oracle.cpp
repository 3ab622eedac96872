/*
 * Checks that sox is on the path, runs it with -D through run_command, and takes RIFF WAVE images
 * apart or puts them back together. split_wave walks the chunk list and keeps only the bodies of
 * "fmt " and "data"; join_wave builds an image of just those two chunks through riff_image.
 */
#include "tests/support/sox_oracle.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/outside_tools.h"
#include "tests/support/wave_fixtures.h"

namespace mm::fixtures {

bool require_sox() {
    const bool present = std::system("command -v sox >/dev/null 2>&1") == 0;
    if (!present) ADD_FAILURE() << "sox is not installed (Debian package sox, installed by scripts/setup.sh)";
    return present;
}

bool run_sox(const std::string& args, SoxBytes* out) {
    return run_command("sox -D " + args, out);
}

SoxBytes sox_decode_s16(const std::string& file) {
    SoxBytes out;
    // The quotes keep a path with spaces as one shell argument; "-t s16 -" writes raw samples to
    // standard output.
    EXPECT_TRUE(run_sox("'" + file + "' -t s16 -", &out)) << "sox could not decode " << file;
    return out;
}

WaveParts split_wave(const SoxBytes& image) {
    WaveParts parts;
    // Skips the 12-byte RIFF header (tag, size, form type).
    size_t at = 12;
    while (at + 8 <= image.size()) {
        const std::string id(image.begin() + static_cast<long>(at),
                             image.begin() + static_cast<long>(at) + 4);
        const uint32_t size = get32(image, at + 4);
        const size_t from = at + 8;
        // A chunk whose stated size runs past the image is cut at the image's end.
        const size_t to = std::min(image.size(), from + size);
        if (id == "fmt ")
            parts.fmt.assign(image.begin() + static_cast<long>(from), image.begin() + static_cast<long>(to));
        if (id == "data")
            parts.data.assign(image.begin() + static_cast<long>(from), image.begin() + static_cast<long>(to));
        // An odd-sized body is followed by a pad byte: a chunk at 12 with size 5 puts the next at
        // 20 + 5 + 1 = 26.
        at = from + size + (size & 1);
    }
    return parts;
}

SoxBytes join_wave(const SoxBytes& fmt, const SoxBytes& data) {
    return riff_image("WAVE", {Chunk{"fmt ", fmt}, Chunk{"data", data}});
}

}  // namespace mm::fixtures
