/*
 * Implements the Microsoft ADPCM (tag 2) block codec over little-endian byte buffers: it checks
 * and builds format headers, decodes 4-bit blocks into 8- or 16-bit PCM, and encodes PCM back into
 * blocks. Each block starts with, for every channel, a predictor index byte, then the channels'
 * 16-bit steps, newer samples (s1) and older samples (s2), followed by 4-bit codes interleaved by
 * channel, high nibble first. Decoder and encoder share predict, next_step and clamp16, so the
 * encoder's reconstruction follows the same sample and step sequence the decoder will produce.
 * adpcmBlockFrames gives the frame count of whole and partial blocks to both the decoder and its
 * callers.
 */
#include "engine/convert/mmadpcm.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/pcm/mmpcmsup.h"

namespace mm {

// adpcmIsValidFormat accepts only headers whose pairs equal this table, so coefficients read from
// a valid header are these values, scaled by 256.
const ADPCMCOEFSET ADPCMStandardCoef[ADPCMNumCoef] = {{256, 0}, {512, -256}, {0, 0},     {192, 64},
                                                      {240, 0}, {460, -208}, {392, -232}};

namespace {

// Indexed by the unsigned nibble, so codes -8..-1 use entries 8..15; the factor is over 256, e.g.
// code 0 shrinks the step to 230/256 and code -8 (nibble 8) triples it.
constexpr int32_t kAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                     768, 614, 512, 409, 307, 230, 230, 230};
// Floor for every adapted and first step, so a run of small codes can never drive the step to 0.
constexpr int32_t kMinStep = 16;
// No real stream comes near it; it keeps step x 768 and code x step inside
// 32 bits whatever a header or a run of codes says.
constexpr int32_t kMaxStep = INT32_MAX / 768;
// Byte offsets in the extended header: samples per block just after cbSize, then the coefficient
// count, then 4-byte coefficient pairs.
constexpr size_t kSpbAt = 18, kNumCoefAt = 20, kCoefAt = 22;

int32_t get16s(const uint8_t* p) {
    // Reads a little-endian 16-bit value and sign-extends it, e.g. bytes FF FF give -1.
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}
int32_t get16u(const uint8_t* p) {
    return p[0] | (p[1] << 8);
}
void put16(uint8_t* p, int32_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}
const uint8_t* bytes_of(const WAVEFORMATEX* f) {
    return reinterpret_cast<const uint8_t*>(f);
}

// The 7-byte-per-channel header holds two samples per channel and every other byte holds two
// codes: mono at 256 bytes gives (256-7)*2+2 = 500, stereo at 512 also 500.
int32_t max_samples_per_block(int32_t channels, int32_t align) {
    return (align - 7 * channels) * 2 / channels + 2;
}

// Widened to 64 bits before the multiply; e.g. step 100 with nibble 8 gives 100*768>>8 = 300.
int32_t next_step(int32_t step, int32_t nibble) {
    return std::clamp(static_cast<int32_t>((int64_t(kAdaptation[nibble]) * step) >> 8), kMinStep, kMaxStep);
}

// Coefficients are over 256, so pair {512,-256} predicts 2*s1 - s2.
int32_t predict(int32_t s1, int32_t s2, int32_t c1, int32_t c2) {
    return static_cast<int32_t>((int64_t(s1) * c1 + int64_t(s2) * c2) >> 8);
}

int32_t clamp16(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, -32768, 32767));
}

bool is_pcm_of_width(const WAVEFORMATEX* f) {
    return f && f->wFormatTag == WAVE_FORMAT_PCM && (f->wBitsPerSample == 8 || f->wBitsPerSample == 16);
}

// Maps 16-bit to unsigned 8-bit: -32768 gives 0, 32767 gives 255, and -1 gives 128, since the
// division truncates toward zero.
void put_sample(uint8_t*& out, int32_t s, bool eight) {
    if (eight) {
        *out++ = static_cast<uint8_t>(s / 256 + 128);
    } else {
        put16(out, s);
        out += 2;
    }
}

}  // namespace

