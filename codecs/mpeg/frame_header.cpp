// The arithmetic of an Info frame's byte count (see frame_header.h).
#include "codecs/mpeg/frame_header.h"

#include <initializer_list>

namespace codecs::mpeg {

// Whether `bytes` are what `frames` frames of the bit rate of `h` hold
// (stated with or without the Info frame itself, as writers differ):
// within 2 bytes of their exact average size (bits * per / rate) times the
// count, which the padding bits of a stream of one rate keep. lame's come
// within 1.8. A bound of a padding byte a frame would not tell such a
// stream from an Info frame restated over a long stream of its rate and a
// few frames of a lower one.
bool averages_to(int64_t bytes, int64_t frames, const uint8_t* h) {
    int64_t bits = 0;
    int rate = 0, per = 0;
    if (!frame_rates(h, bits, rate, per)) return false;
    for (const int64_t n : {frames, frames + 1}) {
        // |bytes - n * bits * per / rate| <= 2, in whole numbers.
        const int64_t off = bytes * rate - n * bits * per;
        if (n > 0 && off >= -2 * int64_t{rate} && off <= 2 * int64_t{rate}) return true;
    }
    return false;
}

}  // namespace codecs::mpeg
