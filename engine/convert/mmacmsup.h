// Conversion helpers over the ACM binding: compare formats, ask for a PCM
// format, decide whether a conversion can be done (directly or through PCM
// steps), size an output, and run a conversion as a chain of ACM streams.
//
// Calling order for a conversion: acmBeginConvert; then any number of (write
// source bytes at lpSrcBuffer, acmDoConvert, take DstBytes bytes from
// lpDstBuffer); acmEndConvert until it gives 0 or less; acmFlushConvert when
// the source is repositioned; acmDoneConvert once.
//
// Room for carried bytes: a stage parks the source bytes its stream did not
// take at the end of its source buffer. A call whose new bytes and carried
// bytes would not fit the buffer together is refused (-1), and a stage never
// writes into the part of its output buffer where the next stage parks its
// carried bytes. Without a caller buffer the first buffer is 4 x SrcBufSize,
// which leaves room for carries of up to three calls.
//
// Thread contract: no locks and no global state beyond the binding. A
// TACMConvert belongs to one caller, who serialises its calls.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/convert/mmacm.h"

namespace mm {

struct TACMConvertStage {
    uint8_t* pbSrc;
    uint8_t* pbDst;
    int32_t cbSrc;
    int32_t cbDst;
    int32_t Carry;
    HACMSTREAM hStream;
    ACMSTREAMHEADER Header;  // dwSrcUser = cbSrc, dwDstUser = cbDst for the stage's life
};

struct TACMConvert {
    uint8_t* lpSrcBuffer = nullptr;
    uint8_t* lpDstBuffer = nullptr;
    int32_t SrcBufSize = 0;
    int32_t DstBufSize = 0;
    int32_t DstBytes = 0;
    int32_t DstRead = 0;
    bool SrcPending = false;
    bool NoOutput = false;
    bool OwnSrcBuffer = false;
    std::vector<TACMConvertStage*> Stages;
};

// Deepest chain of intermediate formats that acmQueryConvert and
// acmBeginConvert follow.
inline constexpr int ACMMaxChainDepth = 3;

bool acmMustConvert(const WAVEFORMATEX* pwfxSrc, const WAVEFORMATEX* pwfxDst);
WAVEFORMATEX acmSuggestPCMFormat(const WAVEFORMATEX* pwfx);
WAVEFORMATEX acmSuggestPCMFormatEx(const WAVEFORMATEX* pwfx, int32_t Bits, int32_t Channels, int32_t SampleRate);
bool acmQueryConvert(const WAVEFORMATEX* pwfxSrc, const WAVEFORMATEX* pwfxDst, bool RealTime);
int32_t acmSizeOutputData(const WAVEFORMATEX* pwfxSrc, const WAVEFORMATEX* pwfxDst, int32_t SrcBytes);

// Null when no conversion can be set up (also for equal formats and for a
// source block size of 0 or a buffer smaller than one block).
TACMConvert* acmBeginConvert(const WAVEFORMATEX* pwfxSrc, const WAVEFORMATEX* pwfxDst, void* SrcBuffer,
                             int32_t SrcBufSize, bool RealTime);
int32_t acmDoConvert(TACMConvert* pConvert, int32_t SrcBytes);
int32_t acmEndConvert(TACMConvert* pConvert, int32_t SrcBytes);
bool acmFlushConvert(TACMConvert* pConvert);
void acmDoneConvert(TACMConvert*& pConvert);

}  // namespace mm
