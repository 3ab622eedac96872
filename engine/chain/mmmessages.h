// The engine's numbered message table and the names of the special device ids.
// Message n stands at string id 28000 + n; every engine message a component
// raises or reports is taken from here by number.
//
// Thread contract: the table is constant; every routine is re-entrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/chain/mmtypes.h"

namespace mm {

inline constexpr uint32_t MessageBase = 28000;

// The text of message n; empty when there is none.
std::string LoadResStr(uint16_t n);

// -1 -> "MapperId", -2 -> "InvalidId", true; any other id: false, text untouched.
bool DeviceIdToIdent(TMMDeviceId id, std::string& text);
// The two names (case-blind) -> -2 / -1, true; anything else: false.
bool IdentToDeviceId(std::string_view text, TMMDeviceId& id);

}  // namespace mm
