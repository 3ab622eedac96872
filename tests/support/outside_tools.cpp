/*
 * Runs outside programs through the shell for tests: require_tool checks the path with `command
 * -v`, run_command pipes a command's standard output into a byte vector and reports its exit
 * status, and ffmpeg_write and mpg123_decode_s16 build single-quoted command lines on top of
 * run_command.
 */
#include "tests/support/outside_tools.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

namespace mm::fixtures {

bool require_tool(const std::string& tool, const std::string& package) {
    const bool present = std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
    if (!present)
        ADD_FAILURE() << tool << " is not installed (Debian package " << package
                      << ", installed by scripts/setup.sh)";
    return present;
}

bool run_command(const std::string& command, std::vector<uint8_t>* out) {
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        if (out) out->insert(out->end(), buf, buf + n);
    const int status = ::pclose(p);
    // A command ended by a signal is not WIFEXITED, so it counts as a failure just as a nonzero
    // exit code does.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ffmpeg_write(const std::string& source, const std::string& args, const std::string& path) {
    return run_command("ffmpeg -nostdin -v error -y -f lavfi -i '" + source + "' " + args + " '" + path +
                       "'");
}

std::vector<uint8_t> mpg123_decode_s16(const std::string& path) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(run_command("mpg123 -q --no-gapless -s -e s16 '" + path + "'", &out))
        << "mpg123 could not decode " << path;
    return out;
}

}  // namespace mm::fixtures
