// Microsoft ADPCM (WAVE format tag 2, 4 bits per sample) without the ACM:
// checking and building format records, decoding blocks to 8- or 16-bit PCM and
// encoding PCM into blocks.
//
// Format record: the WAVEFORMATEX head with cbSize 32, then samples per block
// (16 bits), the number of coefficient pairs (7) and the pairs themselves. The
// extra fields are read from the record's bytes, little-endian, so a record of
// any alignment works.
//
// Block: per channel the predictor index byte, then per channel the step, the
// newer sample and the older sample (signed 16 bits each), then the 4-bit codes,
// high nibble first, channels interleaved. Blocks are nBlockAlign bytes apart.
//
// Thread contract: free functions over caller-owned buffers, no state; any
// thread, several at once.
#pragma once

#include <cstdint>

#include "platform/mmsystem.h"

namespace mm {

struct ADPCMCOEFSET {
    int16_t iCoef1;
    int16_t iCoef2;
};

inline constexpr int ADPCMNumCoef = 7;
inline constexpr uint16_t ADPCMExtraBytes = 32;
// What a Microsoft ADPCM record occupies: the head, then ADPCMExtraBytes.
inline constexpr uint32_t ADPCMFormatBytes = 18 + ADPCMExtraBytes;

// The standard's seven coefficient pairs, in order.
extern const ADPCMCOEFSET ADPCMStandardCoef[ADPCMNumCoef];

// Tag 2, 4 bits, 1 to 4 channels, cbSize at least 32, the standard's seven
// coefficient pairs in order, and 2 <= samples per block <= what the block
// holds: (nBlockAlign - 7 x channels) x 2 / channels + 2.
bool adpcmIsValidFormat(const WAVEFORMATEX* pwfx);

// Samples per block of a record that passed adpcmIsValidFormat.
int32_t adpcmSamplesPerBlock(const WAVEFORMATEX* pwfx);

// The frames a block of `bytes` bytes decodes to (a short block: its header
// samples plus its whole frames of codes; 0 for less than a header).
int32_t adpcmBlockFrames(const WAVEFORMATEX* pwfx, int32_t bytes);

// PCM source to ADPCM (the destination must hold ADPCMFormatBytes) or ADPCM
// source to PCM (18 bytes). Bits, Channels and SampleRate at 0 or below take the
// source's values (16 bits for PCM). A source that fails its check, or a result
// that would not be a valid record: false, the destination untouched.
bool adpcmBuildFormatHeader(const WAVEFORMATEX* pwfxSrc, WAVEFORMATEX* pwfxDst, int32_t Bits,
                            int32_t Channels, int32_t SampleRate);

// Decodes SrcBytes bytes of blocks into 8- or 16-bit PCM (the bits of pwfPCM,
// the channels of pwfADPCM), a short last block included, writing whole frames
// and never more than DstBytes bytes. Returns the bytes written; 0 for an
// invalid format and for data with a predictor index outside the table (also
// when blocks before it were written).
int32_t adpcmDecode4Bit(const WAVEFORMATEX* pwfADPCM, const WAVEFORMATEX* pwfPCM, const void* Src, void* Dst,
                        int32_t SrcBytes, int32_t DstBytes);

// Encodes 8- or 16-bit PCM of the ADPCM format's channels into blocks; returns
// the bytes written (0 for formats that do not fit). Every whole block is
// written at its full nBlockAlign; a short last block ends after its last
// whole byte of codes. Dst must hold adpcmEncodeBound bytes.
int32_t adpcmEncode4Bit(const WAVEFORMATEX* pwfPCM, const WAVEFORMATEX* pwfADPCM, const void* Src, void* Dst,
                        int32_t SrcBytes);
int32_t adpcmEncodeBound(const WAVEFORMATEX* pwfPCM, const WAVEFORMATEX* pwfADPCM, int32_t SrcBytes);

// The encoder's first step for one channel from its first five samples.
int32_t FirstDelta(int32_t coef1, int32_t coef2, const int32_t x[5]);

}  // namespace mm
