// sox (Debian's sox 14.4.2) as an oracle: run it, read what it writes to its
// standard output, and take apart the RIFF WAVE files it makes. Every call
// passes -D, since sox dithers when it narrows samples otherwise.
//
// A test that needs sox calls require_sox() first: when sox is missing the
// test fails with the reason (the setup script installs it); it never skips.
//
// Thread contract: none; call from the test's own thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mm::fixtures {

using SoxBytes = std::vector<uint8_t>;

// Adds a failure naming the package when sox is not on the path.
bool require_sox();

// Runs "sox -D <args>"; true when it exits with 0. Its standard output goes
// to `out` when given.
bool run_sox(const std::string& args, SoxBytes* out = nullptr);

// sox's decode of a file as raw signed 16-bit little-endian samples.
SoxBytes sox_decode_s16(const std::string& file);

// The "fmt " body and the data of a WAVE image; empty when absent.
struct WaveParts {
    SoxBytes fmt;
    SoxBytes data;
};
WaveParts split_wave(const SoxBytes& image);
// A WAVE image of the "fmt " body and the data (no other chunk).
SoxBytes join_wave(const SoxBytes& fmt, const SoxBytes& data);

}  // namespace mm::fixtures
