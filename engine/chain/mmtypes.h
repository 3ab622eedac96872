// Small enumerations shared by all engine components, and the device id type.
// The member order is fixed: stored settings and other components rely on it.
#pragma once

#include <cstdint>

namespace mm {

// How a device component delivers its completion notices.
enum class TMMCBMode : uint8_t { cmWindow, cmCallback, cmThread };
// Unit of time values at a component's interface.
enum class TMMTimeFormats : uint8_t { tfMillisecond, tfByte, tfSample };
enum class TMMBits : uint8_t { b8Bit, b16Bit };
enum class TMMMode : uint8_t { mMono, mStereo, mMultiChannel };
enum class TMMChannel : uint8_t { chBoth, chLeft, chRight };

using TMMDeviceId = int32_t;
inline constexpr TMMDeviceId MapperId = -1;  // the system's default wave device
inline constexpr TMMDeviceId InvalidId = -2;

}  // namespace mm
