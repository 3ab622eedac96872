/*
 * Tests the RIFF annotation helpers. INFO lists and DISP chunks are read from an in-memory mmio
 * file into linked records and changed with flags that remember the value read. They are then
 * copied and written back to a growing memory file, and plain chunks and lists are copied raw.
 * Annotations initializes empty records, walks the top-level chunks and hands LIST INFO and DISP
 * chunks to their readers, then frees both records. Write tests compare the output byte for byte
 * with chunks built by the fixtures.
 */
#include "engine/files/mmriff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/chain/mmglobalmem.h"
#include "tests/support/wave_fixtures.h"

namespace mm {
namespace {

using fixtures::Bytes;
using fixtures::Chunk;

// A read-only memory file over a byte image (which must outlive it).
HMMIO open_image(Bytes& img) {
    // With FOURCC_MEM and a caller buffer, the mmio file reads straight from img, so img must stay
    // alive and unmoved while the handle is open.
    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    info.pchBuffer = reinterpret_cast<char*>(img.data());
    info.cchBuffer = int32_t(img.size());
    return mmioOpen(nullptr, &info, MMIO_READ);
}

// A growable memory file to write into.
HMMIO open_sink() {
    // With no buffer supplied, the memory file allocates its own, starting at 64 bytes and growing
    // by the step in adwInfo[0].
    MMIOINFO info{};
    info.fccIOProc = FOURCC_MEM;
    info.cchBuffer = 64;
    info.adwInfo[0] = 256;
    return mmioOpen(nullptr, &info, MMIO_CREATE | MMIO_READWRITE);
}

// The bytes from the buffer start up to pchEndRead are taken as what has been written so far.
Bytes written(HMMIO h) {
    MMIOINFO io{};
    mmioGetInfo(h, &io, 0);
    return Bytes(io.pchBuffer, io.pchEndRead);
}

// Reads every LIST INFO and DISP chunk of a chunk sequence into fresh records.
struct Annotations {
    TInfoChunk* info = nullptr;
    TDispList* disp = nullptr;
    // The first non-zero return code from a reader stops the walk and stays here for the test to
    // check.
    uint32_t rc = 0;
    explicit Annotations(const std::vector<Chunk>& chunks) {
        EXPECT_EQ(RiffInitINFO(info), 0u);
        EXPECT_EQ(RiffInitDISP(disp), 0u);
        Bytes img;
        for (const auto& c : chunks) {
            const Bytes b = fixtures::chunk_bytes(c);
            img.insert(img.end(), b.begin(), b.end());
        }
        HMMIO h = open_image(img);
        MMCKINFO ck{};
        // Descending with no parent finds the next chunk from the current position. Ascending
        // moves past it, and a failed ascend ends the walk.
        while (rc == 0 && mmioDescend(h, &ck, nullptr, 0) == 0) {
            if (ck.ckid == FOURCC_LIST && ck.fccType == mmioFourCC('I', 'N', 'F', 'O'))
                rc = RiffReadINFO(h, ck, info);
            else if (ck.ckid == mmioFourCC('D', 'I', 'S', 'P'))
                rc = RiffReadDISP(h, ck, disp);
            if (mmioAscend(h, &ck, 0) != 0) break;
        }
        mmioClose(h, 0);
    }
    ~Annotations() {
        RiffFreeINFO(info);
        RiffFreeDISP(disp, true);
    }
    std::string text(const char* id) const {
        return RiffNodeText(info, RiffFindPIINFO(info, mmioFourCC(id[0], id[1], id[2], id[3])));
    }
    TInfoData* node(const char* id) const {
        return RiffFindPIINFO(info, mmioFourCC(id[0], id[1], id[2], id[3]));
    }
    Bytes write_info() const {
        HMMIO h = open_sink();
        EXPECT_EQ(RiffWriteINFO(h, info), 0u);
        Bytes b = written(h);
        mmioClose(h, 0);
        return b;
    }
    Bytes write_disp() const {
        HMMIO h = open_sink();
        EXPECT_EQ(RiffWriteDISP(h, disp), 0u);
        Bytes b = written(h);
        mmioClose(h, 0);
        return b;
    }
};

// Counts entries by following Head and then Next until null.
int count(const TDispList* list) {
    int n = 0;
    for (const TDisp* e = list->Head; e; e = e->Next) ++n;
    return n;
}

// Copies bytes into a GlobalAllocMem block, the form RiffModifyDISP takes for a value.
void* block(const Bytes& b) {
    void* p = GlobalAllocMem(b.size());
    std::memcpy(p, b.data(), b.size());
    return p;
}

// mmioFourCC packs the first character into the lowest byte. RiffFindaINFO returns a table index,
// or -1 for an unknown id. aINFO ends with an entry whose Id is null at kInfoIdCount. RiffInitINFO
// builds one node per table entry, with Index counting up from 0. RiffFreeINFO nulls the pointer
// and returns 2 when given null.
TEST(RiffIds, FourCCAndTable) {
    EXPECT_EQ(mmioFourCC('W', 'A', 'V', 'E'), 0x45564157u);
    EXPECT_EQ(RiffFindaINFO(mmioFourCC('I', 'T', 'C', 'H')), 22);
    EXPECT_EQ(RiffFindaINFO(mmioFourCC('I', 'A', 'R', 'L')), 0);
    EXPECT_EQ(RiffFindaINFO(mmioFourCC('I', 'X', 'Y', 'Z')), -1);
    EXPECT_EQ(aINFO[14].ShortName, std::string("Name"));
    EXPECT_EQ(aINFO[kInfoIdCount].Id, nullptr);
    TInfoChunk* c = nullptr;
    ASSERT_EQ(RiffInitINFO(c), 0u);
    int i = 0;
    for (TInfoData* n = c->Head; n; n = n->Next, ++i) EXPECT_EQ(n->Index, i);
    EXPECT_EQ(i, kInfoIdCount);
    EXPECT_EQ(RiffFreeINFO(c), 0u);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(RiffFreeINFO(c), 2u);
}

// An id missing from the table is skipped on read and never written back, so the output holds only
// INAM.
TEST(RiffInfo, ForeignIdsAreReadOverAndNotWrittenBack) {
    Annotations a({fixtures::info_list({{"IXYZ", "foreign"}, {"INAM", "Title"}})});
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.text("INAM"), "Title");
    const Bytes expect = fixtures::chunk_bytes(fixtures::info_list({{"INAM", "Title"}}));
    EXPECT_EQ(a.write_info(), expect);
}

// With no text set, nothing is written and the position stays at 0. A null handle or a null record
// returns 2.
TEST(RiffInfo, NothingToWriteWritesNoList) {
    TInfoChunk* c = nullptr;
    ASSERT_EQ(RiffInitINFO(c), 0u);
    HMMIO h = open_sink();
    EXPECT_EQ(RiffWriteINFO(h, c), 0u);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 0);
    EXPECT_EQ(RiffWriteINFO(nullptr, c), 2u);
    EXPECT_EQ(RiffWriteINFO(h, nullptr), 2u);
    mmioClose(h, 0);
    RiffFreeINFO(c);
}

