/*
 * Checks and builds wave format records, fills silence, and converts PCM blocks between the four
 * 8/16-bit mono/stereo layouts and between sample rates. PCMCONVERT picks one reader for the
 * source/destination layout pair, which turns a source frame directly into destination-form
 * values. It also picks one writer for the destination layout. A rate accumulator then decides how
 * many times each source frame is written. Each align routine changes just one property (width,
 * channels or rate), and the rate routine builds its output from the average and repeat helpers at
 * the end.
 */
#include "engine/pcm/mmpcmsup.h"

#include <algorithm>
#include <cstring>

namespace mm {

namespace {

// Assembles little-endian bytes whatever the host order and reinterprets the 16 bits as signed:
// bytes 0 and 128 give -32768.
int16_t load16(const uint8_t* p) {
    return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

// Writes the low 16 bits of v, low byte first; higher bits are dropped.
void store16(uint8_t* p, int32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(uint32_t(v) >> 8);
}

// The four layouts the converter knows: 8-bit mono, 8-bit stereo, 16-bit
// mono, 16-bit stereo (index = 16-bit * 2 + stereo).
int layout_of(const PCMWAVEFORMAT* f) {
    // Here any width other than 16 counts as 8, and any channel count other than 2 as mono;
    // convertible screens out the rest first.
    return (f->wBitsPerSample == 16 ? 2 : 0) + (f->nChannels == 2 ? 1 : 0);
}

constexpr uint32_t kFrameSize[4] = {1, 2, 2, 4};

// The rate must be non-zero because PCMCONVERTSIZEOUTPUTDATA divides by the source rate.
bool convertible(const PCMWAVEFORMAT* f) {
    return f != nullptr && f->wFormatTag == WAVE_FORMAT_PCM && (f->nChannels == 1 || f->nChannels == 2) &&
           (f->wBitsPerSample == 8 || f->wBitsPerSample == 16) && f->nSamplesPerSec != 0;
}

// A frame already in the destination's form: one value per destination channel.
struct Frame {
    // 8-bit values are held biased (0 .. 255) and 16-bit values signed; v[1] is ignored for mono
    // destinations.
    int32_t v[2];
};

using Reader = Frame (*)(const uint8_t*);
using Writer = uint8_t* (*)(uint8_t*, const Frame&);

// Rows: source layout; columns: destination layout.
const Reader kReaders[4][4] = {
    // 8-bit mono
    {[](const uint8_t* p) {
         return Frame{{p[0], 0}};
     },
     [](const uint8_t* p) {
         return Frame{{p[0], p[0]}};
     },
     [](const uint8_t* p) {
         // Going from 8 to 16 bits re-centres the byte and shifts it up 8 bits, so 255 becomes 127
         // x 256 = 32512.
         return Frame{{(p[0] - 128) * 256, 0}};
     },
     [](const uint8_t* p) {
         return Frame{{(p[0] - 128) * 256, (p[0] - 128) * 256}};
     }},
    // 8-bit stereo
    {[](const uint8_t* p) {
         // Stereo to mono averages the two channels, rounding down: 255 and 0 give 127.
         return Frame{{(p[0] + p[1]) >> 1, 0}};
     },
     [](const uint8_t* p) {
         return Frame{{p[0], p[1]}};
     },
     [](const uint8_t* p) {
         return Frame{{(((p[0] + p[1]) >> 1) - 128) * 256, 0}};
     },
     [](const uint8_t* p) {
         return Frame{{(p[0] - 128) * 256, (p[1] - 128) * 256}};
     }},
    // 16-bit mono
    {[](const uint8_t* p) {
         // Going from 16 to 8 bits keeps the top byte. The >> 8 rounds negative values toward
         // minus infinity, so -1 becomes -1 + 128 = 127.
         return Frame{{(load16(p) >> 8) + 128, 0}};
     },
     [](const uint8_t* p) {
         return Frame{{(load16(p) >> 8) + 128, (load16(p) >> 8) + 128}};
     },
     [](const uint8_t* p) {
         return Frame{{load16(p), 0}};
     },
     [](const uint8_t* p) {
         return Frame{{load16(p), load16(p)}};
     }},
    // 16-bit stereo
    {[](const uint8_t* p) {
         // Summing the two channels and shifting by 9 both averages them and drops to 8 bits:
         // 32767 + 32767 gives 127 + 128 = 255.
         return Frame{{((load16(p) + load16(p + 2)) >> 9) + 128, 0}};
     },
     [](const uint8_t* p) {
         return Frame{{(load16(p) >> 8) + 128, (load16(p + 2) >> 8) + 128}};
     },
     [](const uint8_t* p) {
         // The sum is taken in int, so the average cannot wrap.
         return Frame{{(load16(p) + load16(p + 2)) >> 1, 0}};
     },
     [](const uint8_t* p) {
         return Frame{{load16(p), load16(p + 2)}};
     }},
};

// Each writer returns the pointer just past the frame it wrote, which lets the conversion loops
// chain writes.
const Writer kWriters[4] = {
    [](uint8_t* d, const Frame& f) {
        d[0] = uint8_t(f.v[0]);
        return d + 1;
    },
    [](uint8_t* d, const Frame& f) {
        d[0] = uint8_t(f.v[0]);
        d[1] = uint8_t(f.v[1]);
        return d + 2;
    },
    [](uint8_t* d, const Frame& f) {
        store16(d, f.v[0]);
        return d + 2;
    },
    [](uint8_t* d, const Frame& f) {
        store16(d, f.v[0]);
        store16(d + 2, f.v[1]);
        return d + 4;
    },
};

// Any width other than 8 counts as two bytes.
uint32_t bytes_per_sample(uint16_t bits) {
    return bits == 8 ? 1 : 2;
}

}  // namespace

// Unlike convertible, this accepts 4 channels and requires a fixed rate range, so a format can
// pass here and still be refused by PCMCONVERT.
bool pcmIsValidFormat(const WAVEFORMATEX* f) {
    return f != nullptr && f->wFormatTag == WAVE_FORMAT_PCM &&
           (f->wBitsPerSample == 8 || f->wBitsPerSample == 16) &&
           (f->nChannels == 1 || f->nChannels == 2 || f->nChannels == 4) && f->nSamplesPerSec >= 4000 &&
           f->nSamplesPerSec <= 100000;
}

void pcmBuildWaveHeader(WAVEFORMATEX* f, uint16_t bits, uint16_t channels, int32_t sampleRate) {
    f->wFormatTag = WAVE_FORMAT_PCM;
    f->nChannels = channels;
    f->nSamplesPerSec = uint32_t(sampleRate);
    f->wBitsPerSample = bits;
    // Integer division truncates, so 16 bits x 2 channels gives 4, while 12 bits x 1 gives 1.
    f->nBlockAlign = uint16_t((uint32_t(bits) * uint32_t(channels)) / 8);
    // The average byte rate follows from the block align: 4 x 44100 = 176400.
    f->nAvgBytesPerSec = uint32_t(f->nBlockAlign) * uint32_t(sampleRate);
    f->cbSize = 0;
}

void pcmBuildWaveFormatExtensible(TWaveFormatExtensible* f, uint16_t bits, uint16_t channels,
                                  uint32_t sampleRate, uint32_t channelMask) {
    pcmBuildWaveHeader(&f->Format, bits, channels, int32_t(sampleRate));
    // The record is first built as plain PCM; then the tag and the 22-byte extension size are
    // overwritten.
    f->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f->Format.cbSize = 22;
    f->wValidBitsPerSample = bits;
    f->dwChannelMask = channelMask;
    f->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
}

void pcmFillSilence(const WAVEFORMATEX* f, void* buffer, int32_t bytes) {
    if (f == nullptr || buffer == nullptr || bytes <= 0) return;
    std::memset(buffer, f->wBitsPerSample == 16 ? 0 : 128, size_t(bytes));
}

int32_t PCMCONVERT(const PCMWAVEFORMAT* dst, void* dstBuf, const PCMWAVEFORMAT* src, const void* srcBuf,
                   uint32_t srcBytes) {
    // A count that reads as 0 or negative when signed is returned as is, before the formats are
    // checked.
    if (int32_t(srcBytes) <= 0) return int32_t(srcBytes);
    if (!convertible(dst) || !convertible(src)) return -1;
    const int sl = layout_of(src);
    const int dl = layout_of(dst);
    // A trailing partial frame is ignored.
    const uint32_t n = srcBytes / kFrameSize[sl];
    const Reader read = kReaders[sl][dl];
    const Writer write = kWriters[dl];
    const uint32_t S = src->nSamplesPerSec;
    const uint32_t D = dst->nSamplesPerSec;
    const auto* in = static_cast<const uint8_t*>(srcBuf);
    auto* out = static_cast<uint8_t*>(dstBuf);
    uint8_t* const start = out;
    // Downsampling: acc starts at half a source frame. Each source frame either takes D from acc
    // and is skipped, or is written and adds S - D. With S = 48000 and D = 32000, frame 0 is
    // written (acc 40000), frame 1 is skipped (acc 8000), and frame 2 is written (acc 24000), so 2
    // of every 3 frames are kept.
    if (S > D) {
        uint32_t acc = S / 2;
        for (uint32_t i = 0; i < n; ++i, in += kFrameSize[sl]) {
            const Frame fr = read(in);
            if (acc >= D) {
                acc -= D;
            } else {
                out = write(out, fr);
                acc += S - D;
            }
        }
    } else {
        // Upsampling or equal rates: each frame is written once, plus once for each S that acc
        // still holds. With S = 22050 and D = 44100, acc 22050 writes every frame twice. With
        // equal rates acc stays at S/2, so each frame is written once.
        uint32_t acc = D / 2;
        for (uint32_t i = 0; i < n; ++i, in += kFrameSize[sl]) {
            const Frame fr = read(in);
            out = write(out, fr);
            while (acc >= S) {
                acc -= S;
                out = write(out, fr);
            }
            acc += D - S;
        }
    }
    // The result is the distance the writers advanced from the start of dstBuf.
    return int32_t(out - start);
}

int32_t PCMCONVERT(const WAVEFORMATEX* dst, void* dstBuf, const WAVEFORMATEX* src, const void* srcBuf,
                   uint32_t srcBytes) {
    // The leading fields of WAVEFORMATEX are read as a PCMWAVEFORMAT; cbSize is not consulted.
    return PCMCONVERT(reinterpret_cast<const PCMWAVEFORMAT*>(dst), dstBuf,
                      reinterpret_cast<const PCMWAVEFORMAT*>(src), srcBuf, srcBytes);
}

int32_t PCMCONVERTSIZEOUTPUTDATA(const PCMWAVEFORMAT* dst, const PCMWAVEFORMAT* src, int32_t srcBytes) {
    if (!convertible(dst) || !convertible(src)) return -1;
    const int64_t n = int64_t(srcBytes) / int64_t(kFrameSize[layout_of(src)]);
    // Truncated in 64 bits. For example, 4410 bytes of 16-bit stereo give 1102 frames, and 44100
    // to 22050 halves that to 551.
    const int64_t frames = n * int64_t(dst->nSamplesPerSec) / int64_t(src->nSamplesPerSec);
    const int64_t bytes = frames * int64_t(kFrameSize[layout_of(dst)]);
    // A negative srcBytes gives a negative size; -1 is returned only when the size falls outside
    // 32 bits.
    if (bytes > INT32_MAX || bytes < INT32_MIN) return -1;
    return int32_t(bytes);
}

int32_t PCMCONVERTSIZEOUTPUTDATA(const WAVEFORMATEX* dst, const WAVEFORMATEX* src, int32_t srcBytes) {
    return PCMCONVERTSIZEOUTPUTDATA(reinterpret_cast<const PCMWAVEFORMAT*>(dst),
                                    reinterpret_cast<const PCMWAVEFORMAT*>(src), srcBytes);
}

uint32_t pcmBitsPerSampleAlign(uint16_t dstBits, void* dst, uint16_t srcBits, const void* src,
                               uint32_t srcBytes) {
    if (dstBits == srcBits) {
        // memmove allows the buffers to overlap when nothing changes.
        if (dst != src) std::memmove(dst, src, srcBytes);
        return srcBytes;
    }
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    const uint32_t n = srcBytes / bytes_per_sample(srcBits);
    if (srcBits > dstBits) {
        // Forward: sample i is read before byte i is written, so it runs in place.
        for (uint32_t i = 0; i < n; ++i) out[i] = uint8_t(load16(in + 2 * i) / 256 + 128);
        return n;
    }
    // Runs backward so that widening in place never overwrites a source byte before it is read:
    // output i occupies bytes 2i and 2i+1, at or past input i.
    for (uint32_t i = n; i-- > 0;) store16(out + 2 * i, (int32_t(in[i]) - 128) * 256);
    return 2 * n;
}

uint32_t pcmChannelAlign(uint16_t dstChannels, void* dst, uint16_t srcChannels, const void* src,
                         uint16_t bits, uint32_t srcBytes) {
    if (dstChannels == srcChannels) {
        if (dst != src) std::memmove(dst, src, srcBytes);
        return srcBytes;
    }
    // Guards the division by srcChannels below.
    if (srcChannels == 0) return 0;
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    const uint32_t n = srcBytes / bytes_per_sample(bits) / srcChannels;
    if (srcChannels < dstChannels) {
        if (bits == 8) {
            // Runs backward for the same in-place reason as widening: each doubled frame lies at
            // or past its source.
            for (uint32_t i = n; i-- > 0;) out[2 * i] = out[2 * i + 1] = in[i];
            return 2 * n;
        }
        for (uint32_t i = n; i-- > 0;) {
            const int16_t s = load16(in + 2 * i);
            store16(out + 4 * i, s);
            store16(out + 4 * i + 2, s);
        }
        return 4 * n;
    }
    if (bits == 8) {
        // The 8-bit channels are summed, not averaged, then limited: 200 and 200 give 72 + 72 =
        // 144, limited to 127, stored as 255.
        for (uint32_t i = 0; i < n; ++i)
            out[i] = uint8_t(
                std::clamp((int32_t(in[2 * i]) - 128) + (int32_t(in[2 * i + 1]) - 128), -128, 127) + 128);
        return n;
    }
    // The sum is limited to 32765 on purpose, not to the 16-bit range.
    for (uint32_t i = 0; i < n; ++i)
        store16(out + 2 * i,
                std::clamp(int32_t(load16(in + 4 * i)) + int32_t(load16(in + 4 * i + 2)), -32765, 32765));
    return 2 * n;
}

uint32_t pcmSamplesPerSecAlign(int32_t dstRate, void* dst, int32_t srcRate, const void* src, uint16_t bits,
                               uint16_t channels, uint32_t srcBytes) {
    if (dstRate == srcRate) {
        if (dst != src) std::memmove(dst, src, srcBytes);
        return srcBytes;
    }
    // A zero channel count makes f zero, and the call then writes nothing.
    const uint32_t f = bytes_per_sample(bits) * channels;
    if (f == 0 || srcRate <= 0 || dstRate <= 0) return 0;
    const uint32_t n = srcBytes / f;
    if (n == 0) return 0;
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    if (srcRate < dstRate) {
        // Only an integer factor is used, so 22050 to 48000 gives k = 2 and the rest of the ratio
        // is dropped.
        const uint32_t k = uint32_t(dstRate / srcRate);
        const uint16_t k16 = uint16_t(std::min<uint32_t>(k, 65535));
        // Each frame except the last is expanded into k16 frames that step toward the next frame,
        // which is why the last frame is handled separately.
        for (uint32_t i = 0; i + 1 < n; ++i) {
            if (bits == 8)
                pcmRepSample8(out, in + i * f, k16, channels);
            else
                pcmRepSample16(out, in + i * f, k16, channels);
            out += size_t(k16) * f;
        }
        // The last frame has no next frame to step toward, so it is copied k16 times.
        for (uint32_t j = 0; j < k16; ++j, out += f) std::memcpy(out, in + (n - 1) * f, f);
        // The result is n x k16 frames: 100 frames doubled give 200 x f bytes.
        return n * k16 * f;
    }
    // Downsampling averages groups of k source frames (48000 to 22050 gives k = 2); frames left
    // over after m whole groups are dropped.
    const uint32_t k = std::max<uint32_t>(uint32_t(srcRate / dstRate), 1);
    const uint16_t k16 = uint16_t(std::min<uint32_t>(k, 65535));
    const uint32_t m = n / k16;
    for (uint32_t g = 0; g + 1 < m; ++g, out += f) {
        if (bits == 8)
            pcmAvgSample8(out, in + size_t(g) * k16 * f, k16, channels);
        else
            pcmAvgSample16(out, in + size_t(g) * k16 * f, k16, channels);
    }
    // The last output frame is the first frame of the last group, copied without averaging. With
    // fewer than k16 frames (m = 0), it is the first source frame.
    const uint32_t last = m == 0 ? 0 : (m - 1) * k16;
    std::memcpy(out, in + size_t(last) * f, f);
    // One frame is written even when m is 0.
    return std::max<uint32_t>(m, 1) * f;
}

void pcmAvgSample8(void* dst, const void* src, uint16_t n, uint16_t channels) {
    if (n == 0) return;
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    for (uint16_t c = 0; c < channels; ++c) {
        int32_t sum = 0;
        // Each channel gets a centred sum, and the integer division truncates toward zero: 130 and
        // 127 give (2 - 1) / 2 = 0, stored as 128.
        for (uint16_t i = 0; i < n; ++i) sum += int32_t(in[c + size_t(i) * channels]) - 128;
        out[c] = uint8_t(sum / n + 128);
    }
}

void pcmAvgSample16(void* dst, const void* src, uint16_t n, uint16_t channels) {
    if (n == 0) return;
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    for (uint16_t c = 0; c < channels; ++c) {
        int64_t sum = 0;
        // The sum is kept in 64 bits, so up to 65535 full-scale values fit.
        for (uint16_t i = 0; i < n; ++i) sum += load16(in + 2 * (c + size_t(i) * channels));
        store16(out + 2 * c, int32_t(sum / n));
    }
}

void pcmRepSample8(void* dst, const void* src, uint16_t n, uint16_t channels) {
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    for (uint16_t c = 0; c < channels; ++c) {
        const int32_t a = in[c];
        const int32_t b = in[c + channels];
        // The next frame is read too, so src must hold two frames. The step truncates: 100 to 110
        // over 4 gives step 2 and outputs 100, 102, 104, 106.
        const int32_t step = n ? (b - a) / n : 0;
        for (uint16_t j = 0; j < n; ++j) out[c + size_t(j) * channels] = uint8_t(a + j * step);
    }
}

void pcmRepSample16(void* dst, const void* src, uint16_t n, uint16_t channels) {
    const auto* in = static_cast<const uint8_t*>(src);
    auto* out = static_cast<uint8_t*>(dst);
    for (uint16_t c = 0; c < channels; ++c) {
        const int32_t a = load16(in + 2 * c);
        const int32_t b = load16(in + 2 * (c + channels));
        // As in the 8-bit form, the first output frame is the source frame itself, and the next
        // frame's value is never reached.
        const int32_t step = n ? (b - a) / n : 0;
        for (uint16_t j = 0; j < n; ++j) store16(out + 2 * (c + size_t(j) * channels), a + j * step);
    }
}

}  // namespace mm
