// libaptx100.so: the apt-X codec library, over libopenaptx.
//
// libopenaptx codes stereo only: a group is a left and a right codeword, and
// its decoder refuses a group whose parity (both channels together, with a
// sync pattern every eighth group) is wrong. A channel's samples depend only
// on its own codewords, so a mono stream is decoded by giving each codeword
// as both the left and the right one and keeping the left output; when the
// parity check refuses such a group, the decoder state from before the group
// is restored and the group is given again with one bit of its right codeword
// flipped, which mends the parity without touching the left channel. The same
// retry keeps a damaged stereo stream going, so every call hands out exactly
// the frames it was asked for.
//
// The decoder state is an opaque allocation without pointers; it is saved and
// restored as a byte copy of the whole allocation. The tests decode stereo
// streams both ways and compare, so a library change that breaks this fails
// them.
#include "codecs/aptx/aptx100.h"

#include <malloc.h>
extern "C" {  // the library's header has no C++ guard
#include <openaptx.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "codecs/handle_table.h"

namespace {

constexpr int kSlots = 256;
constexpr size_t kGroupBytes = 4;      // one left and one right codeword
constexpr size_t kFramesPerGroup = 4;  // samples per channel in a group
constexpr size_t kFrame24Bytes = 6;    // one stereo frame of 24-bit samples

int16_t to16(const uint8_t* p) {
    int32_t v =
        static_cast<int32_t>(p[0]) | (static_cast<int32_t>(p[1]) << 8) | (static_cast<int32_t>(p[2]) << 16);
    if (v & 0x800000) v -= 0x1000000;
    const int32_t r = (v + 128) >> 8;
    return static_cast<int16_t>(std::clamp(r, -32768, 32767));
}

void put24(uint8_t* p, int16_t sample) {
    const int32_t v = static_cast<int32_t>(sample) * 256;
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[2] = static_cast<uint8_t>((v >> 16) & 0xFF);
}

void put16le(uint8_t* p, int16_t sample) {
    const uint16_t u = static_cast<uint16_t>(sample);
    p[0] = static_cast<uint8_t>(u & 0xFF);
    p[1] = static_cast<uint8_t>(u >> 8);
}

int16_t get16le(const uint8_t* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

struct ContextDeleter {
    void operator()(aptx_context* c) const { aptx_finish(c); }
};
using ContextPtr = std::unique_ptr<aptx_context, ContextDeleter>;

class Codec {
  public:
    explicit Codec(int channels) : channels_(channels) {}

    std::mutex lock;

    int32_t decode(int32_t frames, uint8_t* out, const uint8_t* in) {
        if (!dec_) {
            dec_.reset(aptx_init(0));
            if (!dec_) return APTX_ERR_ARGUMENT;
            dec_size_ = malloc_usable_size(dec_.get());
            saved_.resize(dec_size_);
        }
        const size_t ch = static_cast<size_t>(channels_);
        const size_t groups = static_cast<size_t>(frames) / kFramesPerGroup;
        // The stereo groups the library takes: as they are, or each mono
        // codeword twice.
        const uint8_t* groups_in = in;
        if (channels_ == 1) {
            expanded_.resize(groups * kGroupBytes);
            for (size_t g = 0; g < groups; ++g) {
                std::memcpy(&expanded_[g * kGroupBytes], in + g * 2, 2);
                std::memcpy(&expanded_[g * kGroupBytes + 2], in + g * 2, 2);
            }
            groups_in = expanded_.data();
        }
        decode_groups(groups_in, groups);

        // Hand out exactly frames x channels samples: silence stands in for
        // what the codec's delay holds back at the start of a stream.
        const size_t want = static_cast<size_t>(frames) * ch;
        const size_t coded = groups * kFramesPerGroup * ch;
        size_t have = fifo_.size() - fifo_pos_;
        size_t o = 0;
        if (have < coded) {
            const size_t gap = coded - have;
            std::memset(out, 0, gap * 2);
            o = gap;
        }
        const size_t take = std::min(have, coded - o);
        for (size_t i = 0; i < take; ++i) put16le(out + 2 * (o + i), fifo_[fifo_pos_ + i]);
        fifo_pos_ += take;
        o += take;
        if (o < want) std::memset(out + 2 * o, 0, (want - o) * 2);
        if (fifo_pos_ == fifo_.size()) {
            fifo_.clear();
            fifo_pos_ = 0;
        } else if (fifo_pos_ > 4096) {
            fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<ptrdiff_t>(fifo_pos_));
            fifo_pos_ = 0;
        }
        return frames;
    }

    int32_t encode(int32_t frames, uint8_t* out, const uint8_t* in) {
        if (!enc_) {
            enc_.reset(aptx_init(0));
            if (!enc_) return APTX_ERR_ARGUMENT;
        }
        const size_t ch = static_cast<size_t>(channels_);
        const size_t groups = static_cast<size_t>(frames) / kFramesPerGroup;
        pcm24_.resize(groups * kFramesPerGroup * kFrame24Bytes);
        for (size_t f = 0; f < groups * kFramesPerGroup; ++f) {
            const int16_t left = get16le(in + 2 * (f * ch));
            const int16_t right = ch == 2 ? get16le(in + 2 * (f * ch + 1)) : left;
            put24(&pcm24_[f * kFrame24Bytes], left);
            put24(&pcm24_[f * kFrame24Bytes + 3], right);
        }
        coded_.resize(groups * kGroupBytes);
        size_t written = 0;
        aptx_encode(enc_.get(), pcm24_.data(), pcm24_.size(), coded_.data(), coded_.size(), &written);
        written -= written % kGroupBytes;
        const size_t per_group = 2 * ch;
        size_t o = 0;
        for (size_t g = 0; g < written / kGroupBytes; ++g, o += per_group)
            std::memcpy(out + o, &coded_[g * kGroupBytes], per_group);
        const size_t total = static_cast<size_t>(frames) * ch / 2;
        if (o < total) std::memset(out + o, 0, total - o);
        return frames;
    }

  private:
    void save() { std::memcpy(saved_.data(), dec_.get(), dec_size_); }
    void restore() { std::memcpy(static_cast<void*>(dec_.get()), saved_.data(), dec_size_); }

    // Decodes whole groups into the output queue, in runs; a refused group is
    // given again with its parity mended (or, should that fail too, replaced
    // by silence), after the state from before it is restored.
    void decode_groups(const uint8_t* in, size_t groups) {
        out24_.resize((groups + 1) * kFramesPerGroup * kFrame24Bytes);
        size_t done = 0;
        while (done < groups) {
            save();
            size_t written = 0;
            const size_t rest = (groups - done) * kGroupBytes;
            const size_t used = aptx_decode(dec_.get(), in + done * kGroupBytes, rest, out24_.data(),
                                            out24_.size(), &written);
            if (used >= rest) {
                queue(written);
                return;
            }
            const size_t good = used / kGroupBytes;
            restore();
            if (good > 0) {
                aptx_decode(dec_.get(), in + done * kGroupBytes, good * kGroupBytes, out24_.data(),
                            out24_.size(), &written);
                queue(written);
            }
            const size_t bad = done + good;
            uint8_t group[kGroupBytes];
            std::memcpy(group, in + bad * kGroupBytes, kGroupBytes);
            group[2] ^= 0x20;
            save();
            if (aptx_decode(dec_.get(), group, kGroupBytes, out24_.data(), out24_.size(), &written) ==
                kGroupBytes) {
                queue(written);
            } else {
                restore();
                fifo_.insert(fifo_.end(), kFramesPerGroup * static_cast<size_t>(channels_), 0);
            }
            done = bad + 1;
        }
    }

    void queue(size_t bytes24) {
        const size_t n = bytes24 / kFrame24Bytes;
        for (size_t f = 0; f < n; ++f) {
            const uint8_t* p = &out24_[f * kFrame24Bytes];
            fifo_.push_back(to16(p));
            if (channels_ == 2) fifo_.push_back(to16(p + 3));
        }
    }

    int channels_;
    ContextPtr dec_;
    ContextPtr enc_;
    size_t dec_size_ = 0;
    std::vector<uint8_t> saved_;
    std::vector<uint8_t> expanded_;
    std::vector<uint8_t> out24_;
    std::vector<uint8_t> pcm24_;
    std::vector<uint8_t> coded_;
    std::vector<int16_t> fifo_;
    size_t fifo_pos_ = 0;
};

codecs::HandleTable<Codec, kSlots>& table() {
    static codecs::HandleTable<Codec, kSlots> codecs;
    return codecs;
}

// Frame counts beyond this are refused: the byte counts must fit 32 bits.
constexpr int32_t kMaxFrames = 1 << 28;

}  // namespace

extern "C" {

int32_t aptxCreate(int32_t bits, int32_t, int32_t, int32_t channels) {
    if (bits != 4 || (channels != 1 && channels != 2)) return 0;
    try {
        return table().add(std::make_shared<Codec>(channels));
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int32_t aptxDelete(int32_t handle) {
    return table().remove(handle) ? 0 : APTX_ERR_HANDLE;
}

int32_t aptxEnc(int32_t handle, int32_t frames, void* output, const void* input, int32_t) {
    auto codec = table().get(handle);
    if (!codec) return APTX_ERR_HANDLE;
    if (frames < 0 || frames > kMaxFrames || (frames > 0 && (!output || !input))) return APTX_ERR_ARGUMENT;
    std::lock_guard<std::mutex> guard(codec->lock);
    try {
        return codec->encode(frames, static_cast<uint8_t*>(output), static_cast<const uint8_t*>(input));
    } catch (const std::bad_alloc&) {
        return APTX_ERR_ARGUMENT;
    }
}

int32_t aptxDec(int32_t handle, int32_t frames, void* output, const void* input, int32_t) {
    auto codec = table().get(handle);
    if (!codec) return APTX_ERR_HANDLE;
    if (frames < 0 || frames > kMaxFrames || (frames > 0 && (!output || !input))) return APTX_ERR_ARGUMENT;
    std::lock_guard<std::mutex> guard(codec->lock);
    try {
        return codec->decode(frames, static_cast<uint8_t*>(output), static_cast<const uint8_t*>(input));
    } catch (const std::bad_alloc&) {
        return APTX_ERR_ARGUMENT;
    }
}

int32_t aptxAutoAux(int32_t handle, int32_t) {
    return table().get(handle) ? 0 : APTX_ERR_HANDLE;
}

}  // extern "C"