// "ab" plus its zero byte is 3, the sub-chunk size. A pad byte makes 4 data bytes. The list size
// is 4 for "INFO" + 8 for the sub-chunk header + 4 = 16, and the whole output is 12 + 8 + 4 = 24
// bytes.
TEST(RiffInfo, OddTextGetsAPadByteOutsideItsSize) {
    TInfoChunk* c = nullptr;
    ASSERT_EQ(RiffInitINFO(c), 0u);
    RiffModifyINFO(c, RiffFindPIINFO(c, mmioFourCC('I', 'A', 'R', 'T')), RIFF_CHANGED, 0,
                   RiffAllocText("ab"));
    HMMIO h = open_sink();
    ASSERT_EQ(RiffWriteINFO(h, c), 0u);
    const Bytes b = written(h);
    mmioClose(h, 0);
    RiffFreeINFO(c);
    ASSERT_EQ(b.size(), 12u + 8u + 4u);
    EXPECT_EQ(fixtures::get32(b, 4), 4u + 8u + 4u);  // the list size counts the pad
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "IART");
    EXPECT_EQ(fixtures::get32(b, 16), 3u);  // the text's own size does not
    EXPECT_EQ(Bytes(b.begin() + 20, b.end()), (Bytes{'a', 'b', 0, 0}));
}