// The 1..4 channel limit matches the four-slot arrays in the decoder and encoder, and cbSize is
// checked before any extended field is read.
bool adpcmIsValidFormat(const WAVEFORMATEX* pwfx) {
    if (!pwfx || pwfx->wFormatTag != WAVE_FORMAT_ADPCM || pwfx->wBitsPerSample != 4) return false;
    const int32_t ch = pwfx->nChannels;
    if (ch < 1 || ch > 4 || pwfx->cbSize < ADPCMExtraBytes) return false;
    const uint8_t* b = bytes_of(pwfx);
    if (get16u(b + kNumCoefAt) != ADPCMNumCoef) return false;
    for (int i = 0; i < ADPCMNumCoef; ++i) {
        if (get16s(b + kCoefAt + 4 * i) != ADPCMStandardCoef[i].iCoef1 ||
            get16s(b + kCoefAt + 4 * i + 2) != ADPCMStandardCoef[i].iCoef2)
            return false;
    }
    const int32_t spb = get16u(b + kSpbAt);
    return pwfx->nBlockAlign >= 7 * ch && spb >= 2 && spb <= max_samples_per_block(ch, pwfx->nBlockAlign);
}

int32_t adpcmSamplesPerBlock(const WAVEFORMATEX* pwfx) {
    return get16u(bytes_of(pwfx) + kSpbAt);
}

// A partial block counts only the frames its bytes fully hold, e.g. mono with 100 bytes gives
// 2+(100-7)*2 = 188, capped at spb; less than a header gives 0.
int32_t adpcmBlockFrames(const WAVEFORMATEX* pwfx, int32_t bytes) {
    const int32_t ch = pwfx->nChannels, spb = adpcmSamplesPerBlock(pwfx);
    if (bytes >= pwfx->nBlockAlign) return spb;
    if (bytes < 7 * ch) return 0;
    return std::min(spb, 2 + (bytes - 7 * ch) * 2 / ch);
}

// A PCM source yields an ADPCM header and an ADPCM source a PCM header; Channels and SampleRate at
// 0 or below keep the source's value, and Bits is used only for the PCM result, defaulting to 16.
// The PCM branch writes the coefficient table, so pwfxDst must have room for the extended header.
bool adpcmBuildFormatHeader(const WAVEFORMATEX* pwfxSrc, WAVEFORMATEX* pwfxDst, int32_t Bits,
                            int32_t Channels, int32_t SampleRate) {
    if (!pwfxSrc || !pwfxDst) return false;
    if (pwfxSrc->wFormatTag == WAVE_FORMAT_PCM) {
        if (!pcmIsValidFormat(pwfxSrc)) return false;
        const int64_t ch = Channels > 0 ? Channels : pwfxSrc->nChannels;
        const int64_t r = SampleRate > 0 ? int64_t(SampleRate) : int64_t(pwfxSrc->nSamplesPerSec);
        if (ch < 1 || ch > 4) return false;
        // E.g. stereo at 44100: align 2*256*4 = 2048, spb 2036, d 44100, avg 44100 + 14*22 =
        // 44408.
        const int64_t align = ch * 256 * (r > 11025 ? r / 11000 : 1);
        if (align > 0xFFFF) return false;
        const int64_t spb = (align - 7 * ch) * 8 / (4 * ch) + 2;
        const int64_t d = 4 * ch * r / 8;
        const int64_t avg = d + 7 * ch * (d / align + 1);
        uint8_t* b = reinterpret_cast<uint8_t*>(pwfxDst);
        put16(b + 0, WAVE_FORMAT_ADPCM);
        put16(b + 2, int32_t(ch));
        put32(b + 4, uint32_t(r));
        put32(b + 8, uint32_t(avg));
        put16(b + 12, int32_t(align));
        put16(b + 14, 4);
        put16(b + 16, ADPCMExtraBytes);
        put16(b + kSpbAt, int32_t(spb));
        put16(b + kNumCoefAt, ADPCMNumCoef);
        for (int i = 0; i < ADPCMNumCoef; ++i) {
            put16(b + kCoefAt + 4 * i, ADPCMStandardCoef[i].iCoef1);
            put16(b + kCoefAt + 4 * i + 2, ADPCMStandardCoef[i].iCoef2);
        }
        return true;
    }
    if (!adpcmIsValidFormat(pwfxSrc)) return false;
    const int32_t bits = Bits > 0 ? Bits : 16;
    const int32_t ch = Channels > 0 ? Channels : pwfxSrc->nChannels;
    const int64_t r = SampleRate > 0 ? int64_t(SampleRate) : int64_t(pwfxSrc->nSamplesPerSec);
    // Range checks before the narrowing casts to the header's field widths.
    if (bits > 0xFFFF || ch > 0xFFFF || r > INT32_MAX) return false;
    pcmBuildWaveHeader(pwfxDst, uint16_t(bits), uint16_t(ch), int32_t(r));
    return true;
}

