// IMA ADPCM family coders over raw 4-bit streams (no block headers), in two
// variants that differ only in their tables: "IMA" (the tag 3 layout, its own
// difference table) and "DVI" (tags 0x33 and 0x206, the standard table).
//
// Every routine takes a first buffer, a second buffer, a byte count Len and a
// caller-owned TIMA_PARAMS record; it returns a byte count and leaves in the
// record the state it ended with, so consecutive calls form one stream. A
// zero-filled record is the start state. Len 0 (or below) returns 0 and leaves
// the record untouched; a step index outside 0..88 in the record is clamped.
//
// Byte layouts:
//   mono (both variants)  one byte = two samples, the first in the high nibble
//   IMA stereo            one byte = one frame, left in the low nibble
//   DVI stereo            one byte = one frame, left in the high nibble; the
//                         bytes come in swapped pairs (frame 2k in byte 2k+1)
//
// Whole units only: the mono encoders and the stereo IMA encoder take Len div 4
// (two samples or one frame per output byte); the stereo DVI encoder takes
// whole pairs of frames (Len div 8), and the stereo DVI decoder whole byte
// pairs (Len div 2). Whatever is left over is not read; a streaming caller must
// keep it and feed it again with the next piece.
//
// Thread contract: no state outside the caller's record; calls on different
// records run on any threads at once.
#pragma once

#include <cstdint>

namespace mm {

struct TIMA_PARAMS {
    int16_t LeftCode;    // the encoders' last code, not yet applied to index and sample
    int16_t LeftIndex;   // step index 0..88
    int16_t LeftSample;  // last sample
    int16_t RightCode;
    int16_t RightIndex;
    int16_t RightSample;
};

// Encoders. The mono ones take the ADPCM output first; Len counts PCM bytes.
int32_t WMPCMTOIMA(void* Adpcm, const void* Pcm, int32_t Len, TIMA_PARAMS& Params);
int32_t WSPCMTOIMA(const void* Pcm, void* Adpcm, int32_t Len, TIMA_PARAMS& Params);
int32_t WMPCMTODVI(void* Adpcm, const void* Pcm, int32_t Len, TIMA_PARAMS& Params);
int32_t WSPCMTODVI(const void* Pcm, void* Adpcm, int32_t Len, TIMA_PARAMS& Params);

// Decoders; Len counts ADPCM bytes, the output holds 4 bytes per input byte.
int32_t WMIMATOPCM(const void* Adpcm, void* Pcm, int32_t Len, TIMA_PARAMS& Params);
int32_t WSIMATOPCM(const void* Adpcm, void* Pcm, int32_t Len, TIMA_PARAMS& Params);
int32_t WMDVITOPCM(const void* Adpcm, void* Pcm, int32_t Len, TIMA_PARAMS& Params);
int32_t WSDVITOPCM(const void* Adpcm, void* Pcm, int32_t Len, TIMA_PARAMS& Params);

// The tables, for tests and for anyone who wants to check a stream by hand.
namespace antex {
inline constexpr int kIndexCount = 89;
int32_t dvi_step(int index);
int32_t ima_step(int index);
int32_t dvi_difference(int index, int magnitude);
int32_t ima_difference(int index, int magnitude);
}  // namespace antex

}  // namespace mm
