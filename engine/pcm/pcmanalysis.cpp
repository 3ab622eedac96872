/*
 * Each public routine wraps the caller's block in a Block view, which fixes the sample width, the
 * channel count and the number of whole frames, then walks those frames reading samples through
 * it. Samples are compared and summed as signed values (8-bit bytes shifted down by 128). The peak
 * and min/max results are turned back into the block's own form, statistics stay signed, and the
 * level-crossing search compares stored values against a threshold built in stored form. The two
 * silence searches share frame_is_loud and silence_offset, and no state survives a call.
 */
#include "engine/pcm/pcmanalysis.h"

#include <cmath>
#include <cstring>

namespace mm {

namespace {

// One view of a block: its layout and the whole frames that are walked.
struct Block {
    // First byte of the caller's block; it is read only through sample() and stored().
    const uint8_t* p;
    bool eight;
    bool stereo;
    int32_t frame_bytes;
    int32_t walked;  // bytes walked (the count cut as each routine does)
    int32_t frames;

    // Counts above INT32_MAX are clamped, so the unsigned count that pcmFindZeroCross passes still
    // fits.
    Block(const WAVEFORMATEX* f, const void* data, int64_t bytes)
        : p(static_cast<const uint8_t*>(data)), eight(f->wBitsPerSample == 8), stereo(f->nChannels != 1) {
        if (bytes < 0) bytes = 0;
        const int32_t b = static_cast<int32_t>(bytes > INT32_MAX ? INT32_MAX : bytes);
        frame_bytes = (eight ? 1 : 2) * (stereo ? 2 : 1);
        // frame_bytes is 1, 2 or 4, so clearing its low bits rounds down to whole frames: 10 bytes
        // of 16-bit stereo give walked 8 and frames 2, and the two leftover bytes are never read.
        walked = b & ~(frame_bytes - 1);
        frames = walked / frame_bytes;
    }