// Returns PCM bytes written, whole frames only; it stops early when Dst has no room for the next
// frame, and returns 0 for a bad format or pointer or for any block with a bad predictor index,
// even after earlier blocks were written.
int32_t adpcmDecode4Bit(const WAVEFORMATEX* pwfADPCM, const WAVEFORMATEX* pwfPCM, const void* Src, void* Dst,
                        int32_t SrcBytes, int32_t DstBytes) {
    if (!adpcmIsValidFormat(pwfADPCM) || !is_pcm_of_width(pwfPCM) || !Src || !Dst) return 0;
    const int32_t ch = pwfADPCM->nChannels, align = pwfADPCM->nBlockAlign, head = 7 * ch;
    const bool eight = pwfPCM->wBitsPerSample == 8;
    const int32_t frame_bytes = ch * (eight ? 1 : 2);
    const uint8_t* coef = bytes_of(pwfADPCM) + kCoefAt;
    const auto* src = static_cast<const uint8_t*>(Src);
    auto* out = static_cast<uint8_t*>(Dst);
    int32_t written = 0;

    // A short last block is decoded for the frames it holds; one too short for a header ends the
    // loop.
    for (int64_t at = 0; at < SrcBytes; at += align) {
        const int32_t bytes = int32_t(std::min<int64_t>(align, SrcBytes - at));
        const int32_t frames = adpcmBlockFrames(pwfADPCM, bytes);
        if (frames == 0) break;
        const uint8_t* blk = src + at;
        int32_t c1[4], c2[4], step[4], s1[4], s2[4];
        for (int32_t c = 0; c < ch; ++c) {
            const int32_t index = blk[c];
            if (index >= ADPCMNumCoef) return 0;
            c1[c] = get16s(coef + 4 * index);
            c2[c] = get16s(coef + 4 * index + 2);
            // Header fields are grouped by field, not by channel: all steps, then all s1, then all
            // s2.
            step[c] = get16s(blk + ch + 2 * c);
            s1[c] = get16s(blk + 3 * ch + 2 * c);
            s2[c] = get16s(blk + 5 * ch + 2 * c);
        }
        const uint8_t* codes = blk + head;
        for (int32_t f = 0; f < frames; ++f) {
            // Checked before the frame, so a frame is never split across the limit.
            if (int64_t(written) + frame_bytes > DstBytes) return written;
            for (int32_t c = 0; c < ch; ++c) {
                if (f == 0) {
                    put_sample(out, s2[c], eight);
                } else if (f == 1) {
                    put_sample(out, s1[c], eight);
                } else {
                    const int32_t k = (f - 2) * ch + c;
                    // k counts codes across channels; even k takes the high nibble, e.g. stereo
                    // frame 2 reads left from the high and right from the low nibble of the first
                    // code byte.
                    const int32_t nibble = (k & 1) ? codes[k >> 1] & 0xF : codes[k >> 1] >> 4;
                    const int32_t signed_code = nibble >= 8 ? nibble - 16 : nibble;
                    const int32_t s = clamp16(int64_t(predict(s1[c], s2[c], c1[c], c2[c])) +
                                              int64_t(signed_code) * step[c]);
                    // The sample uses the old step; only then does the step adapt.
                    step[c] = next_step(step[c], nibble);
                    s2[c] = s1[c];
                    s1[c] = s;
                    put_sample(out, s, eight);
                }
            }
            written += frame_bytes;
        }
    }
    return written;
}

