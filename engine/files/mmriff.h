// The annotations a RIFF WAVE file carries besides its sound: the "LIST"
// chunk of type "INFO" (short texts under four-character ids) and "DISP"
// chunks (a text or a device-independent bitmap). Records are read from an
// open RIFF file, changed by their owner while what was read is kept, written
// back and copied. Also the four-character code maker and whole-chunk copies.
//
// Ownership: records, nodes, texts and values are blocks of GlobalAllocMem;
// a text or value handed to RiffModifyINFO / RiffModifyDISP / RiffCreate…
// becomes the record's. A DISP value is compared and copied by its block size
// (GlobalMemSize), and no value or text is ever read past its block.
//
// Thread contract: the records belong to one wave I/O control block and are
// used by one thread at a time; nothing is shared.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mmio.h"

namespace mm {

// Result codes of these routines.
inline constexpr uint32_t RIFFERR_NONE = 0;
inline constexpr uint32_t RIFFERR_BADPARAM = 2;
inline constexpr uint32_t RIFFERR_FILEERROR = 3;
inline constexpr uint32_t RIFFERR_NOMEM = 4;

// Edit states of an INFO node or a DISP entry.
inline constexpr uint16_t RIFF_ASREAD = 0;
inline constexpr uint16_t RIFF_CHANGED = 1;
inline constexpr uint16_t RIFF_WITHDRAWN = 2;

// Clipboard formats of a DISP value that are written.
inline constexpr uint32_t CF_TEXT = 1;
inline constexpr uint32_t CF_DIB = 8;

struct TInfoData {
    uint16_t Index;   // row of aINFO
    uint16_t Flags;   // RIFF_ASREAD, RIFF_CHANGED, RIFF_WITHDRAWN
    uint32_t Offset;  // of the text read in Contents; 0 = none
    char* Text;       // the changed text, or null: the text read stands
    TInfoData* Next;
};

struct TInfoChunk {
    char* Contents;  // the INFO list as read, after its list type; may be null
    int32_t ContentsSize;
    TInfoData* Head;
};

struct TDisp {
    uint32_t Type;  // CF_TEXT, CF_DIB; others are read and copied, never written
    uint16_t Flags;
    void* ReadValue;
    void* NewValue;
    TDisp* Next;
};

struct TDispList {
    TDisp* Head;
};

struct TInfoId {
    const char* Id;
    const char* ShortName;
    const char* Description;
};

inline constexpr int kInfoIdCount = 23;
// 23 rows and a terminating row of nulls.
extern const TInfoId aINFO[kInfoIdCount + 1];

FOURCC mmioFourCC(char c0, char c1, char c2, char c3);

uint32_t RiffInitINFO(TInfoChunk*& chunk);
uint32_t RiffReadINFO(HMMIO h, const MMCKINFO& ck, TInfoChunk* chunk);
uint32_t RiffParseINFO(TInfoChunk* chunk);
uint32_t RiffWriteINFO(HMMIO h, const TInfoChunk* chunk);
uint32_t RiffCopyInfo(TInfoChunk*& dst, const TInfoChunk* src);
void RiffInsertINFO(TInfoChunk* chunk, TInfoData* node);
TInfoData* RiffCreateINFO(uint16_t flags, uint16_t index, uint32_t offset, char* text);
TInfoData* RiffFindPIINFO(const TInfoChunk* chunk, FOURCC fourcc);
int RiffFindaINFO(FOURCC fourcc);
void RiffModifyINFO(TInfoChunk* chunk, TInfoData* node, uint16_t flags, uint32_t offset, char* text);
uint32_t RiffFreeINFO(TInfoChunk*& chunk);

// The text that stands for a node (changed text, else the text read), bounded
// by its block; empty when there is none.
std::string RiffNodeText(const TInfoChunk* chunk, const TInfoData* node);
// A GlobalAllocMem copy of a text (with its zero byte), or null when out of memory.
char* RiffAllocText(const char* text);

uint32_t RiffInitDISP(TDispList*& list);
uint32_t RiffReadDISP(HMMIO h, const MMCKINFO& ck, TDispList*& list);
uint32_t RiffWriteDISP(HMMIO h, const TDispList* list);
uint32_t RiffCopyDISP(TDispList* dst, const TDispList* src);
TDisp* RiffCreateDISP(uint16_t flags, uint32_t type, void* readValue, void* newValue);
void RiffInsertDISP(TDispList* list, TDisp* entry);
void RiffModifyDISP(TDispList* list, TDisp* entry, uint16_t flags, void* value);
uint32_t RiffFreeDISP(TDispList*& list, bool freeList);
// The value that stands for an entry, or null when it has none.
const void* RiffDispValue(const TDisp* entry);

bool RiffCopyChunk(HMMIO hSrc, HMMIO hDst, const MMCKINFO& ck);
bool RiffCopyList(HMMIO hSrc, HMMIO hDst, const MMCKINFO& ck);

}  // namespace mm
