/*
 * Converts audio between WAVEFORMATEX formats behind an ACM-style handle API with one built-in
 * driver: coding_of sorts each format into linear PCM, A-law, mu-law, IMA ADPCM or none, and open
 * accepts only pairs stream_possible allows. acm_stream_open allocates an ACMStream and records it
 * in a mutex-guarded set that every later call checks the handle against. Callers open, optionally
 * size, prepare a header, convert one or more times (START resets rate state, END flushes it),
 * unprepare and close. Sample codings convert frame by frame, mixing channels and changing rate by
 * linear interpolation with state carried between calls; IMA ADPCM decodes whole blocks to 16-bit
 * PCM.
 */
#include "platform/acm.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace mm {

// One open stream of the built-in driver.
struct ACMStream {
    // Only the base structure is kept, with cbSize zeroed at open, so nothing later reads
    // extension bytes through these copies.
    WAVEFORMATEX src{};
    WAVEFORMATEX dst{};
    // IMA ADPCM source: samples per block (0 for every other source).
    uint16_t src_spb = 0;
    // Taken by acm_stream_convert alone, so two converts on one handle do not interleave their
    // updates to have_last, last and phase.
    std::mutex lock;
    // Rate change state: the last source frame (already in the output's
    // channel layout) and the next output's position after it, in units of
    // 1/dst rate of a source frame.
    bool have_last = false;
    // In the output's layout, so for mono output only last[0] is meaningful.
    int32_t last[2] = {0, 0};
    // Example with source 8000 Hz and output 16000 Hz: outputs fall at phase 0 and 8000, that is
    // at the source frame and halfway to the next.
    uint64_t phase = 0;
};

}  // namespace mm

