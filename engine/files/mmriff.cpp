/*
 * Keeps the INFO and DISP metadata of a RIFF file as singly linked lists of records held in
 * global-memory blocks, reads them through the mmio calls, writes them back and copies whole
 * chunks between files. An INFO chunk keeps the raw list bytes in Contents and one node per row of
 * aINFO. A node points into Contents by Offset for the text read from the file, or owns a
 * replacement Text once it is changed. DISP entries likewise keep the block read from the file in
 * ReadValue and a replacement in NewValue. The Modify routines take ownership of the block they
 * are given and free it when it matches what is already shown; writing emits the effective value
 * and skips empty ones.
 */
#include "engine/files/mmriff.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "engine/chain/mmglobalmem.h"

namespace mm {

// Rows are indexed by TInfoData::Index, and each Id has exactly four characters for id_fourcc. The
// trailing null row only ends the table; loops stop at kInfoIdCount instead.
const TInfoId aINFO[kInfoIdCount + 1] = {
    {"IARL", "Archival Location", "Where the subject of the file is archived."},
    {"IART", "Artist", "The original artist of the subject of the file."},
    {"ICMS", "Commissioned", "Who commissioned the subject of the file."},
    {"ICMT", "Comments", "General comments about the file or its subject."},
    {"ICOP", "Copyright", "Copyright information about the file."},
    {"ICRD", "Creation date", "The date the subject of the file was created, as year-month-day."},
    {"ICRP", "Cropped", "Whether and how an image in the file has been cropped."},
    {"IDIM", "Dimensions", "The size of the original subject of the file."},
    {"IDPI", "Dots Per Inch", "The dots per inch with which the file was digitised."},
    {"IENG", "Engineer", "The engineer who worked on the file."},
    {"IGNR", "Genre", "The genre of the subject."},
    {"IKEY", "Keywords", "Keywords that refer to the file or its subject."},
    {"ILGT", "Lightness", "Changes of lightness made while digitising."},
    {"IMED", "Medium", "The medium of the original subject of the file."},
    {"INAM", "Name", "The title of the subject of the file."},
    {"IPLT", "Palette Setting", "The number of colours asked for when digitising."},
    {"IPRD", "Product", "The product the file was originally intended for."},
    {"ISBJ", "Subject", "What the contents of the file are about."},
    {"ISFT", "Software", "The software package used to create the file."},
    {"ISHP", "Sharpness", "Changes of sharpness made while digitising."},
    {"ISRC", "Source", "The person or organisation that supplied the original subject."},
    {"ISRF", "Source Form", "The original form of the digitised material."},
    {"ITCH", "Technician", "The technician who digitised the subject."},
    {nullptr, nullptr, nullptr},
};

namespace {

// GlobalAllocMem raises when refused; these routines report 4 instead.
void* try_alloc(size_t bytes) noexcept {
    try {
        return GlobalAllocMem(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

template <class T>
T* try_alloc_record() noexcept {
    // RiffCreateINFO and RiffCreateDISP set every field of their record after this call.
    return static_cast<T*>(try_alloc(sizeof(T)));
}

// The caller must pass a row below kInfoIdCount, and every caller checks or loops to that bound.
FOURCC id_fourcc(int row) {
    const char* id = aINFO[row].Id;
    return mmioFourCC(id[0], id[1], id[2], id[3]);
}

// A text block up to its first zero byte, never past the block.
std::string_view block_text(const char* text) {
    if (text == nullptr) return {};
    const size_t size = GlobalMemSize(text);
    return std::string_view(text, strnlen(text, size));
}

// Offset 0 means there is no text from the file: a real text starts at least 8 bytes into
// Contents, after its subchunk header.
bool has_read_text(const TInfoChunk* chunk, const TInfoData* node) {
    return chunk != nullptr && chunk->Contents != nullptr && node->Offset != 0;
}

std::string_view read_text(const TInfoChunk* chunk, const TInfoData* node) {
    // An Offset past ContentsSize yields empty instead of reading outside the block.
    if (!has_read_text(chunk, node) || int64_t(node->Offset) > int64_t(chunk->ContentsSize)) return {};
    // strnlen is bounded by the bytes left in Contents, so a last text without a zero byte stops
    // at the end.
    const size_t room = size_t(chunk->ContentsSize) - node->Offset;
    const char* p = chunk->Contents + node->Offset;
    return std::string_view(p, strnlen(p, room));
}

// The bytes left from the current position to the end of the file.
int64_t bytes_left(HMMIO h) {
    // Saves the position, seeks to the end to learn the size, then seeks back; any failed seek
    // gives -1. At position 100 in a 1000-byte file it answers 900.
    const int64_t cur = mmioSeek(h, 0, SEEK_CUR);
    if (cur < 0) return -1;
    const int64_t end = mmioSeek(h, 0, SEEK_END);
    if (end < 0 || mmioSeek(h, cur, SEEK_SET) != cur) return -1;
    return end - cur;
}

// Little-endian read regardless of host byte order, as RIFF stores its numbers.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A value counts as set only if its block is non-empty and its first byte is non-zero, so a block
// starting with zero means cleared.
bool first_byte_set(const void* value) {
    return value != nullptr && GlobalMemSize(value) > 0 && *static_cast<const uint8_t*>(value) != 0;
}

// Equal only when both blocks have the same size and bytes.
bool same_block(const void* a, const void* b) {
    const size_t n = GlobalMemSize(a);
    return n == GlobalMemSize(b) && std::memcmp(a, b, n) == 0;
}

void free_disp(TDisp*& entry) {
    GlobalFreeMem(entry->ReadValue);
    GlobalFreeMem(entry->NewValue);
    GlobalFreeMem(entry);
}

// Bytes of a value to write: a text up to its zero byte (the zero is added
// by the caller), a bitmap by the sizes in its header, all bounded by the block.
size_t disp_payload(uint32_t type, const void* value, bool& add_zero) {
    const size_t size = GlobalMemSize(value);
    const auto* p = static_cast<const uint8_t*>(value);
    add_zero = false;
    if (type == CF_TEXT) {
        const size_t len = strnlen(static_cast<const char*>(value), size);
        // No zero byte inside the block: the whole block is written, and the caller appends a
        // zero.
        if (len == size) {
            add_zero = true;
            return size;
        }
        // The count includes the zero byte itself.
        return len + 1;
    }
    // Too short to hold the header fields read below, so the whole block is written.
    if (size < 36) return size;
    // The BITMAPINFOHEADER fields biSize, biSizeImage and biClrUsed, summed in 64 bits and capped
    // at the block size. For example, 40 + 1000 + 4*16 = 1104 bytes.
    const uint64_t want = uint64_t(get32(p)) + uint64_t(get32(p + 20)) + 4 * uint64_t(get32(p + 32));
    return size_t(std::min<uint64_t>(want, size));
}

}  // namespace

FOURCC mmioFourCC(char c0, char c1, char c2, char c3) {
    return mmioFOURCC(c0, c1, c2, c3);
}

char* RiffAllocText(const char* text) {
    // A null text gives a one-byte block; the answer is null when allocation fails.
    const size_t n = text ? std::strlen(text) : 0;
    auto* copy = static_cast<char*>(try_alloc(n + 1));
    if (copy != nullptr && n > 0) std::memcpy(copy, text, n);
    return copy;
}

// ---- INFO

uint32_t RiffInitINFO(TInfoChunk*& chunk) {
    // One node per table row, in table order, with no text and Offset 0, so RiffFindPIINFO finds a
    // node for every known identifier.
    chunk = try_alloc_record<TInfoChunk>();
    if (chunk == nullptr) return RIFFERR_NOMEM;
    for (int row = 0; row < kInfoIdCount; ++row) {
        TInfoData* node = RiffCreateINFO(0, uint16_t(row), 0, nullptr);
        if (node == nullptr) {
            // The partly built chunk and its nodes are released before the failure is reported.
            RiffFreeINFO(chunk);
            return RIFFERR_NOMEM;
        }
        RiffInsertINFO(chunk, node);
    }
    return RIFFERR_NONE;
}

uint32_t RiffReadINFO(HMMIO h, const MMCKINFO& ck, TInfoChunk* chunk) {
    // cksize counts the 4-byte list type that was already read, and the rest is subchunk data; for
    // example, cksize 100 means 96 bytes.
    const int64_t n = int64_t(ck.cksize) - 4;
    if (n <= 0) return RIFFERR_NONE;
    if (chunk == nullptr || h == nullptr) return RIFFERR_BADPARAM;
    const int64_t left = bytes_left(h);
    // The size is refused before allocating when the file holds fewer bytes or an int32 read
    // cannot take it.
    if (left < n || n > INT32_MAX) return RIFFERR_FILEERROR;
    auto* contents = static_cast<char*>(try_alloc(size_t(n)));
    if (contents == nullptr) return RIFFERR_NOMEM;
    if (mmioRead(h, contents, int32_t(n)) != int32_t(n)) {
        GlobalFreeMem(contents);
        return RIFFERR_FILEERROR;
    }
    // A second INFO list replaces the first: offsets into the old contents go
    // with it, changed texts stay.
    GlobalFreeMem(chunk->Contents);
    for (TInfoData* node = chunk->Head; node != nullptr; node = node->Next) node->Offset = 0;
    chunk->Contents = contents;
    chunk->ContentsSize = int32_t(n);
    return RiffParseINFO(chunk);
}

uint32_t RiffParseINFO(TInfoChunk* chunk) {
    if (chunk == nullptr || chunk->Contents == nullptr) return RIFFERR_NONE;
    const auto* p = reinterpret_cast<const uint8_t*>(chunk->Contents);
    const int64_t size = chunk->ContentsSize;
    int64_t at = 0;
    // Each subchunk is a 4-byte id, a 4-byte length and data padded to even length; a header that
    // would run past the end stops the walk. An INAM of length 5 at 0 sets Offset 8, and the walk
    // moves on to 8+5+1 = 14.
    while (at + 8 <= size) {
        const uint32_t id = get32(p + at);
        const uint32_t len = get32(p + at + 4);
        // No text is passed, so only the node's Offset changes; unknown ids are skipped, and a
        // repeated id keeps the last offset.
        if (TInfoData* node = RiffFindPIINFO(chunk, id))
            RiffModifyINFO(chunk, node, 0, uint32_t(at + 8), nullptr);
        at += 8 + int64_t(len) + int64_t(len & 1);
    }
    return RIFFERR_NONE;
}

std::string RiffNodeText(const TInfoChunk* chunk, const TInfoData* node) {
    if (node == nullptr) return {};
    // A replacement text wins over the text read from the file.
    return std::string(node->Text ? block_text(node->Text) : read_text(chunk, node));
}

uint32_t RiffWriteINFO(HMMIO h, const TInfoChunk* chunk) {
    if (h == nullptr || chunk == nullptr) return RIFFERR_BADPARAM;
    MMCKINFO list{};
    bool open = false;
    for (const TInfoData* node = chunk->Head; node != nullptr; node = node->Next) {
        if (node->Index >= kInfoIdCount) continue;
        const std::string_view text = node->Text ? block_text(node->Text) : read_text(chunk, node);
        // An empty text is not written, so an empty replacement drops the entry from the file.
        if (text.empty()) continue;
        // The LIST is opened at the first text only, so a chunk with nothing to write adds no
        // empty list.
        if (!open) {
            list.fccType = mmioFOURCC('I', 'N', 'F', 'O');
            if (mmioCreateChunk(h, &list, MMIO_CREATELIST) != 0) return RIFFERR_FILEERROR;
            open = true;
        }
        MMCKINFO sub{};
        sub.ckid = id_fourcc(node->Index);
        // The size counts the zero byte written after the text.
        sub.cksize = uint32_t(text.size() + 1);
        const char zero = 0;
        if (mmioCreateChunk(h, &sub, 0) != 0 ||
            mmioWrite(h, text.data(), int32_t(text.size())) != int32_t(text.size()) ||
            mmioWrite(h, &zero, 1) != 1 || mmioAscend(h, &sub, 0) != 0)
            return RIFFERR_FILEERROR;
    }
    if (open && mmioAscend(h, &list, 0) != 0) return RIFFERR_FILEERROR;
    return RIFFERR_NONE;
}

uint32_t RiffCopyInfo(TInfoChunk*& dst, const TInfoChunk* src) {
    if (dst == nullptr || src == nullptr) return RIFFERR_BADPARAM;
    for (const TInfoData* node = src->Head; node != nullptr; node = node->Next) {
        if (node->Index >= kInfoIdCount) continue;
        // A replacement is copied; otherwise the file's text is copied, unless the node is flagged
        // RIFF_CHANGED without a text, which counts as cleared.
        std::string_view text;
        if (node->Text)
            text = block_text(node->Text);
        else if (node->Flags != RIFF_CHANGED)
            text = read_text(src, node);
        if (text.empty()) continue;
        // Targets are found by FOURCC, so dst needs nodes such as RiffInitINFO builds; ids absent
        // from dst are skipped.
        TInfoData* target = RiffFindPIINFO(dst, id_fourcc(node->Index));
        if (target == nullptr) continue;
        auto* copy = static_cast<char*>(try_alloc(text.size() + 1));
        // A failed allocation stops the copy, and the texts copied before it stay applied.
        if (copy == nullptr) return RIFFERR_NOMEM;
        std::memcpy(copy, text.data(), text.size());
        // RiffModifyINFO takes ownership of copy and frees it when dst already shows the same
        // text.
        RiffModifyINFO(dst, target, RIFF_CHANGED, 0, copy);
    }
    return RIFFERR_NONE;
}

void RiffInsertINFO(TInfoChunk* chunk, TInfoData* node) {
    if (chunk == nullptr || node == nullptr) return;
    // Walks the links to the tail, so an empty list needs no special case, and insertion order
    // becomes writing order.
    TInfoData** link = &chunk->Head;
    while (*link != nullptr) link = &(*link)->Next;
    *link = node;
}

TInfoData* RiffCreateINFO(uint16_t flags, uint16_t index, uint32_t offset, char* text) {
    auto* node = try_alloc_record<TInfoData>();
    if (node == nullptr) return nullptr;
    node->Flags = flags;
    node->Index = index;
    node->Offset = offset;
    node->Text = text;
    node->Next = nullptr;
    return node;
}

TInfoData* RiffFindPIINFO(const TInfoChunk* chunk, FOURCC fourcc) {
    if (chunk == nullptr) return nullptr;
    // Linear search that answers the first node whose table Id matches.
    for (TInfoData* node = chunk->Head; node != nullptr; node = node->Next)
        if (node->Index < kInfoIdCount && id_fourcc(node->Index) == fourcc) return node;
    return nullptr;
}

int RiffFindaINFO(FOURCC fourcc) {
    for (int row = 0; row < kInfoIdCount; ++row)
        if (id_fourcc(row) == fourcc) return row;
    return -1;
}

void RiffModifyINFO(TInfoChunk* chunk, TInfoData* node, uint16_t flags, uint32_t offset, char* text) {
    if (node == nullptr) return;
    // Offset is updated only when neither of the two low flag bits is set; the parser passes 0.
    if ((flags & 3) == 0) node->Offset = offset;
    // The given text up to its zero byte; a null text gives an empty view.
    const std::string_view given = block_text(text);
    // The node already owns a replacement. A non-empty new text replaces it, an empty one
    // withdraws the entry, and with no new text only a flag containing RIFF_WITHDRAWN frees it.
    if (node->Text != nullptr) {
        if (text != nullptr) {
            // The new text equals the current replacement, so the new block is dropped and nothing
            // changes.
            if (given == block_text(node->Text)) {
                GlobalFreeMem(text);
                return;
            }
            GlobalFreeMem(node->Text);
            if (!given.empty()) {
                node->Text = text;
                node->Flags = flags;
            } else {
                GlobalFreeMem(text);
                node->Text = nullptr;
                node->Flags = RIFF_WITHDRAWN;
            }
        } else if (flags & RIFF_WITHDRAWN) {
            GlobalFreeMem(node->Text);
            node->Flags = flags;
        }
        return;
    }
    // No replacement and no new text: only the Offset update above applies.
    if (text == nullptr) return;
    // Nothing was read from the file for this node, so a non-empty text is kept and an empty one
    // is freed.
    if (!has_read_text(chunk, node)) {
        if (!given.empty()) {
            node->Text = text;
            node->Flags = flags;
        } else {
            GlobalFreeMem(text);
        }
        return;
    }
    const std::string_view was = read_text(chunk, node);
    // A text equal to the file's one is dropped, so the node keeps being written from Contents.
    if (given == was) {
        GlobalFreeMem(text);
    } else if (!given.empty() || !was.empty()) {
        // An empty text over a non-empty one hides it: the entry is dropped on writing.
        node->Text = text;
        node->Flags = flags;
    } else {
        GlobalFreeMem(text);
    }
}

uint32_t RiffFreeINFO(TInfoChunk*& chunk) {
    if (chunk == nullptr) return RIFFERR_BADPARAM;
    // Frees the raw contents, each node's replacement text, each node and finally the chunk.
    GlobalFreeMem(chunk->Contents);
    for (TInfoData* node = chunk->Head; node != nullptr;) {
        TInfoData* next = node->Next;
        GlobalFreeMem(node->Text);
        GlobalFreeMem(node);
        node = next;
    }
    GlobalFreeMem(chunk);
    return RIFFERR_NONE;
}

// ---- DISP

uint32_t RiffInitDISP(TDispList*& list) {
    // Allocates the list head only; entries come from RiffReadDISP and RiffCopyDISP.
    list = try_alloc_record<TDispList>();
    return list == nullptr ? RIFFERR_NOMEM : RIFFERR_NONE;
}

uint32_t RiffReadDISP(HMMIO h, const MMCKINFO& ck, TDispList*& list) {
    if (list == nullptr) return RIFFERR_BADPARAM;
    // Created before any check, so every early exit frees the same entry.
    TDisp* entry = RiffCreateDISP(0, 0, nullptr, nullptr);
    if (entry == nullptr) return RIFFERR_NOMEM;
    // cksize minus the 4-byte clipboard type gives the value size; cksize 20 gives a 16-byte
    // value.
    const int64_t n = int64_t(ck.cksize) - 4;
    if (n <= 0) {
        free_disp(entry);
        return RIFFERR_NONE;
    }
    const int64_t left = h ? bytes_left(h) : -1;
    // Both the type and the value must fit in the rest of the file; a null handle gives -1 and is
    // refused here.
    if (left < n + 4 || n > INT32_MAX) {
        free_disp(entry);
        return RIFFERR_FILEERROR;
    }
    entry->ReadValue = try_alloc(size_t(n));
    if (entry->ReadValue == nullptr) {
        free_disp(entry);
        return RIFFERR_NOMEM;
    }
    uint8_t type[4];
    if (mmioRead(h, type, 4) != 4 || mmioRead(h, entry->ReadValue, int32_t(n)) != int32_t(n)) {
        free_disp(entry);
        return RIFFERR_FILEERROR;
    }
    // The type is stored little-endian, for example CF_TEXT or CF_DIB.
    entry->Type = get32(type);
    RiffInsertDISP(list, entry);
    return RIFFERR_NONE;
}

const void* RiffDispValue(const TDisp* entry) {
    if (entry == nullptr) return nullptr;
    const void* value = entry->NewValue;
    // A new value wins. The read value applies unless the entry is flagged RIFF_CHANGED, which
    // marks it cleared.
    if (value == nullptr && entry->Flags != RIFF_CHANGED) value = entry->ReadValue;
    return first_byte_set(value) ? value : nullptr;
}

uint32_t RiffWriteDISP(HMMIO h, const TDispList* list) {
    if (h == nullptr || list == nullptr) return RIFFERR_BADPARAM;
    for (const TDisp* entry = list->Head; entry != nullptr; entry = entry->Next) {
        // Only text and bitmap entries are written; entries of other types are left out.
        if (entry->Type != CF_TEXT && entry->Type != CF_DIB) continue;
        const void* value = RiffDispValue(entry);
        if (value == nullptr) continue;
        bool add_zero = false;
        const size_t n = disp_payload(entry->Type, value, add_zero);
        MMCKINFO ck{};
        ck.ckid = mmioFOURCC('D', 'I', 'S', 'P');
        // The type is written little-endian, matching get32 on reading.
        uint8_t type[4] = {uint8_t(entry->Type), uint8_t(entry->Type >> 8), uint8_t(entry->Type >> 16),
                           uint8_t(entry->Type >> 24)};
        const char zero = 0;
        if (mmioCreateChunk(h, &ck, 0) != 0 || mmioWrite(h, type, 4) != 4 ||
            mmioWrite(h, value, int32_t(n)) != int32_t(n) || (add_zero && mmioWrite(h, &zero, 1) != 1) ||
            mmioAscend(h, &ck, 0) != 0)
            return RIFFERR_FILEERROR;
    }
    return RIFFERR_NONE;
}

uint32_t RiffCopyDISP(TDispList* dst, const TDispList* src) {
    if (dst == nullptr || src == nullptr) return RIFFERR_BADPARAM;
    // Copying onto itself would free the source before reading it.
    if (dst == src) return RIFFERR_NONE;
    TDispList* d = dst;
    // Empties dst's entries but keeps its head.
    RiffFreeDISP(d, false);
    for (const TDisp* entry = src->Head; entry != nullptr; entry = entry->Next) {
        // Entries of type 0 or without an effective value are skipped. Each copy holds its value
        // as NewValue with no read value, and the whole block is copied.
        const void* value = entry->Type != 0 ? RiffDispValue(entry) : nullptr;
        if (value == nullptr) continue;
        TDisp* copy = RiffCreateDISP(0, entry->Type, nullptr, nullptr);
        if (copy == nullptr) return RIFFERR_NOMEM;
        const size_t size = GlobalMemSize(value);
        copy->NewValue = try_alloc(size);
        if (copy->NewValue == nullptr) {
            free_disp(copy);
            return RIFFERR_NOMEM;
        }
        std::memcpy(copy->NewValue, value, size);
        RiffInsertDISP(dst, copy);
    }
    return RIFFERR_NONE;
}

TDisp* RiffCreateDISP(uint16_t flags, uint32_t type, void* readValue, void* newValue) {
    auto* entry = try_alloc_record<TDisp>();
    if (entry == nullptr) return nullptr;
    entry->Flags = flags;
    entry->Type = type;
    entry->ReadValue = readValue;
    entry->NewValue = newValue;
    entry->Next = nullptr;
    return entry;
}

void RiffInsertDISP(TDispList* list, TDisp* entry) {
    if (list == nullptr || entry == nullptr) return;
    TDisp** link = &list->Head;
    while (*link != nullptr) link = &(*link)->Next;
    *link = entry;
}

void RiffModifyDISP(TDispList*, TDisp* entry, uint16_t flags, void* value) {
    if (entry == nullptr) return;
    if (entry->NewValue != nullptr) {
        if (value != nullptr) {
            // Same bytes as the current new value, so the given block is dropped.
            if (same_block(value, entry->NewValue)) {
                GlobalFreeMem(value);
                return;
            }
            GlobalFreeMem(entry->NewValue);
            // A value starting with zero clears the entry and flags it RIFF_WITHDRAWN.
            if (first_byte_set(value)) {
                entry->NewValue = value;
                entry->Flags = flags;
            } else {
                GlobalFreeMem(value);
                entry->Flags = RIFF_WITHDRAWN;
            }
        } else {
            // A null value clears the new value as well.
            GlobalFreeMem(entry->NewValue);
            entry->Flags = RIFF_WITHDRAWN;
        }
        return;
    }
    // With no value only the flags change; RIFF_CHANGED then hides the read value from
    // RiffDispValue.
    if (value == nullptr) {
        entry->Flags = flags;
        return;
    }
    // Nothing was read from the file, so only a set value is kept.
    if (entry->ReadValue == nullptr) {
        if (first_byte_set(value))
            entry->NewValue = value, entry->Flags = flags;
        else
            GlobalFreeMem(value);
        return;
    }
    const size_t n = GlobalMemSize(value);
    // Counts as unchanged when the given bytes match the start of the read block. A 5-byte value
    // equal to the first 5 bytes of a 6-byte read value is dropped.
    const bool equal = GlobalMemSize(entry->ReadValue) >= n && std::memcmp(value, entry->ReadValue, n) == 0;
    if (equal) {
        GlobalFreeMem(value);
    } else if (first_byte_set(value) || first_byte_set(entry->ReadValue)) {
        // Reached when the value differs and either it or the read value is set.
        entry->NewValue = value;
        entry->Flags = flags;
    } else {
        GlobalFreeMem(value);
    }
}

uint32_t RiffFreeDISP(TDispList*& list, bool freeList) {
    if (list == nullptr) return RIFFERR_BADPARAM;
    for (TDisp* entry = list->Head; entry != nullptr;) {
        TDisp* next = entry->Next;
        free_disp(entry);
        entry = next;
    }
    // With freeList false the emptied head stays usable; with true it is freed too.
    list->Head = nullptr;
    if (freeList) GlobalFreeMem(list);
    return RIFFERR_NONE;
}

// ---- whole chunks

namespace {

// Moves n bytes through a buffer of at most 32768 bytes and stops at the first short read or
// write. For n = 70000 the steps are 32768, 32768 and 4464.
bool copy_bytes(HMMIO src, HMMIO dst, int64_t n) {
    constexpr int32_t kStep = 32768;
    auto* buf = static_cast<char*>(try_alloc(size_t(std::min<int64_t>(std::max<int64_t>(n, 1), kStep))));
    if (buf == nullptr) return false;
    bool ok = true;
    while (ok && n > 0) {
        const int32_t step = int32_t(std::min<int64_t>(n, kStep));
        ok = mmioRead(src, buf, step) == step && mmioWrite(dst, buf, step) == step;
        n -= step;
    }
    GlobalFreeMem(buf);
    return ok;
}

}  // namespace

// Reads from hSrc's current position, which must be the chunk's data; the new chunk keeps the id
// and size.
bool RiffCopyChunk(HMMIO hSrc, HMMIO hDst, const MMCKINFO& ck) {
    if (hSrc == nullptr || hDst == nullptr) return false;
    MMCKINFO out{};
    out.ckid = ck.ckid;
    out.cksize = ck.cksize;
    return mmioCreateChunk(hDst, &out, 0) == 0 && copy_bytes(hSrc, hDst, ck.cksize) &&
           mmioAscend(hDst, &out, 0) == 0;
}

// cksize includes the 4-byte list type that mmioCreateChunk writes, so 4 fewer bytes are copied,
// starting after the source's type; a size below 4 is refused.
bool RiffCopyList(HMMIO hSrc, HMMIO hDst, const MMCKINFO& ck) {
    if (hSrc == nullptr || hDst == nullptr || ck.cksize < 4) return false;
    MMCKINFO out{};
    out.cksize = ck.cksize;
    out.fccType = ck.fccType;
    return mmioCreateChunk(hDst, &out, MMIO_CREATELIST) == 0 &&
           copy_bytes(hSrc, hDst, int64_t(ck.cksize) - 4) && mmioAscend(hDst, &out, 0) == 0;
}

}  // namespace mm
