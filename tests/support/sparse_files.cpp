/*
 * Builds files of gigabytes whose unwritten ranges stay holes, plus the known bytes to place in
 * them. write_sparse_file sizes a new file with ftruncate, writes a head and pieces, then checks
 * from the allocated blocks that the file system really kept holes. counting_frames makes stereo
 * frames that encode their own index, and swapped_pairs exchanges the bytes of each 16-bit sample.
 */
#include "tests/support/sparse_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

namespace quelmo::fixtures {

namespace {

// pwrite may write fewer bytes than asked, so this loops until all are written; an error or a
// zero-byte write throws.
void write_at(int fd, const std::vector<uint8_t>& bytes, uint64_t offset, const std::string& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) throw std::runtime_error("cannot write " + path);
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void write_sparse_file(const std::string& path, const std::vector<uint8_t>& head, uint64_t size,
                       const std::vector<FilePiece>& pieces) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    try {
        // Sets the length first; the ranges that are never written stay holes.
        if (::ftruncate(fd, static_cast<off_t>(size)) != 0) throw std::runtime_error("cannot size " + path);
        write_at(fd, head, 0, path);
        uint64_t written = head.size();
        for (const auto& p : pieces) {
            // A piece must end at or before `size`, or writing it would lengthen the file.
            if (p.offset + p.bytes.size() > size) throw std::runtime_error("piece past the end of " + path);
            write_at(fd, p.bytes, p.offset, path);
            written += p.bytes.size();
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw std::runtime_error("cannot stat " + path);
        // What was written, in whole file-system blocks, and some room: a
        // file system without holes would hold the whole size.
        const uint64_t allowed = written + (pieces.size() + 1) * 2 * 1048576ull;
        // st_blocks counts 512-byte units. With a 44-byte head and two 4096-byte pieces, allowed
        // is 8236 + 3 × 2 MiB = 6299692 bytes.
        if (static_cast<uint64_t>(st.st_blocks) * 512 > allowed)
            throw std::runtime_error("the file system of " + path + " keeps no sparse files");
    } catch (...) {
        ::close(fd);
        ::unlink(path.c_str());
        // On any failure the descriptor is closed and the partial file removed before the
        // exception goes on.
        throw;
    }
    if (::close(fd) != 0) throw std::runtime_error("cannot close " + path);
}

std::vector<uint8_t> counting_frames(uint64_t first_frame, uint64_t frames, bool big_endian) {
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(frames * 4));
    for (uint64_t k = first_frame; k < first_frame + frames; ++k) {
        // Frame 0x12345 gives 0x2345 on the left and 0x0001 on the right: bytes 45 23 01 00
        // little-endian, 23 45 00 01 big-endian.
        for (const uint16_t v : {static_cast<uint16_t>(k), static_cast<uint16_t>(k >> 16)}) {
            const auto hi = static_cast<uint8_t>(v >> 8), lo = static_cast<uint8_t>(v);
            out.push_back(big_endian ? hi : lo);
            out.push_back(big_endian ? lo : hi);
        }
    }
    return out;
}

std::vector<uint8_t> swapped_pairs(std::vector<uint8_t> bytes) {
    // An odd last byte is left where it is.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return bytes;
}

}  // namespace quelmo::fixtures
