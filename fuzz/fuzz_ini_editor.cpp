// The INI editor's typed reads over any file text, and its number parser over
// any bytes: no crash, no undefined conversion, reads within their limits.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "store/ini_editor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    long double v = 0;
    // Any accepted number must be finite, and its formatted text must parse again.
    if (quelmo::TIniEditor::parse_real(text, v)) {
        if (!std::isfinite(v)) __builtin_trap();
        long double back = 0;
        if (!quelmo::TIniEditor::parse_real(quelmo::TIniEditor::format_real(v), back)) __builtin_trap();
    }

    // One file per process; if fopen fails, the reads below go over whatever the file already
    // holds.
    static const std::string path = "/tmp/quelmo_fuzz_ini_" + std::to_string(getpid()) + ".ini";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    quelmo::TIniEditor ini;
    ini.SetFileName(path);
    ini.SetFileLocation(quelmo::TFileLocation::PathInFileName);
    // Fixed sections and keys, some likely absent and some found in real files, so both lookups
    // that miss and lookups that match run.
    for (const char* section : {"S", "Params", "a"}) {
        for (const char* key : {"K", "OutroTime", "x"}) {
            (void)ini.ReadInt(section, key, 7);
            (void)ini.ReadReal(section, key, 1.5L);
            (void)ini.ReadBool(section, key, true);
            (void)ini.ReadChar(section, key, 'c');
            // A read string must never be longer than kMaxText.
            if (ini.ReadStr(section, key, "").size() > quelmo::TIniEditor::kMaxText) __builtin_trap();
        }
    }
    return 0;
}
