// PCM formats and conversion: testing and building wave formats, filling
// silence, and converting blocks between 8 and 16 bits, mono and stereo and
// sample rates (nearest frame, no filter).
//
// Samples: 8-bit unsigned with 128 as silence, 16-bit signed little-endian with
// 0 as silence; frames interleaved, left first.
//
// Thread contract: every routine is a free function over caller-owned buffers
// with no state; any thread, several at once.
#pragma once

#include <cstdint>

#include "engine/pcm/mmregs.h"
#include "platform/mmsystem.h"

namespace mm {

// PCM, 8 or 16 bits, 1, 2 or 4 channels, 4000 .. 100000 Hz.
bool pcmIsValidFormat(const WAVEFORMATEX* pwfx);

// A PCM format; no argument is checked.
void pcmBuildWaveHeader(WAVEFORMATEX* pwfx, uint16_t bits, uint16_t channels, int32_t sampleRate);
void pcmBuildWaveFormatExtensible(TWaveFormatExtensible* pwfx, uint16_t bits, uint16_t channels,
                                  uint32_t sampleRate, uint32_t channelMask);

// Fills `bytes` bytes with the format's silence (0 for 16 bits, else 128).
void pcmFillSilence(const WAVEFORMATEX* pwfx, void* buffer, int32_t bytes);

// Converts `srcBytes` bytes; the destination must hold
// PCMCONVERTSIZEOUTPUTDATA(...) plus one destination frame. Returns the bytes
// written, -1 when a format is not convertible (PCM, 1 or 2 channels, 8 or 16
// bits, a rate), the count itself when it is 0 or negative read as signed.
int32_t PCMCONVERT(const PCMWAVEFORMAT* dst, void* dstBuf, const PCMWAVEFORMAT* src, const void* srcBuf,
                   uint32_t srcBytes);
int32_t PCMCONVERT(const WAVEFORMATEX* dst, void* dstBuf, const WAVEFORMATEX* src, const void* srcBuf,
                   uint32_t srcBytes);
// The destination size for `srcBytes`: (frames x D / S) frames. -1 when a
// format is not convertible or the size does not fit 32 bits.
int32_t PCMCONVERTSIZEOUTPUTDATA(const PCMWAVEFORMAT* dst, const PCMWAVEFORMAT* src, int32_t srcBytes);
int32_t PCMCONVERTSIZEOUTPUTDATA(const WAVEFORMATEX* dst, const WAVEFORMATEX* src, int32_t srcBytes);

// The align routines trust their widths (anything but 8 counts as 16) and
// channel counts; each returns the bytes written. 16-to-8 bits may run in place.
uint32_t pcmBitsPerSampleAlign(uint16_t dstBits, void* dst, uint16_t srcBits, const void* src,
                               uint32_t srcBytes);
uint32_t pcmChannelAlign(uint16_t dstChannels, void* dst, uint16_t srcChannels, const void* src,
                         uint16_t bits, uint32_t srcBytes);
uint32_t pcmSamplesPerSecAlign(int32_t dstRate, void* dst, int32_t srcRate, const void* src, uint16_t bits,
                               uint16_t channels, uint32_t srcBytes);

// One frame, the average of n frames (n at least 1).
void pcmAvgSample8(void* dst, const void* src, uint16_t n, uint16_t channels);
void pcmAvgSample16(void* dst, const void* src, uint16_t n, uint16_t channels);
// n frames stepping from the source frame toward the one after it.
void pcmRepSample8(void* dst, const void* src, uint16_t n, uint16_t channels);
void pcmRepSample16(void* dst, const void* src, uint16_t n, uint16_t channels);

}  // namespace mm