    // The signed sample of channel ch (0 left, 1 right) in frame i.
    int32_t sample(int32_t i, int ch) const {
        // Channel 1 lies one sample width after channel 0 in its frame; the routines pass ch 1
        // only for stereo blocks.
        const int32_t off = i * frame_bytes + ch * (eight ? 1 : 2);
        // A stored byte 0..255 maps to -128..127, so byte 200 gives 72.
        if (eight) return static_cast<int32_t>(p[off]) - 128;
        int16_t s;
        std::memcpy(&s, p + off, 2);  // little-endian host
        return s;
    }
    // The sample as stored (8-bit: the unsigned byte).
    int32_t stored(int32_t i, int ch) const { return eight ? sample(i, ch) + 128 : sample(i, ch); }
    int32_t offset(int32_t i, int ch) const { return i * frame_bytes + ch * (eight ? 1 : 2); }
    int channels() const { return stereo ? 2 : 1; }
    int16_t silence() const { return eight ? 128 : 0; }
    int16_t own_form(int32_t signed_value) const {
        return static_cast<int16_t>(eight ? signed_value + 128 : signed_value);
    }
};

// Clamps after rounding, so 40000.4 gives 32767 and -1e9 gives -32768.
int16_t round_to_int16(long double v) {
    const long double r = std::nearbyint(v);  // the default mode rounds halves to even
    if (!(r >= -32768.0L)) return -32768;     // also NaN
    if (r > 32767.0L) return 32767;
    return static_cast<int16_t>(r);
}

}  // namespace

// The signed sample is kept, not its magnitude, so a block whose loudest sample is -5 reports -5
// (123 for 8-bit); an empty block leaves kept at 0, giving 128 for 8-bit and 0 for 16-bit.
void PCMFINDPEAK(const WAVEFORMATEX* pwfx, const void* block, int32_t bytes, int16_t& left, int16_t& right) {
    const Block b(pwfx, block, bytes);
    int32_t best[2] = {0, 0};
    int32_t kept[2] = {0, 0};
    for (int32_t i = 0; i < b.frames; ++i)
        for (int ch = 0; ch < b.channels(); ++ch) {
            const int32_t s = b.sample(i, ch);
            const int32_t mag = s < 0 ? -s : s;
            if (mag > best[ch]) {
                best[ch] = mag;
                kept[ch] = s;
            }
        }
    left = b.own_form(kept[0]);
    right = b.stereo ? b.own_form(kept[1]) : left;
}

void PCMFINDMINMAX(const WAVEFORMATEX* pwfx, const void* block, int32_t bytes, int16_t& leftFirst,
                   int16_t& leftSecond, int16_t& rightFirst, int16_t& rightSecond) {
    const Block b(pwfx, block, bytes);
    // An empty block gives silence in the block's own form on all four outputs.
    if (b.frames == 0) {
        leftFirst = leftSecond = rightFirst = rightSecond = b.silence();
        return;
    }
    const int32_t top = b.eight ? 127 : 32767;
    int16_t first[2], second[2];
    for (int ch = 0; ch < b.channels(); ++ch) {
        // The strict comparisons below keep the earliest index of a repeated extreme.
        int32_t mn = top, mx = -top, mn_at = 0, mx_at = 0;
        for (int32_t i = 0; i < b.frames; ++i) {
            const int32_t s = b.sample(i, ch);
            if (s < mn) {
                mn = s;
                mn_at = i;
            }
            if (s > mx) {
                mx = s;
                mx_at = i;
            }
        }
        // Samples 3, 9, -4 give mx_at 1 before mn_at 2, so 9 comes first and -4 second; equal
        // indices, as with a single frame of 10, take the else branch and return 10, 10.
        if (mx_at < mn_at) {
            first[ch] = b.own_form(mx);
            second[ch] = b.own_form(mn);
        } else {
            first[ch] = b.own_form(mn);
            second[ch] = b.own_form(mx);
        }
    }
    leftFirst = first[0];
    leftSecond = second[0];
    rightFirst = b.stereo ? first[1] : first[0];
    rightSecond = b.stereo ? second[1] : second[0];
}

int32_t pcmFindZeroCross(const WAVEFORMATEX* pwfx, const void* block, uint32_t bytes, int32_t channel,
                         int32_t direction, int32_t level) {
    if (direction == 0 || bytes == 0) return -1;
    const Block b(pwfx, block, bytes);
    int64_t lv = level;
    // Falling searches use the negated level, so level 50 falling looks for a drop through -50
    // percent.
    if (direction == 2) lv = -lv;
    // For 8-bit, level 50 gives trunc(63.5) = 63 plus 128 = 191 in stored form, and level -50
    // gives 65; for 16-bit, level 50 gives 16350.
    const int64_t threshold =
        b.eight ? static_cast<int64_t>(std::trunc(static_cast<double>(lv) * 127.0 / 100.0)) + 128 : lv * 327;
    // A rising pair must start below the threshold and end at or above it, so with threshold 191
    // the pair 190, 191 counts and 191, 192 does not.
    auto crossed = [&](int64_t s0, int64_t s1) {
        if (direction == 1) return s0 < threshold && threshold <= s1;
        if (direction == 2) return s0 > threshold && threshold >= s1;
        return false;
    };
    int chans[2];
    int n = 0;
    // Mono ignores channel; for stereo, 0 tests left then right within each frame, 1 tests only
    // left, 2 only right, and any other value returns -1.
    if (!b.stereo) {
        chans[n++] = 0;
    } else if (channel == 0) {
        chans[n++] = 0;
        chans[n++] = 1;
    } else if (channel == 1) {
        chans[n++] = 0;
    } else if (channel == 2) {
        chans[n++] = 1;
    } else {
        return -1;
    }
    // Only while three frames remain from the current one: the block's last
    // pair is never tested.
    for (int32_t i = 0; b.frames - i >= 3; ++i)
        for (int k = 0; k < n; ++k)
            if (crossed(b.stored(i, chans[k]), b.stored(i + 1, chans[k]))) return b.offset(i + 1, chans[k]);
    return -1;
}

void pcmCalcStatistics(const WAVEFORMATEX* pwfx, const void* block, int32_t bytes, int16_t& leftMean,
                       int16_t& rightMean, int16_t& leftDev, int16_t& rightDev) {
    // Outputs are zeroed first, so an empty block yields zeros even for 8-bit data.
    leftMean = rightMean = leftDev = rightDev = 0;
    const Block b(pwfx, block, bytes);
    if (b.frames == 0) return;
    int16_t mean[2] = {0, 0}, dev[2] = {0, 0};
    for (int ch = 0; ch < b.channels(); ++ch) {
        long double sum = 0, squares = 0;
        for (int32_t i = 0; i < b.frames; ++i) {
            const long double s = b.sample(i, ch);
            sum += s;
            squares += s * s;
        }
        const long double m = sum / b.frames;
        // This is the population variance: samples 0 and 2 give mean 1 and 4/2 - 1 = 1, so the
        // deviation is 1.
        long double variance = squares / b.frames - m * m;
        if (variance < 0) variance = 0;  // rounding can leave a tiny negative
        mean[ch] = round_to_int16(m);
        dev[ch] = round_to_int16(std::sqrt(variance));
    }
    leftMean = mean[0];
    leftDev = dev[0];
    rightMean = b.stereo ? mean[1] : mean[0];
    rightDev = b.stereo ? dev[1] : dev[0];
}

namespace {
// A frame is loud when any channel's signed magnitude exceeds threshold; a magnitude equal to
// threshold counts as quiet, so threshold 0 makes any nonzero sample loud.
bool frame_is_loud(const Block& b, int32_t i, int32_t threshold) {
    for (int ch = 0; ch < b.channels(); ++ch) {
        const int32_t s = b.sample(i, ch);
        if ((s < 0 ? -s : s) > threshold) return true;
    }
    return false;
}
// "byte count minus the bytes remaining from that frame on"
int32_t silence_offset(const Block& b, int32_t bytes, int32_t i) {
    // For 8 bytes of 16-bit stereo, frame 1 gives 8 - (8 - 4) = 4, the frame's start; with 10
    // bytes the two bytes beyond walked are added, giving 6.
    return (bytes < 0 ? 0 : bytes) - (b.walked - i * b.frame_bytes);
}
}  // namespace

void pcmFindSilenceEnd(const WAVEFORMATEX* pwfx, const void* block, int32_t bytes, int32_t threshold,
                       int32_t& result) {
    if (threshold < 0) threshold = 0;
    result = -1;
    const Block b(pwfx, block, bytes);
    for (int32_t i = 0; i < b.frames; ++i)
        if (frame_is_loud(b, i, threshold)) {
            result = silence_offset(b, bytes, i);
            return;
        }
}

void pcmFindSilenceStart(const WAVEFORMATEX* pwfx, const void* block, int32_t bytes, int32_t threshold,
                         int32_t& result) {
    if (threshold < 0) threshold = 0;
    result = -1;
    const Block b(pwfx, block, bytes);
    for (int32_t i = 0; i < b.frames; ++i) {
        // Each loud frame drops the run found so far and the next quiet frame starts a new one.
        // The result is therefore the start of the last quiet run, and -1 when the final frame is
        // loud or there are no frames; quiet, loud, quiet, quiet gives frame 2's offset.
        if (frame_is_loud(b, i, threshold))
            result = -1;
        else if (result == -1)
            result = silence_offset(b, bytes, i);
    }
}

}  // namespace mm
