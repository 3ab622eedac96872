// What the ADPCM tests share: sox as the oracle (always run with -D, so that it
// never dithers), a reader for the chunks of the WAVE files it writes, sample
// views and the signal-to-noise measure.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/wave_fixtures.h"

namespace mm::adpcm_test {

using fixtures::Bytes;

inline bool sox_available() {
    return std::system("command -v sox >/dev/null 2>&1") == 0;
}

// The test needs sox: without it the test fails, it does not skip.
#define REQUIRE_SOX()                                                                        \
    ASSERT_TRUE(::mm::adpcm_test::sox_available()) << "sox is missing (Debian package sox, " \
                                                      "scripts/setup.sh)"

// Runs a shell command and gives its standard output; a failing command fails
// the test.
inline Bytes run(const std::string& cmd) {
    Bytes out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run: " << cmd;
        return out;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    const int status = ::pclose(p);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "command failed: " << cmd;
    return out;
}

inline std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// The two-tone fixture: sine 440 Hz (and 1234 Hz on a second channel).
inline void make_two_tone(const std::string& path, int rate, int channels, double seconds = 0.5,
                          double volume = 0.9) {
    run("sox -D -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 -e signed " +
        quoted(path) + " synth " + std::to_string(seconds) + " sine 440 sine 1234 vol " +
        std::to_string(volume) + " 2>&1");
}

// sox's 16-bit decode of a file (extra options before the file name).
inline Bytes sox_decode(const std::string& path, const std::string& options = "") {
    return run("sox -D " + options + " " + quoted(path) + " -t s16 - 2>/dev/null");
}

inline std::vector<int16_t> samples16(const Bytes& b) {
    std::vector<int16_t> s(b.size() / 2);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    return s;
}

inline Bytes bytes16(const std::vector<int16_t>& s) {
    Bytes b;
    b.reserve(s.size() * 2);
    for (int16_t v : s) {
        b.push_back(static_cast<uint8_t>(v & 0xFF));
        b.push_back(static_cast<uint8_t>((static_cast<uint16_t>(v) >> 8) & 0xFF));
    }
    return b;
}

// The "fmt " body and the data of a WAVE image.
struct WavParts {
    Bytes fmt;
    Bytes data;
    size_t data_offset = 0;
};

inline WavParts wav_parts(const Bytes& b) {
    WavParts w;
    size_t at = 12;
    while (at + 8 <= b.size()) {
        const std::string id(b.begin() + at, b.begin() + at + 4);
        const uint32_t size = fixtures::get32(b, at + 4);
        const size_t end = std::min(b.size(), at + 8 + size);
        if (id == "fmt ") w.fmt.assign(b.begin() + at + 8, b.begin() + end);
        if (id == "data") {
            w.data.assign(b.begin() + at + 8, b.begin() + end);
            w.data_offset = at + 8;
        }
        at = end + (size & 1);
    }
    return w;
}

// Signal to noise ratio of `got` against `ref` in dB, over the common length.
inline double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& got) {
    double s = 0, n = 0;
    const size_t len = std::min(ref.size(), got.size());
    for (size_t i = 0; i < len; ++i) {
        const double d = double(ref[i]) - double(got[i]);
        s += double(ref[i]) * double(ref[i]);
        n += d * d;
    }
    return n == 0 ? 200.0 : 10.0 * std::log10(s / n);
}

}  // namespace mm::adpcm_test
