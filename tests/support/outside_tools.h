// Debian tools as writers and oracles at test time: ffmpeg writes files the
// way outside users make them, mpg123 decodes MPEG as the reference (sox is
// in sox_oracle.h).
//
// A test that needs a tool calls require_tool() first: when it is missing the
// test fails with the package to install (the setup script installs it); it
// never skips.
//
// Thread contract: none; call from the test's own thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mm::fixtures {

// Adds a failure naming the Debian package when `tool` is not on the path.
bool require_tool(const std::string& tool, const std::string& package);

// Runs a shell command; true when it exits with 0. Its standard output goes
// to `out` when given; its error output is kept out of the test's log.
bool run_command(const std::string& command, std::vector<uint8_t>* out = nullptr);

// "ffmpeg -f lavfi -i <source> <args> <path>", quietly, overwriting.
bool ffmpeg_write(const std::string& source, const std::string& args, const std::string& path);

// mpg123's decode of an MPEG file as raw signed 16-bit samples in the
// machine's order (little-endian here). Frame-exact, as the engine's reader
// decodes: every frame whole, the encoder's delay and padding not trimmed.
std::vector<uint8_t> mpg123_decode_s16(const std::string& path);

}  // namespace mm::fixtures
