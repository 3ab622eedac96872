// Types of the MPEG reader: the stream-information record that the decoder
// library fills (its layout is the library's, see codecs/mpeg/mmmpeg32.h), the
// enumerations and the table of the 126 ID3v1 genre names.
//
// Thread contract: constants and plain records only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "codecs/mpeg/mmmpeg32.h"

namespace mm {

using TMpegFileInfo = ::TMpegFileInfo;

enum class TMpegVersion : uint8_t { v2LSF, v1 };
enum class TSampleMode : uint8_t { smStereo, smJointStereo, smDualChannel, smSingleChannel };
// Which channels the decoder delivers.
enum class TChannelMode : uint8_t { cmLeft, cmRight, cmBoth, cmDownMix };
enum class TSampleFrequency : uint8_t { sf44, sf48, sf32 };

inline constexpr int GenreCount = 126;
extern const std::array<std::string_view, GenreCount> Genres;

}  // namespace mm
