// Files of gigabytes that cost no disk space: a head, a hole up to the size,
// and pieces of known bytes at chosen offsets. Tests of carts and waves past
// 2^31 and 2^32 bytes use them, with a counting signal whose every frame says
// where it stands, so that audio from the wrong place never passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quelmo::fixtures {

struct FilePiece {
    uint64_t offset;
    std::vector<uint8_t> bytes;
};

// Writes `head` at 0, sizes the file to `size` with ftruncate and writes the
// pieces. Throws std::runtime_error when the file cannot be made or the file
// system fills the hole (it keeps no sparse files: a test would write gigabytes).
void write_sparse_file(const std::string& path, const std::vector<uint8_t>& head, uint64_t size,
                       const std::vector<FilePiece>& pieces);

// 16-bit stereo frames of a counting signal: frame k holds the low 16 bits of
// k on the left and the next 16 on the right, so it is unique up to 2^32
// frames. Big-endian as carts store PCM, or little-endian as WAVE files do.
std::vector<uint8_t> counting_frames(uint64_t first_frame, uint64_t frames, bool big_endian);

// The bytes of each 16-bit sample exchanged, as the PCM road hands them on.
std::vector<uint8_t> swapped_pairs(std::vector<uint8_t> bytes);

}  // namespace quelmo::fixtures
