// Our Audio Compression Manager: the eight stream functions the engine binds,
// all synchronous (a conversion is finished when acm_stream_convert returns).
//
// Two built-in drivers:
// - PCM / G.711: converts between PCM (8 or 16 bits), A-law and µ-law, mono or
//   stereo, at any rate; channels and rate may change in the same stream. The
//   rate change interpolates linearly and keeps its position and the last
//   frame as stream state, so consecutive calls form one continuous signal.
//   WAVE_FORMAT_EXTENSIBLE counts as PCM when it holds plain PCM (cbSize of at
//   least 22, the PCM sub-format, valid bits equal to the 8 or 16 of the
//   container, 1 or 2 channels).
// - IMA ADPCM (tag 0x11), decode only: 1 or 2 channels, 4 bits, cbSize of at
//   least 2 (samples per block in the extra bytes, 2 up to what the block
//   holds), block align a multiple of 4 x channels and above it. It decodes to
//   16-bit PCM at the source's channels and rate and nothing else; a
//   suggestion that asks other channels, rate or bits is "not possible", so
//   the caller adds a PCM stream after it. BLOCKALIGN (and a plain convert)
//   takes whole blocks only; END also decodes a cut last block (its header
//   sample and its whole 8-code groups). An out-of-range step index in a
//   block header is taken as 0.
// Every other format (MS ADPCM, MPEG, GSM, float, ...) is "not possible"
// (ACMERR_NOTPOSSIBLE). No driver, filter, window or callback is supported.
//
// Thread contract: every function may be called from any thread. Streams are
// independent; each has its own lock, and the handle table has one more.
#pragma once

#include <cstdint>

#include "platform/mmsystem.h"

namespace mm {

struct ACMStream;
using HACMSTREAM = ACMStream*;
using HACMDRIVER = void*;

inline constexpr MMRESULT ACMERR_BASE = 512;
inline constexpr MMRESULT ACMERR_NOTPOSSIBLE = ACMERR_BASE + 0;
inline constexpr MMRESULT ACMERR_BUSY = ACMERR_BASE + 1;
inline constexpr MMRESULT ACMERR_UNPREPARED = ACMERR_BASE + 2;
inline constexpr MMRESULT ACMERR_CANCELED = ACMERR_BASE + 3;

inline constexpr uint32_t ACM_FORMATSUGGESTF_WFORMATTAG = 0x00010000;
inline constexpr uint32_t ACM_FORMATSUGGESTF_NCHANNELS = 0x00020000;
inline constexpr uint32_t ACM_FORMATSUGGESTF_NSAMPLESPERSEC = 0x00040000;
inline constexpr uint32_t ACM_FORMATSUGGESTF_WBITSPERSAMPLE = 0x00080000;

inline constexpr uint32_t ACM_STREAMOPENF_QUERY = 0x00000001;
inline constexpr uint32_t ACM_STREAMOPENF_ASYNC = 0x00000002;
inline constexpr uint32_t ACM_STREAMOPENF_NONREALTIME = 0x00000004;

inline constexpr uint32_t ACM_STREAMSIZEF_SOURCE = 0x00000000;
inline constexpr uint32_t ACM_STREAMSIZEF_DESTINATION = 0x00000001;

inline constexpr uint32_t ACM_STREAMCONVERTF_BLOCKALIGN = 0x00000004;
inline constexpr uint32_t ACM_STREAMCONVERTF_START = 0x00000010;
inline constexpr uint32_t ACM_STREAMCONVERTF_END = 0x00000020;

inline constexpr uint32_t ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
inline constexpr uint32_t ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;
inline constexpr uint32_t ACMSTREAMHEADER_STATUSF_INQUEUE = 0x00100000;

// The stream header. dwReservedDriver is the driver's: it keeps the prepared
// lengths there.
struct ACMSTREAMHEADER {
    uint32_t cbStruct;
    uint32_t fdwStatus;
    uintptr_t dwUser;
    uint8_t* pbSrc;
    uint32_t cbSrcLength;
    uint32_t cbSrcLengthUsed;
    uintptr_t dwSrcUser;
    uint8_t* pbDst;
    uint32_t cbDstLength;
    uint32_t cbDstLengthUsed;
    uintptr_t dwDstUser;
    uint32_t dwReservedDriver[10];
};

struct WAVEFILTER;  // never supported; only null is accepted

}  // namespace mm

namespace quelmo::platform {

using mm::ACMSTREAMHEADER;
using mm::HACMSTREAM;
using mm::MMRESULT;
using mm::WAVEFORMATEX;

// Version 2.0 in the high word.
uint32_t acm_get_version();
// Fills at most cbwfxDst bytes (at least 18 needed) of pwfxDst: the fields the
// flags name are taken from pwfxDst, the others from the source (a non-PCM
// source suggests 16-bit PCM). Only formats a stream can open from the source
// are suggested. A format with extra bytes must carry the cbSize bytes it claims.
MMRESULT acm_format_suggest(mm::HACMDRIVER had, const WAVEFORMATEX* pwfxSrc, WAVEFORMATEX* pwfxDst,
                            uint32_t cbwfxDst, uint32_t fdwSuggest);
// With ACM_STREAMOPENF_QUERY only answers whether the conversion is possible;
// phas may then be null.
MMRESULT acm_stream_open(HACMSTREAM* phas, mm::HACMDRIVER had, const WAVEFORMATEX* pwfxSrc,
                         const WAVEFORMATEX* pwfxDst, const mm::WAVEFILTER* pwfltr, uintptr_t dwCallback,
                         uintptr_t dwInstance, uint32_t fdwOpen);
MMRESULT acm_stream_close(HACMSTREAM has, uint32_t fdwClose);
// SOURCE: an upper bound of the output for cbInput source bytes (for IMA ADPCM
// every started block counts as a whole one).
// DESTINATION: the source bytes that give at most cbInput output bytes.
MMRESULT acm_stream_size(HACMSTREAM has, uint32_t cbInput, uint32_t* pdwOutputBytes, uint32_t fdwSize);
MMRESULT acm_stream_prepare_header(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwPrepare);
// The lengths must be the prepared ones again.
MMRESULT acm_stream_unprepare_header(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwUnprepare);
// Converts whole source frames (IMA ADPCM: blocks) while output room lasts.
// END also takes a trailing partial frame (it carries no whole sample and is
// dropped; a cut IMA block is decoded as far as it goes) and drains the rate
// converter; START resets the stream's inner state first.
MMRESULT acm_stream_convert(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwConvert);

// G.711 sample codecs (also used by the tests for known values).
int16_t alaw_to_linear(uint8_t a);
uint8_t linear_to_alaw(int16_t pcm);
int16_t mulaw_to_linear(uint8_t u);
uint8_t linear_to_mulaw(int16_t pcm);

}  // namespace quelmo::platform