// Setting the text that was read stores nothing and keeps RIFF_ASREAD. An empty text over a read
// value hides it from writing. After a real change, an empty text withdraws that change: the flag
// becomes RIFF_WITHDRAWN and the read text stands again.
TEST(RiffInfo, ModifyKeepsWhatWasReadAndCanRestoreIt) {
    Annotations a({fixtures::info_list({{"IART", "Band"}, {"INAM", "Song"}})});
    TInfoData* art = a.node("IART");
    ASSERT_NE(art, nullptr);
    RiffModifyINFO(a.info, art, RIFF_CHANGED, 0, RiffAllocText("Band"));  // same as read
    EXPECT_EQ(art->Text, nullptr);
    EXPECT_EQ(art->Flags, RIFF_ASREAD);

    RiffModifyINFO(a.info, art, RIFF_CHANGED, 0, RiffAllocText(""));  // drop it
    EXPECT_EQ(a.text("IART"), "");
    EXPECT_EQ(a.write_info(), fixtures::chunk_bytes(fixtures::info_list({{"INAM", "Song"}})));

    RiffModifyINFO(a.info, art, RIFF_CHANGED, 0, RiffAllocText("Other"));
    EXPECT_EQ(a.text("IART"), "Other");
    RiffModifyINFO(a.info, art, RIFF_CHANGED, 0, RiffAllocText(""));  // withdraw the change
    EXPECT_EQ(art->Flags, RIFF_WITHDRAWN);
    EXPECT_EQ(a.text("IART"), "Band");

    // A node without a text read: an empty text is simply dropped.
    TInfoData* cmt = a.node("ICMT");
    RiffModifyINFO(a.info, cmt, RIFF_CHANGED, 0, RiffAllocText(""));
    EXPECT_EQ(cmt->Text, nullptr);
    RiffModifyINFO(a.info, nullptr, RIFF_CHANGED, 0, nullptr);  // nothing happens
}

// The reader stays inside the list block in both cases. A sub-chunk size of 0xFFFFFFF8 does not
// carry it past the block, so "abc" is still read. A declared size of 100 with no zero byte still
// yields "xyz1", which writes back normally. A list larger than the file returns 3.
TEST(RiffInfo, HostileContentsAreWalkedWithinTheirBlock) {
    // A sub-chunk size that would wrap a 32-bit offset, and a last text that
    // runs to the end of the list without its zero byte.
    Chunk list{"LIST", fixtures::text_bytes("INFO")};
    Bytes sub = fixtures::chunk_bytes({"INAM", fixtures::text_bytes("abc"), 0xFFFFFFF8u, false});
    list.data.insert(list.data.end(), sub.begin(), sub.end());
    Annotations a({list});
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.text("INAM"), "abc");

    Chunk tail{"LIST", fixtures::text_bytes("INFO")};
    Bytes t = fixtures::chunk_bytes({"ICMT", fixtures::text_bytes("xyz1"), 100u});
    tail.data.insert(tail.data.end(), t.begin(), t.end());
    Annotations b({tail});
    EXPECT_EQ(b.text("ICMT"), "xyz1");
    EXPECT_EQ(b.write_info(), fixtures::chunk_bytes(fixtures::info_list({{"ICMT", "xyz1"}})));

    // A list whose size runs past the file reports a file error, not a huge block.
    Annotations c({Chunk{"LIST", fixtures::text_bytes("INFO"), 0x7FFFFFF0u}});
    EXPECT_EQ(c.rc, 3u);
}

// A second INFO list replaces the whole record, so a text found only in the first list is gone.
TEST(RiffInfo, ASecondListReplacesTheFirst) {
    Annotations a({fixtures::info_list({{"IART", "First"}, {"ICMT", "Only in the first"}}),
                   fixtures::info_list({{"IART", "Second"}})});
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.text("IART"), "Second");
    EXPECT_EQ(a.text("ICMT"), "");
}

