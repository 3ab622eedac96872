// Declarations of wave format layouts shared across the engine beyond the
// system's own records: the extensible format and the PCM sub-format GUID.
#pragma once

#include "platform/mmsystem.h"

namespace mm {

using TWaveFormatExtensible = WAVEFORMATEXTENSIBLE;
using PWaveFormatExtensible = WAVEFORMATEXTENSIBLE*;
using PPCMWaveFormat = PCMWAVEFORMAT*;

// 00000001-0000-0010-8000-00aa00389b71
inline constexpr GUID16 KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

}  // namespace mm
