// What a recording of a sound device heard, told in pieces of the audio that
// was expected: every stretch of the recording is either silence, a run of
// frames found exactly (sample for sample) in one of the references, or
// something else (a decoder settling after a jump, a resampled edge).
//
// Stretches are found by exact probes of 64 frames, looked up in every frame
// position of the references, then followed frame by frame as long as they
// agree, so no assumption is made about where the recording starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quelmo::fixtures {

struct HeardPiece {
    enum class Kind { Audio, Silence, Other };
    Kind kind = Kind::Other;
    int ref = -1;     // Audio: index of the reference
    size_t at = 0;    // first frame in the recording
    size_t from = 0;  // Audio: first frame in the reference
    size_t frames = 0;
    // Audio: frames of silence among its frames where the stream ran dry
    // and played on from the very next frame (a starved server).
    size_t gaps = 0;
    // The first frame of the reference after the piece, and of the recording.
    size_t end() const { return from + frames; }
    size_t until() const { return at + frames + gaps; }
};

// Interleaved 16-bit audio of `channels` channels (at most 4).
std::vector<HeardPiece> locate_heard(const std::vector<int16_t>& recording,
                                     const std::vector<std::vector<int16_t>>& references, int channels,
                                     size_t probe = 64);

// The pieces without silence at the start and the end of the recording, with
// stretches of "other" frames (and silence among them) of at most `settle`
// frames in all folded into the audio piece that follows them (a decoder
// settling after a jump: the piece then starts that many frames of sound
// earlier in the reference, and the silence among them counts as its gaps),
// and audio that goes on without a break joined.
std::vector<HeardPiece> heard_between(const std::vector<HeardPiece>& pieces, size_t settle);

// The pieces with every silence of at most `gap` frames left out where the
// audio after it goes on exactly from the frame before it (a starved server
// that ran dry and played on), the audio on both sides joined and the silence
// counted as its gaps. The number of silences left out goes to `bridged`
// when given.
std::vector<HeardPiece> bridge_gaps(const std::vector<HeardPiece>& pieces, size_t gap,
                                    size_t* bridged = nullptr);

// The first frame of `audio` that is not all zero (its size when none is):
// what comes before it is heard as silence.
size_t first_sound(const std::vector<int16_t>& audio, int channels);

// One line per piece, in seconds at `rate` (for failure messages).
std::string describe(const std::vector<HeardPiece>& pieces, int rate);

// Noise that is never an exact zero frame, so silence and sound are told
// apart sample for sample; the same seed gives the same noise.
std::vector<int16_t> noise_pcm(size_t frames, int channels, uint32_t seed, double amplitude = 0.3);

// The same samples as big-endian bytes, as PCM carts store them.
std::vector<uint8_t> big_endian_bytes(const std::vector<int16_t>& samples);

}  // namespace quelmo::fixtures