namespace quelmo::platform {

using namespace mm;

namespace {

// Bounding rates to 1..1,000,000 keeps products such as (frames + 1) * D in acm_stream_size and
// the interpolation weights far inside 64 bits.
constexpr uint32_t kMaxRate = 1'000'000;
// Where prepare keeps the prepared lengths in the driver's reserved words.
constexpr int kPreparedSrc = 0;
constexpr int kPreparedDst = 1;

// Holds pointer values only; a pointer is dereferenced only after find_handle or acm_stream_close
// has found it here.
std::mutex g_handles_mutex;
std::unordered_set<ACMStream*>& handles() {
    static std::unordered_set<ACMStream*> set;
    return set;
}

// How a format's samples are coded, as far as our drivers know them.
enum class Coding { none, linear, alaw, mulaw, ima };

// The subformat that extensible_pcm requires.
constexpr GUID16 kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// The extra bytes behind a record that claims them (cbSize says how many).
const uint8_t* extra_bytes(const WAVEFORMATEX* w) {
    // Callers read here only after checking cbSize, so the record must truly extend cbSize bytes
    // past the structure.
    return reinterpret_cast<const uint8_t*>(w) + sizeof *w;
}
uint16_t extra16(const WAVEFORMATEX* w, size_t at) {
    const uint8_t* p = extra_bytes(w) + at;
    // Assembled little-endian, independent of host byte order.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

bool plain_pcm_layout(const WAVEFORMATEX* w) {
    // No padding allowed: 16-bit stereo must have nBlockAlign 4, 8-bit mono 1.
    return (w->wBitsPerSample == 8 || w->wBitsPerSample == 16) &&
           w->nBlockAlign == w->nChannels * w->wBitsPerSample / 8;
}

// WAVE_FORMAT_EXTENSIBLE that holds nothing but plain 8- or 16-bit PCM.
bool extensible_pcm(const WAVEFORMATEX* w) {
    // The extension must be at least as long as the WAVEFORMATEXTENSIBLE tail.
    if (w->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX) || !plain_pcm_layout(w)) return false;
    if (extra16(w, 0) != w->wBitsPerSample) return false;  // valid bits: the whole container
    GUID16 sub;
    // The subformat follows the two-byte valid-bits word and the four-byte channel mask.
    std::memcpy(&sub, extra_bytes(w) + 6, sizeof sub);
    return std::memcmp(&sub, &kSubtypePcm, sizeof sub) == 0;
}

// The most samples an IMA ADPCM block of this size holds per channel: the
// header sample and two codes per data byte.
uint32_t ima_max_spb(const WAVEFORMATEX* w) {
    // Examples: mono with nBlockAlign 256 gives (256 - 4) * 2 / 1 + 1 = 505; stereo with 2048
    // gives (2048 - 8) * 2 / 2 + 1 = 2041.
    return (static_cast<uint32_t>(w->nBlockAlign) - 4u * w->nChannels) * 2u / w->nChannels + 1u;
}

// IMA ADPCM (tag 0x11) as tools write it: 4 bits, blocks of whole 4-byte
// groups per channel after the per-channel headers, samples per block in the
// two extra bytes.
bool ima_format(const WAVEFORMATEX* w) {
    if (w->wBitsPerSample != 4 || w->cbSize < 2) return false;
    const uint32_t head = 4u * w->nChannels;
    // The block must be larger than the headers and a multiple of 4 * channels, so the data after
    // the headers is whole groups per channel.
    if (w->nBlockAlign <= head || w->nBlockAlign % head != 0) return false;
    const uint32_t spb = extra16(w, 0);
    // For mono blocks of 256 bytes, 505 samples per block passes and 506 fails.
    return spb >= 2 && spb <= ima_max_spb(w);
}

Coding coding_of(const WAVEFORMATEX* w) {
    // Capping channels at two lets every frame fit the two-entry arrays used throughout.
    if (!w || w->nChannels < 1 || w->nChannels > 2 || w->nSamplesPerSec < 1 || w->nSamplesPerSec > kMaxRate)
        return Coding::none;
    switch (w->wFormatTag) {
        case WAVE_FORMAT_PCM:
            return plain_pcm_layout(w) ? Coding::linear : Coding::none;
        case WAVE_FORMAT_EXTENSIBLE:
            return extensible_pcm(w) ? Coding::linear : Coding::none;
        case WAVE_FORMAT_ALAW:
            return w->wBitsPerSample == 8 && w->nBlockAlign == w->nChannels ? Coding::alaw : Coding::none;
        case WAVE_FORMAT_MULAW:
            return w->wBitsPerSample == 8 && w->nBlockAlign == w->nChannels ? Coding::mulaw : Coding::none;
        case WAVE_FORMAT_IMA_ADPCM:
            return ima_format(w) ? Coding::ima : Coding::none;
        default:
            return Coding::none;
    }
}

// The sample codings the PCM/G.711 driver reads and writes.
bool sample_coded(Coding c) {
    return c == Coding::linear || c == Coding::alaw || c == Coding::mulaw;
}

// The IMA driver decodes to 16-bit PCM at the source's channels and rate only.
bool ima_target(const WAVEFORMATEX* src, const WAVEFORMATEX* dst) {
    // No channel or rate change for IMA sources, since convert_ima copies decoded frames directly.
    return coding_of(dst) == Coding::linear && dst->wBitsPerSample == 16 &&
           dst->nChannels == src->nChannels && dst->nSamplesPerSec == src->nSamplesPerSec;
}

bool stream_possible(const WAVEFORMATEX* src, const WAVEFORMATEX* dst) {
    const Coding s = coding_of(src), d = coding_of(dst);
    if (s == Coding::ima) return ima_target(src, dst);
    // Any sample coding converts to any other, including channel and rate changes.
    return sample_coded(s) && sample_coded(d);
}

bool find_handle(ACMStream* s) {
    std::lock_guard lock(g_handles_mutex);
    // A null handle is never found.
    return s && handles().count(s) != 0;
}

int32_t read_sample(const WAVEFORMATEX& f, const uint8_t* p) {
    switch (f.wFormatTag) {
        case WAVE_FORMAT_ALAW:
            return alaw_to_linear(*p);
        case WAVE_FORMAT_MULAW:
            return mulaw_to_linear(*p);
        default:
            // Unsigned 8-bit samples center on 128: byte 0 becomes -32768, 255 becomes 32512.
            if (f.wBitsPerSample == 8) return (static_cast<int32_t>(*p) - 128) * 256;
            return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    }
}

void write_sample(const WAVEFORMATEX& f, uint8_t* p, int32_t v) {
    // Saturates mixing and interpolation results before they are narrowed to 16 bits.
    v = std::clamp<int32_t>(v, -32768, 32767);
    switch (f.wFormatTag) {
        case WAVE_FORMAT_ALAW:
            *p = linear_to_alaw(static_cast<int16_t>(v));
            break;
        case WAVE_FORMAT_MULAW:
            *p = linear_to_mulaw(static_cast<int16_t>(v));
            break;
        default:
            if (f.wBitsPerSample == 8) {
                *p = static_cast<uint8_t>((v >> 8) + 128);
            } else {
                p[0] = static_cast<uint8_t>(v & 0xFF);
                p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
            }
    }
}

// Decodes one source frame into the destination's channel layout.
void read_frame(const ACMStream& s, const uint8_t* p, int32_t out[2]) {
    // Bytes of one channel's sample within a frame.
    const int bytes = s.src.nBlockAlign / s.src.nChannels;
    const int32_t a = read_sample(s.src, p);
    const int32_t b = s.src.nChannels == 2 ? read_sample(s.src, p + bytes) : a;
    if (s.dst.nChannels == 1) {
        // Mixes to mono by averaging: 100 and 301 give 200; a mono source yields a itself.
        out[0] = (a + b) >> 1;
    } else {
        out[0] = a;
        out[1] = b;
    }
}

void write_frame(const ACMStream& s, uint8_t* p, const int32_t f[2]) {
    const int bytes = s.dst.nBlockAlign / s.dst.nChannels;
    // f[1] is read only for stereo output.
    for (int c = 0; c < s.dst.nChannels; ++c) write_sample(s.dst, p + c * bytes, f[c]);
}

// Outputs due before the next source frame.
uint64_t outputs_due(const ACMStream& s) {
    const uint64_t S = s.src.nSamplesPerSec, D = s.dst.nSamplesPerSec;
    // Outputs fall at phase, phase + S, and so on while below D, giving ceil((D - phase) / S).
    // With S 16000 and D 8000, phase 0 gives one output, after which phase becomes 8000 and the
    // next frame gives none, so every second frame yields one.
    return s.phase < D ? (D - s.phase + S - 1) / S : 0;
}

// Each output is last + (next - last) * phase / D with phase below D, so the weight stays under
// one; the product is taken in 64 bits.
void emit_interpolated(ACMStream& s, uint8_t* out, const int32_t next[2], uint64_t n) {
    const int64_t D = s.dst.nSamplesPerSec;
    for (uint64_t i = 0; i < n; ++i) {
        int32_t f[2];
        for (int c = 0; c < s.dst.nChannels; ++c)
            f[c] = static_cast<int32_t>(s.last[c] +
                                        (static_cast<int64_t>(next[c]) - s.last[c]) * static_cast<int64_t>(s.phase) / D);
        write_frame(s, out + i * s.dst.nBlockAlign, f);
        s.phase += s.src.nSamplesPerSec;
    }
}

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// IMA ADPCM decoding. The difference is the shift sum of the step (not the
// exact (2m+1)·step/8), which is what other tools decode to, bit for bit.
constexpr int16_t kImaStep[89] = {
    7,    8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,   28,
    31,   34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,  118,
    130,  143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,  494,
    544,  598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878, 2066,
    2272, 2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845, 8630,
    9493, 10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// A missing entry would leave the last element zero and fail this check.
static_assert(kImaStep[88] == 32767 && kImaStep[87] == 29794, "all 89 steps");
// Indexed by the whole code; the sign bit (8) does not change the step, so codes 0..3 lower the
// index by one and 4..7 raise it by 2, 4, 6 or 8.
constexpr int8_t kImaIndexStep[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

struct ImaChannel {
    int32_t sample;
    int32_t index;
    // Example at index 0 (step 7) with code 7: diff = 0 + 7 + 3 + 1 = 11, the sample rises by 11
    // and the index moves to 8.
    int16_t next(uint8_t code) {
        const int32_t step = kImaStep[index];
        int32_t diff = step >> 3;
        if (code & 4) diff += step;
        if (code & 2) diff += step >> 1;
        if (code & 1) diff += step >> 2;
        sample = std::clamp(code & 8 ? sample - diff : sample + diff, -32768, 32767);
        // Clamping to 0..88 keeps the next lookup inside kImaStep.
        index = std::clamp(index + kImaIndexStep[code], 0, 88);
        return static_cast<int16_t>(sample);
    }
};

void put16le(uint8_t* p, int32_t v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// Decodes the first `frames` frames (1 .. samples per block) of one block:
// per channel a header (sample, step index, reserved byte), then groups of 4
// bytes per channel holding 8 codes each, low nibble first. An index above 88
// is taken as 0, as other decoders do.
void ima_decode_block(const uint8_t* in, uint16_t channels, uint32_t frames, uint8_t* out) {
    // Two states suffice because coding_of admits at most two channels.
    ImaChannel st[2]{};
    for (uint16_t c = 0; c < channels; ++c) {
        const uint8_t* h = in + 4 * c;
        st[c].sample = static_cast<int16_t>(static_cast<uint16_t>(h[0] | (h[1] << 8)));
        // Each header sample is written out as frame 0 of the block.
        st[c].index = h[2] > 88 ? 0 : h[2];
        put16le(out + 2 * c, st[c].sample);
    }
    const uint8_t* data = in + 4 * channels;
    // Groups interleave by channel: in stereo, group 0 of channel 0 is data bytes 0..3, of channel
    // 1 bytes 4..7, then group 1 of channel 0 bytes 8..11.
    for (uint32_t first = 1, group = 0; first < frames; first += 8, ++group) {
        for (uint16_t c = 0; c < channels; ++c) {
            const uint8_t* g = data + (group * channels + c) * 4;
            // The last group is cut short when frames is not one more than a multiple of 8.
            for (uint32_t k = 0; k < 8 && first + k < frames; ++k) {
                // Byte 0x3A yields code 0xA, then 0x3.
                const uint8_t code = (k & 1) ? g[k / 2] >> 4 : g[k / 2] & 0x0F;
                put16le(out + ((first + k) * channels + c) * 2, st[c].next(code));
            }
        }
    }
}

// The frames of a block cut short after `bytes` bytes: its header sample and
// its whole 8-code groups; 0 when not even the headers are there.
uint32_t ima_partial_frames(uint32_t bytes, uint16_t channels, uint32_t spb) {
    const uint32_t head = 4u * channels;
    if (bytes < head) return 0;
    // Mono with 14 bytes: (14 - 4) / 4 = 2 groups, so 1 + 16 = 17 frames, never more than spb.
    return std::min<uint32_t>(spb, 1 + (bytes - head) / head * 8);
}

// Whole blocks while output room lasts; END also decodes a trailing cut block.
void convert_ima(ACMStream& s, ACMSTREAMHEADER* pash, uint32_t fdwConvert, uint64_t& used,
                 uint64_t& written) {
    const uint32_t block = s.src.nBlockAlign, ch = s.src.nChannels, frame_out = s.dst.nBlockAlign;
    const uint64_t in_len = pash->cbSrcLength, room = pash->cbDstLength;
    const uint64_t block_out = uint64_t{s.src_spb} * frame_out;
    bool out_of_room = false;
    // Every whole block needs spb frames of output; the loop stops before a block that does not
    // fit, leaving it unused so the caller can submit it again.
    while (in_len - used >= block) {
        if (written + block_out > room) {
            out_of_room = true;
            break;
        }
        ima_decode_block(pash->pbSrc + used, static_cast<uint16_t>(ch), s.src_spb, pash->pbDst + written);
        used += block;
        written += block_out;
    }
    // A cut block is decoded only on END, and only when input rather than output room ran out.
    if (!(fdwConvert & ACM_STREAMCONVERTF_END) || out_of_room || used == in_len) return;
    const uint32_t frames =
        ima_partial_frames(static_cast<uint32_t>(in_len - used), static_cast<uint16_t>(ch), s.src_spb);
    // If the cut block does not fit, it stays unused; a cut block without whole headers is
    // consumed with no output.
    if (written + uint64_t{frames} * frame_out > room) return;
    if (frames)
        ima_decode_block(pash->pbSrc + used, static_cast<uint16_t>(ch), frames, pash->pbDst + written);
    used = in_len;
    written += uint64_t{frames} * frame_out;
}

}  // namespace

uint32_t acm_get_version() { return 0x02000000u; }

// Only the built-in driver is served, so had must be null. Fields named by the flags come from
// pwfxDst, the rest are derived from the source: an IMA mono 22050 Hz source with no flags gives
// PCM mono 22050 Hz, 16 bits, nBlockAlign 2, nAvgBytesPerSec 44100.
MMRESULT acm_format_suggest(HACMDRIVER had, const WAVEFORMATEX* pwfxSrc, WAVEFORMATEX* pwfxDst,
                            uint32_t cbwfxDst, uint32_t fdwSuggest) {
    if (had) return MMSYSERR_INVALHANDLE;
    if (!pwfxSrc || !pwfxDst || cbwfxDst < sizeof(PCMWAVEFORMAT)) return MMSYSERR_INVALPARAM;
    constexpr uint32_t known = ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                               ACM_FORMATSUGGESTF_NSAMPLESPERSEC | ACM_FORMATSUGGESTF_WBITSPERSAMPLE;
    if (fdwSuggest & ~known) return MMSYSERR_INVALFLAG;
    const Coding from = coding_of(pwfxSrc);
    if (from == Coding::none) return ACMERR_NOTPOSSIBLE;

    WAVEFORMATEX r{};
    r.wFormatTag = (fdwSuggest & ACM_FORMATSUGGESTF_WFORMATTAG) ? pwfxDst->wFormatTag : WAVE_FORMAT_PCM;
    r.nChannels = (fdwSuggest & ACM_FORMATSUGGESTF_NCHANNELS) ? pwfxDst->nChannels : pwfxSrc->nChannels;
    r.nSamplesPerSec =
        (fdwSuggest & ACM_FORMATSUGGESTF_NSAMPLESPERSEC) ? pwfxDst->nSamplesPerSec : pwfxSrc->nSamplesPerSec;
    if (fdwSuggest & ACM_FORMATSUGGESTF_WBITSPERSAMPLE)
        r.wBitsPerSample = pwfxDst->wBitsPerSample;
    else if (r.wFormatTag != WAVE_FORMAT_PCM)
        r.wBitsPerSample = 8;
    else
        r.wBitsPerSample = from == Coding::linear ? pwfxSrc->wBitsPerSample : 16;
    r.nBlockAlign = static_cast<uint16_t>(r.nChannels * r.wBitsPerSample / 8);
    r.nAvgBytesPerSec = r.nSamplesPerSec * r.nBlockAlign;
    r.cbSize = 0;
    // A suggestion is a format this driver can open from the source.
    if (!stream_possible(pwfxSrc, &r)) return ACMERR_NOTPOSSIBLE;
    // At most the base structure is copied, so a buffer of PCMWAVEFORMAT size receives no cbSize.
    std::memcpy(pwfxDst, &r, std::min<uint32_t>(cbwfxDst, sizeof(WAVEFORMATEX)));
    return MMSYSERR_NOERROR;
}

MMRESULT acm_stream_open(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc,
                         const WAVEFORMATEX* pwfxDst, const WAVEFILTER* pwfltr, uintptr_t dwCallback,
                         uintptr_t /*dwInstance*/, uint32_t fdwOpen) {
    const bool query = (fdwOpen & ACM_STREAMOPENF_QUERY) != 0;
    // Cleared first so a failed open leaves the caller holding null.
    if (phas) *phas = nullptr;
    if (had) return MMSYSERR_INVALHANDLE;
    if (!pwfxSrc || !pwfxDst || (!query && !phas)) return MMSYSERR_INVALPARAM;
    if (pwfltr || dwCallback || (fdwOpen & ACM_STREAMOPENF_ASYNC)) return MMSYSERR_NOTSUPPORTED;
    if (fdwOpen & ~(ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_NONREALTIME)) return MMSYSERR_INVALFLAG;
    if (!stream_possible(pwfxSrc, pwfxDst)) return ACMERR_NOTPOSSIBLE;
    if (query) return MMSYSERR_NOERROR;

    auto* s = new ACMStream;
    std::memcpy(&s->src, pwfxSrc, sizeof(WAVEFORMATEX));
    std::memcpy(&s->dst, pwfxDst, sizeof(WAVEFORMATEX));
    // Read from the caller's record, since the stored copy keeps no extension bytes; a nonzero
    // value marks the IMA path in size and convert.
    if (coding_of(pwfxSrc) == Coding::ima) s->src_spb = extra16(pwfxSrc, 0);
    s->src.cbSize = s->dst.cbSize = 0;
    {
        std::lock_guard lock(g_handles_mutex);
        handles().insert(s);
    }
    *phas = s;
    return MMSYSERR_NOERROR;
}

MMRESULT acm_stream_close(HACMSTREAM has, uint32_t fdwClose) {
    if (fdwClose) return MMSYSERR_INVALFLAG;
    {
        std::lock_guard lock(g_handles_mutex);
        // Erasing under the lock before deleting makes a second close of the same handle return
        // MMSYSERR_INVALHANDLE.
        if (!has || !handles().erase(has)) return MMSYSERR_INVALHANDLE;
    }
    delete has;
    return MMSYSERR_NOERROR;
}

MMRESULT acm_stream_size(HACMSTREAM has, uint32_t cbInput, uint32_t* pdwOutputBytes, uint32_t fdwSize) {
    if (!find_handle(has)) return MMSYSERR_INVALHANDLE;
    if (!pdwOutputBytes) return MMSYSERR_INVALPARAM;
    const uint64_t S = has->src.nSamplesPerSec, D = has->dst.nSamplesPerSec;
    uint64_t bytes;
    if (has->src_spb) {
        // Every started block may decode to a whole block of samples.
        const uint64_t block_out = uint64_t{has->src_spb} * has->dst.nBlockAlign;
        if (fdwSize == ACM_STREAMSIZEF_SOURCE)
            bytes = ceil_div(cbInput, has->src.nBlockAlign) * block_out;
        else if (fdwSize == ACM_STREAMSIZEF_DESTINATION)
            bytes = cbInput / block_out * has->src.nBlockAlign;
        else
            return MMSYSERR_INVALFLAG;
    } else if (fdwSize == ACM_STREAMSIZEF_SOURCE) {
        const uint64_t frames = cbInput / has->src.nBlockAlign;
        // The +1 frame of input and output cover the frame the interpolation
        // holds back and the phase carried from the previous call.
        const uint64_t out = S == D ? frames : ceil_div((frames + 1) * D, S) + 1;
        bytes = out * has->dst.nBlockAlign;
    } else if (fdwSize == ACM_STREAMSIZEF_DESTINATION) {
        const uint64_t frames = cbInput / has->dst.nBlockAlign;
        bytes = (S == D ? frames : frames * S / D) * has->src.nBlockAlign;
    } else {
        return MMSYSERR_INVALFLAG;
    }
    // The 64-bit result must fit the 32-bit out parameter.
    if (bytes > UINT32_MAX) return MMSYSERR_INVALPARAM;
    *pdwOutputBytes = static_cast<uint32_t>(bytes);
    return MMSYSERR_NOERROR;
}

MMRESULT acm_stream_prepare_header(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwPrepare) {
    if (!find_handle(has)) return MMSYSERR_INVALHANDLE;
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER) || !pash->pbSrc || !pash->pbDst)
        return MMSYSERR_INVALPARAM;
    if (fdwPrepare) return MMSYSERR_INVALFLAG;
    // Convert and unprepare compare the lengths against these saved values.
    pash->dwReservedDriver[kPreparedSrc] = pash->cbSrcLength;
    pash->dwReservedDriver[kPreparedDst] = pash->cbDstLength;
    pash->fdwStatus = (pash->fdwStatus & ~ACMSTREAMHEADER_STATUSF_DONE) | ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT acm_stream_unprepare_header(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwUnprepare) {
    if (!find_handle(has)) return MMSYSERR_INVALHANDLE;
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
    if (fdwUnprepare) return MMSYSERR_INVALFLAG;
    if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
    // Unprepare requires exactly the prepared lengths, while convert accepts lengths that only
    // shrank.
    if (pash->cbSrcLength != pash->dwReservedDriver[kPreparedSrc] ||
        pash->cbDstLength != pash->dwReservedDriver[kPreparedDst])
        return MMSYSERR_INVALPARAM;
    pash->fdwStatus &= ~(ACMSTREAMHEADER_STATUSF_PREPARED | ACMSTREAMHEADER_STATUSF_DONE);
    return MMSYSERR_NOERROR;
}

MMRESULT acm_stream_convert(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwConvert) {
    if (!find_handle(has)) return MMSYSERR_INVALHANDLE;
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
    if (fdwConvert & ~(ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END))
        return MMSYSERR_INVALFLAG;
    if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
    if (pash->cbSrcLength > pash->dwReservedDriver[kPreparedSrc] ||
        pash->cbDstLength > pash->dwReservedDriver[kPreparedDst])
        return MMSYSERR_INVALPARAM;

    ACMStream& s = *has;
    std::lock_guard lock(s.lock);
    pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    // START drops the held frame and phase so new audio is not interpolated from the previous
    // piece.
    if (fdwConvert & ACM_STREAMCONVERTF_START) {
        s.have_last = false;
        s.phase = 0;
    }
    if (s.src_spb) {
        uint64_t used = 0, written = 0;
        convert_ima(s, pash, fdwConvert, used, written);
        pash->cbSrcLengthUsed = static_cast<uint32_t>(used);
        pash->cbDstLengthUsed = static_cast<uint32_t>(written);
        pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
        return MMSYSERR_NOERROR;
    }
    const uint32_t sb = s.src.nBlockAlign, db = s.dst.nBlockAlign;
    const bool resample = s.src.nSamplesPerSec != s.dst.nSamplesPerSec;
    const uint8_t* in = pash->pbSrc;
    uint8_t* out = pash->pbDst;
    const uint64_t in_len = pash->cbSrcLength, room = pash->cbDstLength;
    uint64_t used = 0, written = 0;
    bool out_of_room = false;

    // Bytes short of one frame stay unused unless END follows.
    while (in_len - used >= sb) {
        int32_t f[2];
        read_frame(s, in + used, f);
        if (!resample) {
            if (written + db > room) {
                out_of_room = true;
                break;
            }
            write_frame(s, out + written, f);
            written += db;
        } else if (!s.have_last) {
            s.have_last = true;
            s.last[0] = f[0];
            s.last[1] = f[1];
            s.phase = 0;
        } else {
            const uint64_t n = outputs_due(s);
            // All n outputs of a frame are written or none; on the break the frame is not counted
            // used and the rate state is untouched, so resubmitting it continues exactly.
            if (written + n * db > room) {
                out_of_room = true;
                break;
            }
            emit_interpolated(s, out + written, f, n);
            written += n * db;
            // After n outputs phase is at least D, so subtracting D moves its origin to the new
            // frame without wrapping: S 8000, D 16000 gives 0 + 2 * 8000 - 16000 = 0.
            s.phase -= s.dst.nSamplesPerSec;
            s.last[0] = f[0];
            s.last[1] = f[1];
        }
        used += sb;
    }

    if ((fdwConvert & ACM_STREAMCONVERTF_END) && !out_of_room) {
        // Trailing bytes of an incomplete frame are consumed without output.
        used = in_len;  // a partial frame holds no whole sample
        if (resample && s.have_last) {
            // The outputs up to one frame after the last: the last held.
            const uint64_t n = std::min(outputs_due(s), (room - written) / db);
            emit_interpolated(s, out + written, s.last, n);
            written += n * db;
            if (outputs_due(s) == 0) {
                s.have_last = false;
                s.phase = 0;
            }
        }
    }
    // Both counts are bounded by the 32-bit lengths in the header, so the narrowing loses nothing.
    pash->cbSrcLengthUsed = static_cast<uint32_t>(used);
    pash->cbDstLengthUsed = static_cast<uint32_t>(written);
    pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return MMSYSERR_NOERROR;
}

// G.711: 8-bit logarithmic codes, here on the 16-bit linear scale.

int16_t alaw_to_linear(uint8_t a) {
    // Example 0xD5: a becomes 0x80, segment 0 gives t = 8, and the set sign bit keeps it +8; 0x2A
    // gives segment 7, t = (240 + 264) << 6 = 32256, returned as -32256.
    a ^= 0x55;
    int32_t t = (a & 0x0F) << 4;
    const int seg = (a & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

uint8_t linear_to_alaw(int16_t pcm) {
    static constexpr int32_t seg_end[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    // Works on the top 13 bits; negatives take -v - 1 and mask 0x55, positives mask 0xD5. pcm 0
    // gives segment 0, value 0, and 0 ^ 0xD5 = 0xD5, which decodes to +8.
    int32_t v = pcm >> 3;
    uint8_t mask;
    if (v >= 0) {
        mask = 0xD5;
    } else {
        mask = 0x55;
        v = -v - 1;
    }
    int seg = 0;
    while (seg < 8 && v > seg_end[seg]) ++seg;
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    uint8_t aval = static_cast<uint8_t>(seg << 4);
    // Segments 0 and 1 share a step of 2, so both shift by one; higher segments shift by seg.
    aval |= static_cast<uint8_t>(seg < 2 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F);
    return static_cast<uint8_t>(aval ^ mask);
}

int16_t mulaw_to_linear(uint8_t u) {
    u = static_cast<uint8_t>(~u);
    // Example 0x80: u = 0x7F, t = (15 << 3) + 132 = 252, shifted by 7 to 32256, clear sign bit
    // gives 32256 - 132 = 32124; 0xFF gives 0.
    int32_t t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? (0x84 - t) : (t - 0x84));
}

uint8_t linear_to_mulaw(int16_t pcm) {
    static constexpr int32_t seg_end[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    // Works on the top 14 bits; negatives are negated and use mask 0x7F so the stored sign bit
    // ends up clear.
    int32_t v = pcm >> 2;
    uint8_t mask;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    } else {
        mask = 0xFF;
    }
    // With the bias, pcm 0 becomes 33, segment 0 and code 0 ^ 0xFF = 0xFF, which decodes back to
    // 0.
    v = std::min<int32_t>(v, 8159) + 0x21;
    int seg = 0;
    while (seg < 8 && v > seg_end[seg]) ++seg;
    // pcm 32767 reaches here: 8191 clipped to 8159 plus 33 is 8192, past the last segment, giving
    // 0x80, which decodes to 32124.
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    const uint8_t uval = static_cast<uint8_t>((seg << 4) | ((v >> (seg + 1)) & 0x0F));
    return static_cast<uint8_t>(uval ^ mask);
}

}  // namespace quelmo::platform
