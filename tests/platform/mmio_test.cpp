/*
 * Tests an mmio-style buffered file API on disk files and on memory files. The MmioChunks suite
 * runs the RIFF chunk tests twice, once over each kind of file, with writes done by create, write
 * and ascend and reads done by descend. The buffering tests compare random operations against a
 * plain byte vector for several buffer sizes. They also cover direct buffer access, which works
 * only as mmioGetInfo, then pointer work with mmioAdvance, then mmioSetInfo. Further tests cover
 * fixed caller buffers, path parsing, existence checks, deletion, renaming and refused opens.
 */
#include "platform/mmio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/wave_fixtures.h"

namespace mm {
namespace {

using fixtures::Bytes;
using fixtures::TempDir;

// Opens either a disk file or a growable memory file, so the same chunk tests
// run over both.
struct Target {
    // True selects a FOURCC_MEM memory file; false selects a disk file in the fixture's temporary
    // folder.
    bool memory;
};

class MmioChunks : public ::testing::TestWithParam<Target> {
  protected:
    // The memory file has no caller buffer, so it is allocated with 16 bytes and a nonzero
    // adwInfo[0], which lets chunk writes grow it past that size. The disk file asks for an
    // internal buffer with MMIO_ALLOCBUF.
    HMMIO create() {
        if (GetParam().memory) {
            MMIOINFO info{};
            info.fccIOProc = FOURCC_MEM;
            info.cchBuffer = 16;
            info.adwInfo[0] = 64;
            return mmioOpen(nullptr, &info, MMIO_CREATE | MMIO_READWRITE);
        }
        std::string name = dir_.file("chunks.wav");
        // mmioOpen takes a mutable char*, so the name is passed through data() rather than
        // c_str().
        return mmioOpen(name.data(), nullptr, MMIO_CREATE | MMIO_READWRITE | MMIO_ALLOCBUF);
    }
    // The whole contents of the file behind h.
    Bytes contents(HMMIO h) {
        // Seeking to the end gives the size. The position is then rewound for the read and is left
        // at the end afterwards.
        const int64_t end = mmioSeek(h, 0, SEEK_END);
        EXPECT_GE(end, 0);
        Bytes b(static_cast<size_t>(end));
        EXPECT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
        EXPECT_EQ(mmioRead(h, b.data(), int32_t(b.size())), int32_t(b.size()));
        return b;
    }
    TempDir dir_;
};

TEST_P(MmioChunks, NestedChunksGetTheirSizesAndPadBytes) {
    HMMIO h = create();
    ASSERT_NE(h, nullptr);
    MMCKINFO riff{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    ASSERT_EQ(mmioCreateChunk(h, &riff, MMIO_CREATERIFF), 0u);
    EXPECT_EQ(riff.dwDataOffset, 8u);  // points at the form type

    MMCKINFO odd{mmioFOURCC('o', 'd', 'd', ' '), 0, 0, 0, 0};
    ASSERT_EQ(mmioCreateChunk(h, &odd, 0), 0u);
    ASSERT_EQ(mmioWrite(h, "abc", 3), 3);
    // Ascend fills in a size of 0 from the bytes actually written (3). Because 3 is odd, it also
    // writes one pad byte.
    ASSERT_EQ(mmioAscend(h, &odd, 0), 0u);
    EXPECT_EQ(odd.cksize, 3u);

    MMCKINFO list{};
    list.fccType = mmioFOURCC('I', 'N', 'F', 'O');
    ASSERT_EQ(mmioCreateChunk(h, &list, MMIO_CREATELIST), 0u);
    MMCKINFO sub{mmioFOURCC('I', 'N', 'A', 'M'), 0, 0, 0, 0};
    ASSERT_EQ(mmioCreateChunk(h, &sub, 0), 0u);
    ASSERT_EQ(mmioWrite(h, "name", 5), 5);
    ASSERT_EQ(mmioAscend(h, &sub, 0), 0u);
    ASSERT_EQ(mmioAscend(h, &list, 0), 0u);
    // The LIST size counts the form type (4), the INAM header (8), its 5 data bytes and their pad
    // byte (1), so 4 + 8 + 6 = 18.
    EXPECT_EQ(list.cksize, 4u + 8u + 6u);

    // A chunk written with a size of its own is not touched by ascend.
    std::vector<char> big(1000, 'x');
    MMCKINFO data{mmioFOURCC('d', 'a', 't', 'a'), 1000, 0, 0, 0};
    ASSERT_EQ(mmioCreateChunk(h, &data, 0), 0u);
    ASSERT_EQ(mmioWrite(h, big.data(), 1000), 1000);
    ASSERT_EQ(mmioAscend(h, &data, 0), 0u);
    // Ascending the RIFF last patches its size to the file length minus its own 8-byte header,
    // which offset 4 checks.
    ASSERT_EQ(mmioAscend(h, &riff, 0), 0u);

    const Bytes b = contents(h);
    // RIFF header 12, "odd " 8 + 3 + pad = 12, LIST 8 + 4 + INAM (8 + 5 + pad) = 26, data 8 + 1000
    // = 1008, so 1058 bytes in all.
    ASSERT_EQ(b.size(), 12u + 12u + 26u + 1008u);
    EXPECT_EQ(fixtures::get32(b, 4), b.size() - 8);
    EXPECT_EQ(fixtures::get32(b, 16), 3u);
    // Offsets: byte 23 follows the 3 data bytes that start at 20. INAM data runs from 44 to 48, so
    // its pad is at 49.
    EXPECT_EQ(b[23], 0);  // pad byte
    EXPECT_EQ(std::string(b.begin() + 24, b.begin() + 28), "LIST");
    EXPECT_EQ(fixtures::get32(b, 28), 18u);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "INAM");
    EXPECT_EQ(fixtures::get32(b, 40), 5u);
    EXPECT_EQ(b[49], 0);

    // Read back by descending.
    ASSERT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    MMCKINFO r{};
    // Without a parent, descend reads the RIFF header and its form type. Each descend inside r
    // then returns the next subchunk until r's end, and ascend steps past a chunk and its pad.
    ASSERT_EQ(mmioDescend(h, &r, nullptr, 0), 0u);
    EXPECT_EQ(r.ckid, FOURCC_RIFF);
    EXPECT_EQ(r.fccType, mmioFOURCC('W', 'A', 'V', 'E'));
    std::vector<std::pair<FOURCC, uint32_t>> seen;
    MMCKINFO c{};
    while (mmioDescend(h, &c, &r, 0) == 0) {
        seen.emplace_back(c.ckid, c.cksize);
        if (c.ckid == FOURCC_LIST) {
            EXPECT_EQ(c.fccType, mmioFOURCC('I', 'N', 'F', 'O'));
            MMCKINFO s{};
            ASSERT_EQ(mmioDescend(h, &s, &c, 0), 0u);
            // INAM was written with its terminating NUL (5 bytes), so it reads back as a C string.
            char text[5];
            ASSERT_EQ(mmioRead(h, text, 5), 5);
            EXPECT_STREQ(text, "name");
            ASSERT_EQ(mmioAscend(h, &s, 0), 0u);
            EXPECT_NE(mmioDescend(h, &s, &c, 0), 0u);  // the list's end
        }
        ASSERT_EQ(mmioAscend(h, &c, 0), 0u);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(mmioFOURCC('o', 'd', 'd', ' '), 3u));
    EXPECT_EQ(seen[2], std::make_pair(mmioFOURCC('d', 'a', 't', 'a'), 1000u));
    EXPECT_EQ(mmioClose(h, 0), 0u);
}

TEST_P(MmioChunks, FindFlagsSkipOtherChunks) {
    HMMIO h = create();
    ASSERT_NE(h, nullptr);
    const Bytes img = fixtures::riff_image(
        "WAVE", {{"junk", Bytes(7, 1)}, fixtures::info_list({{"IART", "x"}}), {"data", Bytes(4, 2)}});
    ASSERT_EQ(mmioWrite(h, img.data(), int32_t(img.size())), int32_t(img.size()));
    ASSERT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    MMCKINFO riff{};
    riff.fccType = mmioFOURCC('W', 'A', 'V', 'E');
    // MMIO_FINDRIFF matches the form type. MMIO_FINDCHUNK then skips "junk" and the LIST to reach
    // "data", whose 4 bytes end the image, so its data offset is the size minus 4.
    ASSERT_EQ(mmioDescend(h, &riff, nullptr, MMIO_FINDRIFF), 0u);
    MMCKINFO c{};
    c.ckid = mmioFOURCC('d', 'a', 't', 'a');
    ASSERT_EQ(mmioDescend(h, &c, &riff, MMIO_FINDCHUNK), 0u);
    EXPECT_EQ(c.cksize, 4u);
    EXPECT_EQ(c.dwDataOffset, uint32_t(img.size() - 4));
    // A search starts at the current position, so each one first rewinds to 12, the first subchunk
    // after the RIFF header.
    ASSERT_EQ(mmioSeek(h, 12, SEEK_SET), 12);
    c = MMCKINFO{};
    c.fccType = mmioFOURCC('I', 'N', 'F', 'O');
    ASSERT_EQ(mmioDescend(h, &c, &riff, MMIO_FINDLIST), 0u);
    EXPECT_EQ(c.ckid, FOURCC_LIST);
    ASSERT_EQ(mmioSeek(h, 12, SEEK_SET), 12);
    c = MMCKINFO{};
    c.ckid = mmioFOURCC('n', 'o', 'n', 'e');
    // A search that reaches the parent's end reports MMIOERR_CHUNKNOTFOUND.
    EXPECT_EQ(mmioDescend(h, &c, &riff, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
    mmioClose(h, 0);
}

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, MmioChunks, ::testing::Values(Target{false}, Target{true}),
                         [](const auto& info) { return info.param.memory ? "Memory" : "Disk"; });

// Random reads, writes and seeks against a plain byte vector, with buffers
// smaller than, equal to and larger than the transfers, and without one.
TEST(MmioBuffering, AgreesWithAByteModelForEveryBufferSize) {
    TempDir dir;
    // A buffer size of 0 means unbuffered. Each size gets its own file and a seed of size + 1, so
    // every run is reproducible.
    for (int32_t bufsize : {0, 1, 7, 16, 64, 8192}) {
        std::string name = dir.file("model" + std::to_string(bufsize));
        HMMIO h = mmioOpen(name.data(), nullptr, MMIO_CREATE | MMIO_READWRITE);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(mmioSetBuffer(h, nullptr, bufsize, 0), 0u);
        Bytes model;
        int64_t pos = 0;
        std::mt19937 rng(uint32_t(bufsize) + 1);
        for (int step = 0; step < 400; ++step) {
            // op 0 writes, op 1 reads and op 2 seeks; n ranges from 0 to 39, so zero-length
            // transfers occur too.
            const int op = int(rng() % 3);
            const int32_t n = int32_t(rng() % 40);
            if (op == 0) {
                Bytes w(static_cast<size_t>(n));
                for (auto& x : w) x = uint8_t(rng());
                ASSERT_EQ(mmioWrite(h, w.data(), n), n);
                // A write past the end grows the model; a write inside it overwrites in place.
                if (model.size() < size_t(pos + n)) model.resize(size_t(pos + n));
                if (n > 0) std::memcpy(model.data() + pos, w.data(), size_t(n));
                pos += n;
            } else if (op == 1) {
                Bytes r(static_cast<size_t>(n));
                // A read returns the bytes left, clamped between 0 and n. With a size of 10, pos 8
                // and n 5, it returns 2.
                const int32_t want =
                    int32_t(std::max<int64_t>(0, std::min<int64_t>(n, int64_t(model.size()) - pos)));
                ASSERT_EQ(mmioRead(h, r.data(), n), want) << "buffer " << bufsize << " step " << step;
                EXPECT_TRUE(std::equal(r.begin(), r.begin() + want, model.begin() + pos));
                pos += want;
            } else {
                // The target lies in [0, size], so seeking exactly to the end is tested but
                // seeking past it is not.
                const int64_t to = int64_t(rng() % (model.size() + 1));
                ASSERT_EQ(mmioSeek(h, to, SEEK_SET), to);
                pos = to;
            }
            ASSERT_EQ(mmioSeek(h, 0, SEEK_CUR), pos);
        }
        ASSERT_EQ(mmioSeek(h, 0, SEEK_END), int64_t(model.size()));
        ASSERT_EQ(mmioClose(h, 0), 0u);
        // After close, the file on disk must equal the model, so every buffered write was flushed.
        EXPECT_EQ(fixtures::read_file(name), model) << "buffer " << bufsize;
    }
}

TEST(MmioBuffering, DirectBufferAccessReadsAndWritesThroughAdvance) {
    TempDir dir;
    std::string name = dir.file("direct.bin");
    MMIOINFO open{};
    open.cchBuffer = 10;
    HMMIO h = mmioOpen(name.data(), &open, MMIO_CREATE | MMIO_READWRITE | MMIO_ALLOCBUF);
    ASSERT_NE(h, nullptr);
    MMIOINFO io{};
    // After mmioGetInfo the caller owns the buffer pointers until mmioSetInfo hands them back.
    ASSERT_EQ(mmioGetInfo(h, &io, 0), 0u);
    EXPECT_NE(io.dwFlags & MMIO_CREATE, 0u);
    EXPECT_EQ(io.cchBuffer, 10);
    for (int i = 0; i < 35; ++i) {
        // With a 10-byte buffer, the write pointer reaches pchEndWrite at i = 10, 20 and 30.
        // Marking the buffer dirty before mmioAdvance makes it flush the full buffer.
        if (io.pchNext == io.pchEndWrite) {
            io.dwFlags |= MMIO_DIRTY;
            ASSERT_EQ(mmioAdvance(h, &io, MMIO_WRITE), 0u);
        }
        *io.pchNext++ = char('A' + i % 26);
    }
    io.dwFlags |= MMIO_DIRTY;
    ASSERT_EQ(mmioSetInfo(h, &io, 0), 0u);
    ASSERT_EQ(mmioSeek(h, 0, SEEK_END), 35);

    ASSERT_EQ(mmioSeek(h, 3, SEEK_SET), 3);
    ASSERT_EQ(mmioGetInfo(h, &io, 0), 0u);
    std::string got;
    for (;;) {
        // Advancing when pchNext already equals pchEndRead means end of file. Starting at 3 leaves
        // 35 - 3 = 32 bytes, and byte i is 'A' + i % 26, so the first three are "DEF".
        if (io.pchNext == io.pchEndRead) {
            ASSERT_EQ(mmioAdvance(h, &io, MMIO_READ), 0u);
            if (io.pchNext == io.pchEndRead) break;
        }
        got += *io.pchNext++;
    }
    ASSERT_EQ(mmioSetInfo(h, &io, 0), 0u);
    EXPECT_EQ(got.size(), 32u);
    EXPECT_EQ(got.substr(0, 3), "DEF");
    ASSERT_EQ(mmioClose(h, 0), 0u);
    EXPECT_EQ(fixtures::read_file(name).size(), 35u);
}

TEST(MmioBuffering, DirtyMarkSurvivesACallerThatClearsIt) {
    TempDir dir;
    std::string name = dir.file("dirty.bin");
    HMMIO h = mmioOpen(name.data(), nullptr, MMIO_CREATE | MMIO_READWRITE | MMIO_ALLOCBUF);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(mmioWrite(h, "hello", 5), 5);
    MMIOINFO io{};
    ASSERT_EQ(mmioGetInfo(h, &io, 0), 0u);
    EXPECT_NE(io.dwFlags & MMIO_DIRTY, 0u);
    // The write already marked the buffer dirty. Clearing that mark through mmioSetInfo must still
    // leave "hello" written at close.
    io.dwFlags &= ~MMIO_DIRTY;
    ASSERT_EQ(mmioSetInfo(h, &io, 0), 0u);
    ASSERT_EQ(mmioClose(h, 0), 0u);
    EXPECT_EQ(fixtures::read_file(name), fixtures::text_bytes("hello"));
}

TEST(MmioMemory, FixedBufferRefusesToGrowAndToSeekPastItsEnd) {
    char buf[12] = {};
    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    info.pchBuffer = buf;
    info.cchBuffer = sizeof buf;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READWRITE);
    ASSERT_NE(h, nullptr);
    // A fixed caller buffer is a 12-byte file. Seeking to 13 fails, a 5-byte write at 8 fails
    // completely with -1 rather than writing part, and a 4-byte write fills it exactly.
    EXPECT_EQ(mmioSeek(h, 0, SEEK_END), 12);
    EXPECT_EQ(mmioSeek(h, 13, SEEK_SET), -1);
    ASSERT_EQ(mmioSeek(h, 8, SEEK_SET), 8);
    EXPECT_EQ(mmioWrite(h, "12345", 5), -1);
    EXPECT_EQ(mmioWrite(h, "1234", 4), 4);
    EXPECT_EQ(std::memcmp(buf + 8, "1234", 4), 0);
    // A chunk whose size runs past the image cannot be ascended from.
    ASSERT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    ASSERT_EQ(mmioWrite(h, "abcd\x20\0\0\0", 8), 8);
    ASSERT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    MMCKINFO ck{};
    ASSERT_EQ(mmioDescend(h, &ck, nullptr, 0), 0u);
    EXPECT_EQ(ck.cksize, 32u);
    // The header claims 32 bytes of data, so ascending would need to seek to 8 + 32 = 40 inside a
    // 12-byte image.
    EXPECT_EQ(mmioAscend(h, &ck, 0), MMIOERR_CANNOTSEEK);
    EXPECT_EQ(mmioClose(h, 0), 0u);
}

TEST(MmioMemory, ReadsACallersImageWithoutCopyingIt) {
    Bytes img = fixtures::pcm_wave(16, 2, 44100, Bytes(8, 7));
    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    info.pchBuffer = reinterpret_cast<char*>(img.data());
    info.cchBuffer = int32_t(img.size());
    HMMIO h = mmioOpen(nullptr, &info, MMIO_READ);
    ASSERT_NE(h, nullptr);
    MMIOINFO io{};
    ASSERT_EQ(mmioGetInfo(h, &io, 0), 0u);
    // The handle reads straight from the caller's bytes: the same pointer, with the read end at
    // the image size.
    EXPECT_EQ(io.pchBuffer, info.pchBuffer);
    EXPECT_EQ(io.pchEndRead - io.pchBuffer, int64_t(img.size()));
    EXPECT_EQ(mmioWrite(h, "x", 1), -1);  // opened for reading
    MMCKINFO riff{};
    ASSERT_EQ(mmioDescend(h, &riff, nullptr, 0), 0u);
    // The RIFF size is the image length minus the 8-byte chunk header.
    EXPECT_EQ(riff.cksize, img.size() - 8);
    mmioClose(h, 0);
}

TEST(MmioNames, ParseGivesAnAbsolutePathWhetherOrNotTheFileExists) {
    char cwd[MMIO_MAXPATH];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a/./b/../c.wav", std::string(cwd) + "/a/c.wav"},
        {"/x//y/../z", "/x/z"},
        {"/", "/"},
        {"/tmp/dir/", "/tmp/dir/"},
    };
    for (const auto& c : cases) {
        std::vector<char> buf(MMIO_MAXPATH);
        std::strcpy(buf.data(), c.in.c_str());
        // MMIO_PARSE rewrites the buffer in place and opens nothing. A relative path is joined to
        // the working directory, "." and ".." are resolved, doubled slashes collapse and a
        // trailing slash is kept, whether or not the path exists.
        ASSERT_EQ(mmioOpen(buf.data(), nullptr, MMIO_PARSE), MMIO_SUCCESS_NOHANDLE) << c.in;
        EXPECT_EQ(std::string(buf.data()), c.out);
    }
}

TEST(MmioNames, ExistDeleteRenameAndRefusedOpens) {
    TempDir dir;
    std::string a = dir.file("a.wav"), b = dir.file("b.wav"), missing = dir.file("none.wav");
    fixtures::write_file(a, fixtures::text_bytes("A"));
    EXPECT_EQ(mmioOpen(a.data(), nullptr, MMIO_EXIST), MMIO_SUCCESS_NOHANDLE);
    EXPECT_EQ(mmioOpen(missing.data(), nullptr, MMIO_EXIST), nullptr);
    std::string d = dir.path();
    // MMIO_EXIST succeeds only for a file that exists; a folder is refused.
    EXPECT_EQ(mmioOpen(d.data(), nullptr, MMIO_EXIST), nullptr);

    MMIOINFO info{};
    EXPECT_EQ(mmioOpen(missing.data(), &info, MMIO_READ), nullptr);
    // A failed open reports its reason in wErrorRet of the info passed in.
    EXPECT_EQ(info.wErrorRet, MMIOERR_FILENOTFOUND);
    EXPECT_EQ(mmioOpen(d.data(), &info, MMIO_READ), nullptr);
    // A FIFO is refused at once, not waited on.
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(mmioOpen(fifo.data(), nullptr, MMIO_READ), nullptr);
    EXPECT_EQ(mmioOpen(fifo.data(), nullptr, MMIO_CREATE | MMIO_READWRITE), nullptr);

    EXPECT_EQ(mmioRename(a.c_str(), b.c_str(), nullptr, 0), 0u);
    EXPECT_EQ(mmioOpen(a.data(), nullptr, MMIO_EXIST), nullptr);
    fixtures::write_file(a, fixtures::text_bytes("new"));
    // Renaming onto an existing file fails and leaves that file's contents unchanged.
    EXPECT_NE(mmioRename(a.c_str(), b.c_str(), nullptr, 0), 0u);  // no overwrite
    EXPECT_EQ(fixtures::read_file(b), fixtures::text_bytes("A"));
    EXPECT_NE(mmioRename(missing.c_str(), dir.file("c").c_str(), nullptr, 0), 0u);

    EXPECT_EQ(mmioOpen(b.data(), nullptr, MMIO_DELETE), MMIO_SUCCESS_NOHANDLE);
    // The first delete removes b, so the second finds nothing and fails.
    EXPECT_EQ(mmioOpen(b.data(), nullptr, MMIO_DELETE), nullptr);
}

TEST(MmioFiles, ReadOnlyHandleRefusesWritesAndCreateTruncates) {
    TempDir dir;
    std::string name = dir.file("ro.bin");
    fixtures::write_file(name, fixtures::text_bytes("0123456789"));
    HMMIO h = mmioOpen(name.data(), nullptr, MMIO_READ | MMIO_ALLOCBUF);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioWrite(h, "x", 1), -1);
    char b[20];
    // A 20-byte read of a 10-byte file returns 10, and the next read at end of file returns 0.
    EXPECT_EQ(mmioRead(h, b, 20), 10);
    EXPECT_EQ(mmioRead(h, b, 20), 0);
    EXPECT_EQ(mmioSeek(h, -1, SEEK_SET), -1);
    MMIOINFO io{};
    ASSERT_EQ(mmioGetInfo(h, &io, 0), 0u);
    EXPECT_EQ(io.dwFlags & MMIO_CREATE, 0u);
    EXPECT_EQ(mmioClose(h, 0), 0u);
    // Opening an existing file with MMIO_CREATE truncates it to empty.
    h = mmioOpen(name.data(), nullptr, MMIO_CREATE | MMIO_WRITE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(mmioClose(h, 0), 0u);
    EXPECT_TRUE(fixtures::read_file(name).empty());
}

}  // namespace
}  // namespace mm
