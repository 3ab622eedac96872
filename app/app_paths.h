// Where the player finds its settings file and its help file.
#pragma once

#include <QString>
#include <string>

namespace quelmo {

// The settings file beside the executable; "quelmo.ini" in any letter case.
std::string settingsFilePath();

// The help file: the executable's path with ".hlp" (the executable has no
// extension on Linux, so nothing is cut from its name).
QString helpFilePath();

// The executable's folder with its trailing "/".
QString executableFolder();

}  // namespace quelmo
