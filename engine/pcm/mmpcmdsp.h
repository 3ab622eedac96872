// PCM processing: per-sample clipping and volume, volume over whole blocks,
// mixing several sources with a master volume, pitch change by resampling
// with a 16.16 fixed-point step, and reversing a block.
//
// Volumes are int32 with 16384 as unity; a sample s (8-bit: byte - 128) at
// volume v is (s x v) >> 14, taken in 64 bits, limited to the sample's range.
// Samples: 8-bit unsigned with 128 as silence, 16-bit signed little-endian;
// stereo frames left first.
//
// Clipping is reported, never raised: the sample routines set the clip flag,
// the block routines return whether they limited a sample. The clip flag is
// per thread (PcmOverflow / ClearPcmOverflow): the sample routines only set
// it, so a user clears it before the work it wants to watch.
//
// Thread contract: free functions over caller-owned buffers without shared
// state; any thread, several at once. Buffer sizes are not checked: the byte
// counts must match the buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/mmsystem.h"

namespace mm {

// The calling thread's clip flag.
bool PcmOverflow();
void ClearPcmOverflow();

// The value limited to -128 .. 127 / -32768 .. 32767; the flag set when limited.
int16_t pcmSampleClip8(int16_t Value);
int32_t pcmSampleClip16(int32_t Value);
// A sample at a volume (the 8-bit one in its stored form 0 .. 255).
uint8_t pcmSampleVolume8(uint8_t Sample, int32_t Volume);
int16_t pcmSampleVolume16(int16_t Sample, int32_t Volume);

// In place; true when any sample was limited. Unity volume leaves the data.
// The stereo forms put the left volume on the first sample of each frame.
bool PCMVOLUME8M(void* Buffer, int32_t Bytes, int32_t Volume);
bool PCMVOLUME8S(void* Buffer, int32_t Bytes, int32_t LeftVolume, int32_t RightVolume);
bool PCMVOLUME16M(void* Buffer, int32_t Bytes, int32_t Volume);
bool PCMVOLUME16S(void* Buffer, int32_t Bytes, int32_t LeftVolume, int32_t RightVolume);
// False for a null or non-PCM format; else the form for the layout (mono
// takes the left volume).
bool pcmVolume(const WAVEFORMATEX* pwfx, void* Buffer, int32_t Bytes, int32_t LeftVolume,
               int32_t RightVolume);

// The master volumes and one pointer per source, in source order.
struct TMMMixPool {
    int32_t LeftVolume;
    int32_t RightVolume;
    const void* Buffers[1];  // room for the pool's count follows
};
// A zero-filled pool with room for n + 1 source pointers, from the global
// heap (free it with GlobalFreeMem); null for n < 0. Raises std::bad_alloc
// when the heap is exhausted.
TMMMixPool* pcmAllocMixPool(int32_t n);

// Adds n sources of Bytes bytes each (in the output's format) into Dest and
// applies the pool's volumes; Mix is scratch of 2 x Bytes bytes. True when
// any output sample was limited. With no source, Dest becomes silence.
// The PCMMIXIT forms are for stereo (left volume on the first sample of each
// frame, whole frames); pcmMixIt also takes mono, where every sample gets
// the left volume. pcmMixIt is false for a null or non-PCM format.
bool PCMMIXIT8(void* Dest, void* Mix, const TMMMixPool* Pool, int32_t Sources, int32_t Bytes);
bool PCMMIXIT16(void* Dest, void* Mix, const TMMMixPool* Pool, int32_t Sources, int32_t Bytes);
bool pcmMixIt(const WAVEFORMATEX* pwfx, void* Dest, void* Mix, const TMMMixPool* Pool, int32_t Sources,
              int32_t Bytes);

// Copies the source frame at or before each position to the destination,
// stepping the 16.16 fraction by Step (65536: same pitch); the counts and the
// fraction are the caller's, so the next call goes on where this one ended.
// Only whole frames are read and written: fewer than a frame of source or
// room left counts as none. A step of 0 or below changes nothing. Returns the
// destination bytes written.
int32_t PCMPITCHCHANGE8M(const void* Src, void* Dst, int32_t& SrcBytesLeft, int32_t& DstBytesLeft,
                         int32_t& Fraction, int32_t Step);
int32_t PCMPITCHCHANGE8S(const void* Src, void* Dst, int32_t& SrcBytesLeft, int32_t& DstBytesLeft,
                         int32_t& Fraction, int32_t Step);
int32_t PCMPITCHCHANGE16M(const void* Src, void* Dst, int32_t& SrcBytesLeft, int32_t& DstBytesLeft,
                          int32_t& Fraction, int32_t Step);
int32_t PCMPITCHCHANGE16S(const void* Src, void* Dst, int32_t& SrcBytesLeft, int32_t& DstBytesLeft,
                          int32_t& Fraction, int32_t Step);
// 0 for a null or non-PCM format; else the form for the layout.
int32_t pcmPitchChange(const WAVEFORMATEX* pwfx, const void* Src, void* Dst, int32_t& SrcBytesLeft,
                       int32_t& DstBytesLeft, int32_t& Fraction, int32_t Step);

// Reverses the order of the whole frames in place; a partial frame at the
// end stays where it is. Nothing for a null or non-PCM format.
void pcmReverse(const WAVEFORMATEX* pwfx, void* Buffer, int32_t Bytes);

}  // namespace mm
