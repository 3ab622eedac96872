// A tone encoded by the lame program, for the MPEG benchmarks: the bytes of
// the file lame wrote, empty where it failed. `scratch` names the two files
// on the way (".raw" and ".mp3" added), which are removed again.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/mpeg_fixtures.h"
#include "tests/support/outside_tools.h"
#include "tests/support/wave_fixtures.h"

namespace bench {

inline std::vector<uint8_t> lame_tone(int rate, int channels, double seconds, double freq,
                                      const std::string& options, const std::string& scratch) {
    const std::string raw = scratch + ".raw", mp3 = scratch + ".mp3";
    const std::vector<int16_t> pcm = fixtures::tone_pcm(rate, channels, seconds, freq, 0.5);
    std::vector<uint8_t> bytes(pcm.size() * 2);
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    char khz[16];
    std::snprintf(khz, sizeof khz, "%g", rate / 1000.0);
    const bool ok = fixtures::write_file(raw, bytes) &&
                    mm::fixtures::run_command("lame --quiet -r -s " + std::string(khz) +
                                              " --bitwidth 16 --signed --little-endian " + options + " '" +
                                              raw + "' '" + mp3 + "'");
    std::vector<uint8_t> out = ok ? mm::fixtures::read_file(mp3) : std::vector<uint8_t>{};
    std::remove(raw.c_str());
    std::remove(mp3.c_str());
    return out;
}

}  // namespace bench
