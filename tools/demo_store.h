// The demo cart store: a small folder of carts of every kind the player plays,
// with synthesized audio, and its inventory file. Made by make_demo_store for
// the README's run command, and read back by the tests. Built from the
// program's own libraries and the encoders, so it needs none of the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/inventory.h"

namespace quelmo::demo {

struct DemoCart {
    std::string file_name;  // "1001.daf"
    std::string what;       // one line for the tool's listing
};

// Writes the demo carts, cut files and "cminv01.dat" into `folder` (made when
// missing; existing files of the same names are replaced). Returns the carts
// written; throws std::runtime_error when a file cannot be written or the
// encoders fail.
std::vector<DemoCart> write_demo_store(const std::string& folder);

// An inventory record as the host lays it out; texts are cut to their fields
// (a text as long as its field has no NUL).
TVESKINV inventory_record(std::string_view cart, std::string_view description, std::string_view log_length,
                          int32_t actual_length, int32_t aux_mark, int32_t begin_date, int32_t end_date);

// Whether `exe_folder` holds a settings file (name matched without regard to case).
bool has_settings_file(const std::string& exe_folder);

enum class SettingsOutcome { Written, LeftAlone, Failed };

// Writes a settings file in `exe_folder` whose cart folder is `store_folder`
// and whose inventory file is empty, unless a settings file exists there
// already (found without regard to case): that one is never touched.
SettingsOutcome write_demo_settings(const std::string& exe_folder, const std::string& store_folder);

}  // namespace quelmo::demo