// Derives a first step from the first five samples: three predictions of x[i+2] from x[i+1] and
// x[i], with the absolute error sum divided by 12 and clamped so it fits the signed 16-bit header
// field.
int32_t FirstDelta(int32_t coef1, int32_t coef2, const int32_t x[5]) {
    int64_t sum = 0;
    for (int i = 0; i < 3; ++i) {
        const int64_t p = (int64_t(x[i]) * coef2 + int64_t(x[i + 1]) * coef1) >> 8;
        sum += std::llabs(p - x[i + 2]);
    }
    return static_cast<int32_t>(std::clamp<int64_t>(sum / 12, kMinStep, 32767));
}

namespace {

struct EncodeShape {
    int32_t ch, spb, align, frame_bytes;
    bool eight;
};

// The PCM must have as many channels as the ADPCM format, since samples are taken frame by frame
// without remapping.
bool encode_shape(const WAVEFORMATEX* pcm, const WAVEFORMATEX* adpcm, EncodeShape& s) {
    if (!adpcmIsValidFormat(adpcm) || !is_pcm_of_width(pcm) || pcm->nChannels != adpcm->nChannels)
        return false;
    s.ch = adpcm->nChannels;
    s.spb = adpcmSamplesPerBlock(adpcm);
    s.align = adpcm->nBlockAlign;
    s.eight = pcm->wBitsPerSample == 8;
    s.frame_bytes = s.ch * (s.eight ? 1 : 2);
    return true;
}

// One channel's coder while a block is encoded.
struct Channel {
    int32_t c1, c2, step, s1, s2;
    // Codes input x; returns the 4-bit code and the reconstruction in `out`.
    int32_t code(int32_t x, int32_t& out) {
        const int32_t p = predict(s1, s2, c1, c2);
        // Quantises toward zero, e.g. x-p = 250 with step 100 gives code 2 and reconstruction
        // p+200; c & 15 then gives the nibble the decoder reads.
        const int32_t c = std::clamp<int32_t>((x - p) / step, -8, 7);
        out = clamp16(int64_t(p) + int64_t(step) * c);
        step = next_step(step, c & 15);
        s2 = s1;
        s1 = out;
        return c & 15;
    }
};

}  // namespace

// Counts whole frames and rounds up to whole blocks, e.g. 16-bit stereo 10000 bytes: 2500 frames,
// 5 blocks of spb 500; a short last block writes less, so this is an upper bound for Dst.
int32_t adpcmEncodeBound(const WAVEFORMATEX* pwfPCM, const WAVEFORMATEX* pwfADPCM, int32_t SrcBytes) {
    EncodeShape s;
    if (!encode_shape(pwfPCM, pwfADPCM, s) || SrcBytes <= 0) return 0;
    const int64_t frames = SrcBytes / s.frame_bytes;
    const int64_t bound = (frames + s.spb - 1) / s.spb * s.align;
    return static_cast<int32_t>(std::min<int64_t>(bound, INT32_MAX));
}

