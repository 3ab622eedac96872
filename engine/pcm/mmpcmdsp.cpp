/*
 * Applies fixed-point volume to single samples and to whole blocks, mixes several source buffers
 * into one through a saturated scratch sum, resamples by repeating or skipping whole frames, and
 * reverses frames in place. The public entry points dispatch on the WAVEFORMATEX layout to width-
 * and channel-specific forms, and these all funnel into a few private loops that share one scaling
 * helper. The per-sample routines record limiting in a thread-local flag. The block routines
 * return limiting as their result instead and never touch that flag.
 */
#include "engine/pcm/mmpcmdsp.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "engine/chain/mmglobalmem.h"

namespace mm {

namespace {

// Volume that leaves a sample unchanged, since (s x 16384) >> 14 == s, so the block routines skip
// the work at this value; 8192 halves a sample.
constexpr int32_t kUnity = 16384;

// Only the per-sample routines set this. Being thread_local, each thread sees and clears its own
// copy.
thread_local bool tlsPcmOverflow = false;

// Goes through memcpy so an unaligned buffer offset is allowed; the value is read in host byte
// order.
int16_t get16(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Truncates to 16 bits; callers pass values already limited to -32768 .. 32767.
void put16(uint8_t* p, int32_t v) {
    const int16_t s = static_cast<int16_t>(v);
    std::memcpy(p, &s, sizeof s);
}

// (s x v) >> 14 limited to lo .. hi; `clipped` set when limited.
int32_t scale(int64_t s, int32_t v, int32_t lo, int32_t hi, bool& clipped) {
    // The shift is arithmetic on the 64-bit product, so negative results round toward minus
    // infinity: s = -3, v = 8192 gives -24576 >> 14 = -2.
    const int64_t r = (s * v) >> 14;
    // For example, s = 100 and v = 32768 give 200, which is above 127, so the 8-bit forms return
    // 127; clipped is only ever set here, never reset.
    if (r < lo || r > hi) {
        clipped = true;
        return r < lo ? lo : hi;
    }
    return static_cast<int32_t>(r);
}

// Block volume over `samples` samples; the volume alternates between the
// first and second sample of each frame for `channels` 2.
bool volume8(uint8_t* p, int32_t samples, int channels, int32_t left, int32_t right) {
    bool clipped = false;
    for (int32_t i = 0; i < samples; ++i) {
        // In stereo, odd indices are the second sample of each frame and take the right volume;
        // mono passes the same value for both.
        const int32_t v = (channels == 2 && (i & 1)) ? right : left;
        // Centres the unsigned byte on 0 before scaling and re-biases it after, so 128 stays
        // silence at any volume.
        p[i] = static_cast<uint8_t>(scale(int32_t{p[i]} - 128, v, -128, 127, clipped) + 128);
    }
    return clipped;
}

bool volume16(uint8_t* p, int32_t samples, int channels, int32_t left, int32_t right) {
    bool clipped = false;
    for (int32_t i = 0; i < samples; ++i) {
        const int32_t v = (channels == 2 && (i & 1)) ? right : left;
        put16(p + 2 * i, scale(get16(p + 2 * i), v, -32768, 32767, clipped));
    }
    return clipped;
}

// A null format counts as not PCM, so each dispatcher returns its neutral result for it.
bool is_pcm(const WAVEFORMATEX* f) {
    return f && f->wFormatTag == WAVE_FORMAT_PCM;
}

// The mixers over `samples` samples; the volume of sample i is the left one
// when `stereo` is false or i is even.
bool mix8(void* dest, void* mix, const TMMMixPool* pool, int32_t n, int32_t bytes, int32_t samples,
          bool stereo) {
    auto* out = static_cast<uint8_t*>(dest);
    if (bytes <= 0) return false;
    // With no sources the output is filled with 8-bit silence, and the scratch is not used.
    if (n <= 0) {
        std::memset(out, 128, static_cast<size_t>(bytes));
        return false;
    }
    // One 16-bit sum per sample in the scratch, summed in 32 bits and kept
    // saturated, so that no count of sources wraps it.
    auto* sums = static_cast<uint8_t*>(mix);
    for (int32_t i = 0; i < samples; ++i) {
        int32_t sum = 0;
        // Summed over centred values, so three sources at 255 give 381; the clamp acts only once
        // the sum passes 32767.
        for (int32_t k = n - 1; k >= 0; --k)
            sum += int32_t{static_cast<const uint8_t*>(pool->Buffers[k])[i]} - 128;
        // Sum i sits at scratch byte 2i, which is why Mix needs 2 x Bytes bytes for 8-bit data.
        put16(sums + 2 * i, std::clamp(sum, -32768, 32767));
    }
    bool clipped = false;
    for (int32_t i = 0; i < samples; ++i) {
        const int32_t v = (stereo && (i & 1)) ? pool->RightVolume : pool->LeftVolume;
        // The master volume then limits the sum to the 8-bit range: two sources at +100 at unity
        // volume sum to 200, come out as 127, and set clipped.
        out[i] = static_cast<uint8_t>(scale(get16(sums + 2 * i), v, -128, 127, clipped) + 128);
    }
    return clipped;
}

bool mix16(void* dest, void* mix, const TMMMixPool* pool, int32_t n, int32_t bytes, int32_t samples,
           bool stereo) {
    auto* out = static_cast<uint8_t*>(dest);
    if (bytes <= 0) return false;
    if (n <= 0) {
        // 16-bit silence is all zero bytes.
        std::memset(out, 0, static_cast<size_t>(bytes));
        return false;
    }
    // One 32-bit sum per sample in the scratch, summed in 64 bits and kept
    // saturated.
    auto* sums = static_cast<uint8_t*>(mix);
    for (int32_t i = 0; i < samples; ++i) {
        int64_t sum = 0;
        for (int32_t k = n - 1; k >= 0; --k)
            sum += get16(static_cast<const uint8_t*>(pool->Buffers[k]) + 2 * i);
        // Each 2-byte sample gets a 4-byte sum, which fits the same 2 x Bytes of scratch.
        const int32_t s = static_cast<int32_t>(std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(),
                                                                   std::numeric_limits<int32_t>::max()));
        std::memcpy(sums + 4 * i, &s, sizeof s);
    }
    // At unity the scale step is skipped and the sum is only limited. For mono the right volume is
    // ignored, because every sample takes the left one.
    const bool unity = pool->LeftVolume == kUnity && (!stereo || pool->RightVolume == kUnity);
    bool clipped = false;
    for (int32_t i = 0; i < samples; ++i) {
        int32_t s;
        std::memcpy(&s, sums + 4 * i, sizeof s);
        if (unity) {
            // Sources at 30000 and 10000 sum to 40000, which is stored as 32767 with clipped set.
            if (s < -32768 || s > 32767) clipped = true;
            put16(out + 2 * i, std::clamp(s, -32768, 32767));
        } else {
            const int32_t v = (stereo && (i & 1)) ? pool->RightVolume : pool->LeftVolume;
            put16(out + 2 * i, scale(s, v, -32768, 32767, clipped));
        }
    }
    return clipped;
}

// Pitch change over frames of f bytes.
int32_t pitch(const void* src, void* dst, int32_t& src_left, int32_t& dst_left, int32_t& fraction,
              int32_t step, int32_t f) {
    // Less than one frame of source or of room, or a step of 0 or below, writes nothing and leaves
    // the counts and the fraction as they were.
    if (src_left < f || dst_left < f || step <= 0) return 0;
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    // Works on 64-bit copies so the byte counts and the fraction cannot wrap inside the loop; the
    // caller's values change only at the end.
    int64_t left = src_left, room = dst_left, frac = fraction;
    do {
        // The current frame is copied before stepping, so a call that passes the entry check
        // writes at least one frame.
        std::memcpy(d, s, static_cast<size_t>(f));
        d += f;
        room -= f;
        frac += step;
        if (frac >= 65536) {
            // The integer part of the fraction is the number of source frames to advance. With
            // Step 98304 (1.5) from 0, the first pass advances 1 and keeps 32768; the next gives
            // 131072, advances 2 and keeps 0.
            const int64_t advance = frac >> 16;
            frac &= 0xFFFF;
            left -= advance * f;
            // Stops before moving the pointer when less than a frame of source remains, so s is
            // not advanced past the last whole frame; left may end negative.
            if (left < f) break;
            s += advance * f;
        }
    } while (room >= f);
    // Bytes written equal the room consumed, a multiple of f.
    const int32_t written = static_cast<int32_t>(dst_left - room);
    // A large advance can push left far below zero, so it is bounded to the int32 minimum before
    // narrowing.
    src_left = static_cast<int32_t>(std::max<int64_t>(left, std::numeric_limits<int32_t>::min()));
    dst_left = static_cast<int32_t>(room);
    fraction = static_cast<int32_t>(frac);
    return written;
}

}  // namespace

// Reads only the calling thread's flag; clipping on another thread does not show here.
bool PcmOverflow() {
    return tlsPcmOverflow;
}
void ClearPcmOverflow() {
    tlsPcmOverflow = false;
}

// Takes 16 bits so that a sum of centred 8-bit samples, such as 200, can be passed in and limited
// to 127.
int16_t pcmSampleClip8(int16_t Value) {
    if (Value < -128 || Value > 127) {
        tlsPcmOverflow = true;
        return Value < -128 ? -128 : 127;
    }
    return Value;
}

// 40000 returns 32767 and sets the flag; an in-range value leaves the flag as it was.
int32_t pcmSampleClip16(int32_t Value) {
    if (Value < -32768 || Value > 32767) {
        tlsPcmOverflow = true;
        return Value < -32768 ? -32768 : 32767;
    }
    return Value;
}

// The byte is centred, scaled and re-biased: 192 at volume 8192 gives 64 x 8192 >> 14 = 32, so the
// result is 160.
uint8_t pcmSampleVolume8(uint8_t Sample, int32_t Volume) {
    bool clipped = false;
    const int32_t v = scale(int32_t{Sample} - 128, Volume, -128, 127, clipped);
    if (clipped) tlsPcmOverflow = true;
    return static_cast<uint8_t>(v + 128);
}

// Reports limiting through the thread's flag rather than a return value, so a caller checks
// PcmOverflow after a run.
int16_t pcmSampleVolume16(int16_t Sample, int32_t Volume) {
    bool clipped = false;
    const int32_t v = scale(Sample, Volume, -32768, 32767, clipped);
    if (clipped) tlsPcmOverflow = true;
    return static_cast<int16_t>(v);
}

bool PCMVOLUME8M(void* Buffer, int32_t Bytes, int32_t Volume) {
    // Unity volume and empty blocks return false without touching the data.
    if (Volume == kUnity || Bytes <= 0) return false;
    return volume8(static_cast<uint8_t*>(Buffer), Bytes, 1, Volume, Volume);
}

bool PCMVOLUME8S(void* Buffer, int32_t Bytes, int32_t LeftVolume, int32_t RightVolume) {
    if ((LeftVolume == kUnity && RightVolume == kUnity) || Bytes <= 0) return false;
    // Bytes / 2 * 2 drops a trailing odd byte so that only whole stereo frames are scaled; 7 bytes
    // are treated as 6.
    return volume8(static_cast<uint8_t*>(Buffer), Bytes / 2 * 2, 2, LeftVolume, RightVolume);
}

bool PCMVOLUME16M(void* Buffer, int32_t Bytes, int32_t Volume) {
    if (Volume == kUnity || Bytes <= 0) return false;
    // The sample count is half the bytes; an odd last byte is left alone.
    return volume16(static_cast<uint8_t*>(Buffer), Bytes / 2, 1, Volume, Volume);
}

bool PCMVOLUME16S(void* Buffer, int32_t Bytes, int32_t LeftVolume, int32_t RightVolume) {
    if ((LeftVolume == kUnity && RightVolume == kUnity) || Bytes <= 0) return false;
    // Bytes / 4 * 2 counts the samples in whole 4-byte frames: 10 bytes give 4 samples and leave
    // the last 2 bytes untouched.
    return volume16(static_cast<uint8_t*>(Buffer), Bytes / 4 * 2, 2, LeftVolume, RightVolume);
}

bool pcmVolume(const WAVEFORMATEX* pwfx, void* Buffer, int32_t Bytes, int32_t LeftVolume,
               int32_t RightVolume) {
    if (!is_pcm(pwfx)) return false;
    // Any width other than 8 is handled as 16-bit, and any channel count other than 1 as stereo.
    if (pwfx->wBitsPerSample == 8)
        return pwfx->nChannels == 1 ? PCMVOLUME8M(Buffer, Bytes, LeftVolume)
                                    : PCMVOLUME8S(Buffer, Bytes, LeftVolume, RightVolume);
    return pwfx->nChannels == 1 ? PCMVOLUME16M(Buffer, Bytes, LeftVolume)
                                : PCMVOLUME16S(Buffer, Bytes, LeftVolume, RightVolume);
}

TMMMixPool* pcmAllocMixPool(int32_t n) {
    if (n < 0) return nullptr;
    // The size is counted from the start of Buffers, so the struct's own one-element array is not
    // added twice; n = 0 still leaves one pointer slot.
    const size_t size = offsetof(TMMMixPool, Buffers) + (static_cast<size_t>(n) + 1) * sizeof(void*);
    return static_cast<TMMMixPool*>(GlobalAllocMem(size));
}

bool PCMMIXIT8(void* Dest, void* Mix, const TMMMixPool* Pool, int32_t Sources, int32_t Bytes) {
    return mix8(Dest, Mix, Pool, Sources, Bytes, Bytes / 2 * 2, true);
}

bool PCMMIXIT16(void* Dest, void* Mix, const TMMMixPool* Pool, int32_t Sources, int32_t Bytes) {
    return mix16(Dest, Mix, Pool, Sources, Bytes, Bytes / 4 * 2, true);
}

bool pcmMixIt(const WAVEFORMATEX* pwfx, void* Dest, void* Mix, const TMMMixPool* Pool, int32_t Sources,
              int32_t Bytes) {
    if (!is_pcm(pwfx)) return false;
    // For mono, the private mixers are called directly, with each byte (8-bit) or each 2 bytes
    // (16-bit) treated as one sample.
    const bool mono = pwfx->nChannels == 1;
    if (pwfx->wBitsPerSample == 8)
        return mono ? mix8(Dest, Mix, Pool, Sources, Bytes, Bytes, false)
                    : PCMMIXIT8(Dest, Mix, Pool, Sources, Bytes);
    return mono ? mix16(Dest, Mix, Pool, Sources, Bytes, Bytes / 2, false)
                : PCMMIXIT16(Dest, Mix, Pool, Sources, Bytes);
}

int32_t PCMPITCHCHANGE8M(const void* Src, void* Dst, int32_t& SrcBytesLeft, int32_t& DstBytesLeft,
                         int32_t& Fraction, int32_t Step) {
    return pitch(Src, Dst, SrcBytesLeft, DstBytesLeft, Fraction, Step, 1);
}

int32_t PCMPITCHCHANGE8S(const void* Src, void* Dst, int32_t& SrcBytesLeft, int32_t& DstBytesLeft,
                         int32_t& Fraction, int32_t Step) {
    // 8-bit stereo and 16-bit mono both have 2-byte frames, so this form and the 16M form run the
    // same loop.
    return pitch(Src, Dst, SrcBytesLeft, DstBytesLeft, Fraction, Step, 2);
}

int32_t PCMPITCHCHANGE16M(const void* Src, void* Dst, int32_t& SrcBytesLeft, int32_t& DstBytesLeft,
                          int32_t& Fraction, int32_t Step) {
    return pitch(Src, Dst, SrcBytesLeft, DstBytesLeft, Fraction, Step, 2);
}

int32_t PCMPITCHCHANGE16S(const void* Src, void* Dst, int32_t& SrcBytesLeft, int32_t& DstBytesLeft,
                          int32_t& Fraction, int32_t Step) {
    // 4-byte frames keep both 16-bit channels of a frame together.
    return pitch(Src, Dst, SrcBytesLeft, DstBytesLeft, Fraction, Step, 4);
}

int32_t pcmPitchChange(const WAVEFORMATEX* pwfx, const void* Src, void* Dst, int32_t& SrcBytesLeft,
                       int32_t& DstBytesLeft, int32_t& Fraction, int32_t Step) {
    if (!is_pcm(pwfx)) return 0;
    const bool mono = pwfx->nChannels == 1;
    // As in pcmVolume, widths other than 8 go to the 16-bit forms.
    if (pwfx->wBitsPerSample == 8)
        return mono ? PCMPITCHCHANGE8M(Src, Dst, SrcBytesLeft, DstBytesLeft, Fraction, Step)
                    : PCMPITCHCHANGE8S(Src, Dst, SrcBytesLeft, DstBytesLeft, Fraction, Step);
    return mono ? PCMPITCHCHANGE16M(Src, Dst, SrcBytesLeft, DstBytesLeft, Fraction, Step)
                : PCMPITCHCHANGE16S(Src, Dst, SrcBytesLeft, DstBytesLeft, Fraction, Step);
}

void pcmReverse(const WAVEFORMATEX* pwfx, void* Buffer, int32_t Bytes) {
    if (!is_pcm(pwfx) || Bytes <= 0) return;
    // The frame size is 1, 2 or 4 bytes, and tmp holds the largest.
    const int32_t f = (pwfx->wBitsPerSample == 8 ? 1 : 2) * (pwfx->nChannels == 1 ? 1 : 2);
    auto* p = static_cast<uint8_t*>(Buffer);
    // Bytes past the last whole frame are never touched.
    const int32_t frames = Bytes / f;
    uint8_t tmp[4];
    // Swaps inward from both ends. With an odd frame count the middle frame stays put, and fewer
    // than two frames do nothing.
    for (int32_t i = 0, j = frames - 1; i < j; ++i, --j) {
        std::memcpy(tmp, p + i * f, static_cast<size_t>(f));
        std::memcpy(p + i * f, p + j * f, static_cast<size_t>(f));
        std::memcpy(p + j * f, tmp, static_cast<size_t>(f));
    }
}

}  // namespace mm
