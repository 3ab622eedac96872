#pragma once
// The program's own resources: data compiled into the executable with Qt's
// resource system. A resource of type T named N lives at ":/T/N"; names are
// matched exactly first, then in capitals, as the old platform's resource
// names were case-blind. "RESOURCE://N" file names address the WAVE resource N.
// Thread contract: any thread; the resource tree is read-only after start-up.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quelmo {

// The name after a leading "RESOURCE://" (prefix case-blind), or nothing.
std::optional<std::string> resource_name_from_path(std::string_view path);

bool program_resource_exists(std::string_view type, std::string_view name);

// The resource's bytes, or nothing when there is no such resource.
std::optional<std::vector<unsigned char>> read_program_resource(std::string_view type,
                                                                std::string_view name);

// The resource's bytes in place, as the old platform's locked resources were:
// they stay valid and unchanged for the life of the program (a compressed
// resource is unpacked once and kept). Nothing when there is no such resource.
std::optional<std::span<const unsigned char>> lock_program_resource(std::string_view type,
                                                                    std::string_view name);

}  // namespace quelmo