// Returns bytes written, or 0 for bad formats or pointers, non-positive SrcBytes or a failed work
// allocation; trailing bytes short of a frame are ignored.
int32_t adpcmEncode4Bit(const WAVEFORMATEX* pwfPCM, const WAVEFORMATEX* pwfADPCM, const void* Src, void* Dst,
                        int32_t SrcBytes) {
    EncodeShape s;
    if (!encode_shape(pwfPCM, pwfADPCM, s) || !Src || !Dst || SrcBytes <= 0) return 0;
    const int32_t ch = s.ch;
    // FirstDelta looks at five frames: a shorter block repeats its last frame.
    const int32_t work_frames = std::max(s.spb, 5);
    std::vector<int32_t> work;
    try {
        work.resize(size_t(work_frames) * size_t(ch));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const uint8_t* coef = bytes_of(pwfADPCM) + kCoefAt;
    const auto* in = static_cast<const uint8_t*>(Src);
    auto* dst = static_cast<uint8_t*>(Dst);
    int64_t consumed = 0, written = 0;

    for (;;) {
        // Fewer than spb frames remain only at the end of the input, so only the last block can be
        // short.
        const int32_t n = int32_t(std::min<int64_t>(s.spb, (SrcBytes - consumed) / s.frame_bytes));
        if (n <= 0) break;
        for (int32_t i = 0; i < n * ch; ++i) {
            // 8-bit samples are centred and scaled to the 16-bit range: 0 gives -32768, 255 gives
            // 32512.
            work[size_t(i)] =
                s.eight ? (int32_t(in[consumed + i]) - 128) * 256 : get16s(in + consumed + 2 * i);
        }
        consumed += int64_t(n) * s.frame_bytes;
        // Pads with the last frame up to five frames, so x(0..4) is defined for FirstDelta even
        // when n < 5.
        for (int32_t f = n; f < work_frames; ++f)
            for (int32_t c = 0; c < ch; ++c) work[size_t(f * ch + c)] = work[size_t((n - 1) * ch + c)];
        auto x = [&](int32_t f, int32_t c) { return work[size_t(f * ch + c)]; };

        Channel chosen[4];
        int32_t chosen_index[4];
        for (int32_t c = 0; c < ch; ++c) {
            // Each pair is tried on a copy of its start state, summing scaled squared
            // reconstruction errors; the lowest wins, ties keep the earlier index, and the
            // untouched start state is kept for the real pass.
            int64_t best = -1;
            const int32_t first[5] = {x(0, c), x(1, c), x(2, c), x(3, c), x(4, c)};
            for (int32_t i = 0; i < ADPCMNumCoef; ++i) {
                const int32_t c1 = get16s(coef + 4 * i), c2 = get16s(coef + 4 * i + 2);
                // s1 = x(1) and s2 = x(0) because the decoder emits s2 then s1 as the first two
                // frames, so these samples are stored exactly.
                const Channel start{c1, c2, FirstDelta(c1, c2, first), x(1, c), x(0, c)};
                Channel trial = start;
                int64_t error = 0;
                for (int32_t f = 2; f < n; ++f) {
                    int32_t r;
                    trial.code(x(f, c), r);
                    const int64_t d = int64_t(r) - x(f, c);
                    error += (d * d) >> 7;
                }
                if (best < 0 || error < best) {
                    best = error;
                    chosen[c] = start;
                    chosen_index[c] = i;
                }
            }
        }

        uint8_t* blk = dst + written;
        for (int32_t c = 0; c < ch; ++c) {
            blk[c] = static_cast<uint8_t>(chosen_index[c]);
            put16(blk + ch + 2 * c, chosen[c].step);
            put16(blk + 3 * ch + 2 * c, chosen[c].s1);
            put16(blk + 5 * ch + 2 * c, chosen[c].s2);
        }
        int32_t bytes = 7 * ch;
        // A code waits here as the high nibble until the next one arrives, matching the decoder's
        // k order.
        int32_t pending = -1;
        for (int32_t f = 2; f < n; ++f) {
            for (int32_t c = 0; c < ch; ++c) {
                int32_t r;
                const int32_t code = chosen[c].code(x(f, c), r);
                if (pending < 0) {
                    pending = code;
                } else {
                    blk[bytes++] = static_cast<uint8_t>((pending << 4) | code);
                    pending = -1;
                }
            }
        }
        // A whole block keeps its nBlockAlign, so that blocks can be found by
        // it; there the last code has room, while a short block drops it.
        if (n == s.spb) {
            if (pending >= 0) blk[bytes++] = static_cast<uint8_t>(pending << 4);
            while (bytes < s.align) blk[bytes++] = 0;
        }
        // E.g. a mono block of 5 frames writes 7+1 = 8 bytes, which adpcmBlockFrames reads back as
        // 4 frames; blocks are packed back to back.
        written += bytes;
    }
    return static_cast<int32_t>(written);
}

}  // namespace mm
