// MPEG audio made in code for tests and benchmarks: tones as
// 16-bit PCM, encoded to MPEG-1/2 Layer II with libtwolame, optionally behind
// a header of filler bytes (the place of a cart header), plus a small frame
// header walk that counts frames independently of any decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

// Interleaved 16-bit PCM of a sine tone per channel. Channel c plays
// `freq` × (c + 1) Hz, so the channels can be told apart.
std::vector<int16_t> tone_pcm(int rate, int channels, double seconds, double freq = 440.0,
                              double amplitude = 0.5);

struct Mp2Options {
    int rate = 44100;  // 32000, 44100, 48000 (MPEG-1) or 16000, 22050, 24000 (MPEG-2)
    int channels = 2;
    int kbps = 0;  // 0: a usual rate for the rate and channels
    bool joint_stereo = false;
    bool vbr = false;
};

// Layer II data of the given interleaved PCM (empty on an encoder failure).
std::vector<uint8_t> encode_mp2(const std::vector<int16_t>& pcm, const Mp2Options& options);

// Layer II data of a tone of the given length.
std::vector<uint8_t> make_mp2_tone(const Mp2Options& options, double seconds, double freq = 440.0);

// `frames` Layer I frames of 48 kHz mono at 32 kbit/s with no bits
// allocated (32 bytes each, silence): a stream that Debian's encoders cannot
// write, for a file whose stream changes layer.
std::vector<uint8_t> silent_layer_one_frames(int frames);

// `frames` Layer I frames of 48 kHz stereo at 384 kbit/s (384 bytes each,
// no CRC) whose bit allocations, scale factors and samples are drawn from a
// generator seeded with `seed`: a valid bitstream that decodes to loud,
// changing sound, for Layer I seeks (no Debian encoder writes Layer I).
std::vector<uint8_t> random_layer_one_frames(int frames, uint32_t seed);

// An ID3v1 block (128 bytes, "TAG" ...) with the given fields; track 0 makes
// it an ID3v1.0 block (comment 30 characters), else ID3v1.1.
std::vector<uint8_t> id3v1_block(const std::string& title, const std::string& artist,
                                 const std::string& album, const std::string& year,
                                 const std::string& comment, int track, int genre);

// `size` filler bytes standing for a cart header: a text line and a pattern
// that contains no MPEG frame sync.
std::vector<uint8_t> filler_header(size_t size = 256);

// Frames found by walking the frame headers of MPEG audio from its first
// byte (Layer I, II or III, MPEG-1/2/2.5); stops at the first byte that is no
// frame header or at a frame that runs past the end.
int count_mpeg_frames(const std::vector<uint8_t>& data);

std::vector<uint8_t> concat(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// Writes bytes to a file; false on any failure.
bool write_file(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace fixtures
