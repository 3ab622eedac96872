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
#include <functional>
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

// The pieces without silence at the start and the end of the recording, and
// audio that goes on without a break joined. Nothing else is taken as audio:
// every frame of it was found exactly.
std::vector<HeardPiece> heard_between(const std::vector<HeardPiece>& pieces);

// A stretch of a reference's coded stream, counted in the reference's frames:
// what a decoder took in one go, from a start or from where a jump landed.
struct RoadSpan {
    size_t from = 0;
    size_t frames = 0;
};

// The audio a decoder makes of the spans of reference `ref`'s coded stream,
// fed to it one after another with nothing reset between them (as a road
// that seeks within a stream decodes), interleaved, one frame for each frame
// of the spans.
using RoadDecoder = std::function<std::vector<int16_t>(int ref, const std::vector<RoadSpan>& road)>;

// Where a decoder may settle: only right after a jump within a cart (a
// rewind or a forward), where it plays on with the state it had before the
// jump and for a while plays sound near the cart's but not exact. A start or
// a resume has no such state to carry, so its first frame must be exact.
// What it plays then is not guessed at but decoded: the road's coded stream up
// to the jump, then from where it landed, through `decode`.
struct Settling {
    size_t jumps = 0;    // the jumps the test made: at most that many places settle
    size_t frames = 0;   // the most frames from a jump to the last frame not exact
    RoadDecoder decode;  // none: nothing settles
    // The frames of one buffer of the road, whose boundaries (counted from
    // the cart's first frame along the road) are where a jump can leave the
    // stream: the decoder had read every buffer queued before it.
    size_t buffer = 1;
};

// As above, but a stretch of "other" frames (and silence among them) right
// after audio of a cart, before more of the same cart, is folded into the
// audio after it as the decoder settling: the piece then starts that many
// frames of sound earlier in the reference, and the silence among them counts
// as its gaps. Such a stretch that lands elsewhere in the cart is one of the
// jumps: the cart's stream left at a buffer boundary, the one at or before
// where its exact audio ended (a few frames of the new road may equal the old
// one's) or one of those after it (the old road may still have been settling
// from a jump before), each tried, and the sound from there on must be what
// the road decodes to, frame for frame. One that goes on exactly from
// the audio before it (a late frame still settling) is folded only up to
// `frames` after the last jump, and only where it too is the road's audio.
std::vector<HeardPiece> heard_between(const std::vector<HeardPiece>& pieces,
                                      const std::vector<int16_t>& recording,
                                      const std::vector<std::vector<int16_t>>& references, int channels,
                                      const Settling& settling);

// The pieces with every silence of at most `gap` frames left out where the
// audio after it goes on exactly from the frame before it (a starved server
// that ran dry and played on), the audio on both sides joined and the silence
// counted as its gaps. The number of silences left out goes to `bridged`
// when given.
std::vector<HeardPiece> bridge_gaps(const std::vector<HeardPiece>& pieces, size_t gap,
                                    size_t* bridged = nullptr);

// A silence left out of a heard piece: a stream that ran dry and played on.
struct HeardGap {
    size_t at = 0;  // first frame in the recording
    size_t frames = 0;
};

// The silences of `located` (as locate_heard gives them) that lie inside the
// audio pieces of `heard` (as heard_between and bridge_gaps leave them).
std::vector<HeardGap> left_out_gaps(const std::vector<HeardPiece>& located,
                                    const std::vector<HeardPiece>& heard);

// How many gaps a recording may have, and how long, one by one and in all.
struct GapLimits {
    size_t count = 0;
    size_t longest = 0;
    size_t total = 0;
};

// Empty when `gaps` keep within `limits`, else why not, in seconds at `rate`.
std::string gaps_beyond(const std::vector<HeardGap>& gaps, const GapLimits& limits, int rate);

// What the writer's own counters showed over the run a recording was made in.
struct WriterRun {
    uint64_t silence_between = 0;  // frames of silence it fed with more buffers to follow
    uint64_t underruns = 0;        // times its device ran dry, or it started the stream afresh
    bool clean() const { return silence_between == 0 && underruns == 0; }
};

// Empty when every gap is one of a starved server: the writer fed no silence
// between buffers and had no underrun in the run (so it kept the device fed,
// and the server ran dry on its own), and the gaps keep within `limits`. Any
// gap in a run where the writer fed silence or ran dry may be its own, and is
// not let pass. Else why not, with the gaps and the counters.
std::string gaps_judged(const std::vector<HeardGap>& gaps, const WriterRun& run, const GapLimits& limits,
                        int rate);

// One line per gap, in seconds at `rate`.
std::string describe(const std::vector<HeardGap>& gaps, int rate);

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