// The copy takes the current text of every node, whether read or changed, and flags it
// RIFF_CHANGED. A null destination or source returns 2.
TEST(RiffInfo, CopyTakesEveryTextAsAChange) {
    Annotations src({fixtures::info_list({{"IART", "Band"}, {"INAM", "Song"}})});
    RiffModifyINFO(src.info, src.node("INAM"), RIFF_CHANGED, 0, RiffAllocText("Renamed"));
    TInfoChunk* dst = nullptr;
    ASSERT_EQ(RiffInitINFO(dst), 0u);
    ASSERT_EQ(RiffCopyInfo(dst, src.info), 0u);
    EXPECT_EQ(RiffNodeText(dst, RiffFindPIINFO(dst, mmioFourCC('I', 'A', 'R', 'T'))), "Band");
    TInfoData* nam = RiffFindPIINFO(dst, mmioFourCC('I', 'N', 'A', 'M'));
    EXPECT_EQ(RiffNodeText(dst, nam), "Renamed");
    EXPECT_EQ(nam->Flags, RIFF_CHANGED);
    TInfoChunk* none = nullptr;
    EXPECT_EQ(RiffCopyInfo(none, src.info), 2u);
    EXPECT_EQ(RiffCopyInfo(dst, nullptr), 2u);
    RiffFreeINFO(dst);
}

// DISP chunks of 4 bytes or less are skipped, leaving two entries. The type-3 entry is kept on
// read and copied but not written. The text is written up to and including its zero byte. A copy
// holds its values in NewValue with no ReadValue, and copying again empties the target first.
TEST(RiffDisp, ReadWriteAndTheIgnoredKinds) {
    const Bytes text = {'h', 'i', 0, 0};
    Annotations a({fixtures::disp_chunk(CF_TEXT, text), fixtures::disp_chunk(3, Bytes{1, 2}),
                   Chunk{"DISP", Bytes{1, 0, 0, 0}}, Chunk{"DISP", {}}});
    ASSERT_EQ(a.rc, 0u);
    ASSERT_EQ(count(a.disp), 2);  // sizes of 4 or less are ignored
    EXPECT_EQ(a.disp->Head->Type, CF_TEXT);
    EXPECT_EQ(GlobalMemSize(a.disp->Head->ReadValue), 4u);
    EXPECT_EQ(a.disp->Head->Next->Type, 3u);
    // Type 3 is never written; the text is written up to its zero byte.
    EXPECT_EQ(a.write_disp(), fixtures::chunk_bytes(fixtures::disp_chunk(CF_TEXT, Bytes{'h', 'i', 0})));

    TDispList* copy = nullptr;
    ASSERT_EQ(RiffInitDISP(copy), 0u);
    ASSERT_EQ(RiffCopyDISP(copy, a.disp), 0u);
    ASSERT_EQ(count(copy), 2);  // type 3 is copied
    EXPECT_EQ(GlobalMemSize(copy->Head->NewValue), 4u);
    EXPECT_EQ(copy->Head->ReadValue, nullptr);
    EXPECT_EQ(RiffCopyDISP(copy, a.disp), 0u);  // empties first
    EXPECT_EQ(count(copy), 2);
    RiffFreeDISP(copy, true);
    EXPECT_EQ(copy, nullptr);
}

// An unterminated text gets a zero byte on write. A bitmap whose header claims more than its block
// is written as the whole block and nothing beyond it.
TEST(RiffDisp, ValuesAreNeverWrittenPastTheirBlock) {
    // An unterminated text and a bitmap whose header claims far more than it has.
    Bytes dib(40, 0);
    dib[0] = 40;
    dib[20] = 0xFF;
    dib[21] = 0xFF;  // biSizeImage 65535
    dib[32] = 0x10;  // biClrUsed 16
    Annotations a(
        {fixtures::disp_chunk(CF_TEXT, fixtures::text_bytes("abcd")), fixtures::disp_chunk(CF_DIB, dib)});
    ASSERT_EQ(a.rc, 0u);
    Bytes expect =
        fixtures::chunk_bytes(fixtures::disp_chunk(CF_TEXT, fixtures::text_bytes(std::string("abcd\0", 5))));
    const Bytes d = fixtures::chunk_bytes(fixtures::disp_chunk(CF_DIB, dib));
    expect.insert(expect.end(), d.begin(), d.end());
    EXPECT_EQ(a.write_disp(), expect);

    // A bitmap with true sizes writes just those bytes.
    Bytes small(60, 7);
    std::memset(small.data(), 0, 40);
    small[0] = 40;
    small[20] = 8;  // 40 + 8 + 4 * 0 = 48 of 60
    Annotations b({fixtures::disp_chunk(CF_DIB, small)});
    EXPECT_EQ(b.write_disp(),
              fixtures::chunk_bytes(fixtures::disp_chunk(CF_DIB, Bytes(small.begin(), small.begin() + 48))));
}

