// Analysis of 8- and 16-bit PCM blocks: peaks, extremes in the order they
// occur, level crossings, mean and deviation, and the ends of leading and
// trailing silence. They change nothing, keep no state and raise nothing.
//
// Layout: wBitsPerSample 8 means 8-bit, anything else 16-bit; nChannels 1
// means mono, anything else stereo (left first). Sample results are in the
// block's own form (8-bit as the stored byte, 128 = zero; 16-bit signed); for
// mono blocks the right outputs copy the left ones. A negative byte count
// counts as an empty block.
//
// Thread contract: pure functions over caller-owned buffers; any thread.
#pragma once

#include <cstdint>

#include "platform/mmsystem.h"

namespace mm {

// The sample of largest magnitude per channel (the first of equal ones wins).
void PCMFINDPEAK(const WAVEFORMATEX* pwfx, const void* block, int32_t bytes, int16_t& left, int16_t& right);

// Minimum and maximum per channel, the one that occurs first as the first
// extreme.
void PCMFINDMINMAX(const WAVEFORMATEX* pwfx, const void* block, int32_t bytes, int16_t& leftFirst,
                   int16_t& leftSecond, int16_t& rightFirst, int16_t& rightSecond);

// Byte offset of the sample just after the first crossing of level percent in
// the direction (1 rising, 2 falling) on the channel (0 both, 1 left, 2
// right); -1 when none. The last pair of the block is not tested.
int32_t pcmFindZeroCross(const WAVEFORMATEX* pwfx, const void* block, uint32_t bytes, int32_t channel,
                         int32_t direction, int32_t level);

// Mean and standard deviation per channel, rounded to nearest (halves to even),
// as signed values.
void pcmCalcStatistics(const WAVEFORMATEX* pwfx, const void* block, int32_t bytes, int16_t& leftMean,
                       int16_t& rightMean, int16_t& leftDev, int16_t& rightDev);

// Byte offset of the first frame louder than threshold, or -1.
void pcmFindSilenceEnd(const WAVEFORMATEX* pwfx, const void* block, int32_t bytes, int32_t threshold,
                       int32_t& result);
// Byte offset of the first frame of the quiet run that reaches the end, or -1.
void pcmFindSilenceStart(const WAVEFORMATEX* pwfx, const void* block, int32_t bytes, int32_t threshold,
                         int32_t& result);

}  // namespace mm