TEST(RiffDisp, ModifyComparesByBlockSize) {
    Annotations a({fixtures::disp_chunk(CF_TEXT, Bytes{'x', 'y', 0})});
    // Each call below passes a new block. Whether it is stored depends on comparing it with the
    // read value or the current change over the block's size.
    TDisp* e = a.disp->Head;
    ASSERT_NE(e, nullptr);
    RiffModifyDISP(a.disp, e, RIFF_CHANGED, block(Bytes{'x', 'y'}));  // equal over its own size
    EXPECT_EQ(e->NewValue, nullptr);
    RiffModifyDISP(a.disp, e, RIFF_CHANGED, block(Bytes{'x', 'y', 0, 0}));  // read value is shorter
    ASSERT_NE(e->NewValue, nullptr);
    RiffModifyDISP(a.disp, e, RIFF_CHANGED, block(Bytes{'x', 'y', 0, 0}));  // same as the change
    EXPECT_EQ(GlobalMemSize(e->NewValue), 4u);
    RiffModifyDISP(a.disp, e, RIFF_CHANGED, block(Bytes{0}));  // empty: withdraws the change
    EXPECT_EQ(e->NewValue, nullptr);
    EXPECT_EQ(e->Flags, RIFF_WITHDRAWN);
    EXPECT_NE(RiffDispValue(e), nullptr);              // the value read stands again
    RiffModifyDISP(a.disp, e, RIFF_CHANGED, nullptr);  // no value, flag 1: removed from writing
    EXPECT_EQ(RiffDispValue(e), nullptr);
    EXPECT_TRUE(a.write_disp().empty());
    RiffModifyDISP(a.disp, e, RIFF_CHANGED,
                   block(Bytes{0, 1}));  // empty over a non-empty read value hides it
    EXPECT_NE(e->NewValue, nullptr);
    EXPECT_EQ(RiffDispValue(e), nullptr);
}

// A plain chunk and a LIST chunk copied in turn reproduce the source image byte for byte.
TEST(RiffChunks, CopyChunkAndList) {
    Bytes img;
    for (const Chunk& c : {Chunk{"cue ", Bytes{1, 2, 3}}, fixtures::info_list({{"INAM", "n"}})}) {
        const Bytes b = fixtures::chunk_bytes(c);
        img.insert(img.end(), b.begin(), b.end());
    }
    HMMIO src = open_image(img);
    HMMIO dst = open_sink();
    MMCKINFO ck{};
    ASSERT_EQ(mmioDescend(src, &ck, nullptr, 0), 0u);
    EXPECT_TRUE(RiffCopyChunk(src, dst, ck));
    ASSERT_EQ(mmioAscend(src, &ck, 0), 0u);
    ASSERT_EQ(mmioDescend(src, &ck, nullptr, 0), 0u);
    EXPECT_TRUE(RiffCopyList(src, dst, ck));
    EXPECT_EQ(written(dst), img);
    // A chunk that claims more than the source has fails.
    ASSERT_EQ(mmioSeek(src, 0, SEEK_SET), 0);
    // The fields are id, size, form type, data offset and flags: a 1000-byte chunk claimed at
    // offset 8 of a much shorter image.
    MMCKINFO big{mmioFourCC('c', 'u', 'e', ' '), 1000, 0, 8, 0};
    EXPECT_FALSE(RiffCopyChunk(src, dst, big));
    mmioClose(src, 0);
    mmioClose(dst, 0);
}

}  // namespace
}  // namespace mm
