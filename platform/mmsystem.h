// The old platform's multimedia records as the engine uses them: wave formats,
// wave buffer headers and result codes. Our own definitions, laid out as the
// files and peers expect (a wave format is 18 bytes on disk, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

namespace mm {

using MMRESULT = uint32_t;

// Result codes of the multimedia services.
inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
inline constexpr MMRESULT MMSYSERR_BADERRNUM = 9;
inline constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;
inline constexpr MMRESULT WAVERR_SYNC = 35;

// Format tags.
inline constexpr uint16_t WAVE_FORMAT_UNKNOWN = 0x0000;
inline constexpr uint16_t WAVE_FORMAT_PCM = 0x0001;
inline constexpr uint16_t WAVE_FORMAT_ADPCM = 0x0002;
inline constexpr uint16_t WAVE_FORMAT_IEEE_FLOAT = 0x0003;
inline constexpr uint16_t WAVE_FORMAT_ALAW = 0x0006;
inline constexpr uint16_t WAVE_FORMAT_MULAW = 0x0007;
inline constexpr uint16_t WAVE_FORMAT_IMA_ADPCM = 0x0011;  // also DVI ADPCM
inline constexpr uint16_t WAVE_FORMAT_MPEG = 0x0050;
inline constexpr uint16_t WAVE_FORMAT_MPEGLAYER3 = 0x0055;
inline constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

#pragma pack(push, 1)
// The system's WAVEFORMATEX: 18 bytes, then cbSize bytes of extra format data
// when the format carries any (the record is then allocated larger).
struct WAVEFORMATEX {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};

// PCMWAVEFORMAT: the 16-byte form without cbSize, as stored in PCM files.
struct PCMWAVEFORMAT {
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
};

struct GUID16 {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// WAVEFORMATEXTENSIBLE: a WAVEFORMATEX with cbSize 22 and this tail.
struct WAVEFORMATEXTENSIBLE {
    WAVEFORMATEX Format;
    uint16_t wValidBitsPerSample;  // also wSamplesPerBlock / wReserved
    uint32_t dwChannelMask;
    GUID16 SubFormat;
};
#pragma pack(pop)

static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(PCMWAVEFORMAT) == 16);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

using PWaveFormatEx = WAVEFORMATEX*;

// The system's wave buffer header. Natural alignment: it never goes to a file.
struct WAVEHDR {
    char* lpData;
    uint32_t dwBufferLength;
    uint32_t dwBytesRecorded;
    uintptr_t dwUser;
    uint32_t dwFlags;
    uint32_t dwLoops;
    WAVEHDR* lpNext;
    uintptr_t reserved;
};

inline constexpr uint32_t WHDR_DONE = 0x00000001;
inline constexpr uint32_t WHDR_PREPARED = 0x00000002;
inline constexpr uint32_t WHDR_BEGINLOOP = 0x00000004;
inline constexpr uint32_t WHDR_ENDLOOP = 0x00000008;
inline constexpr uint32_t WHDR_INQUEUE = 0x00000010;

// Wave output notices (message numbers of the old platform).
inline constexpr uint32_t MM_WOM_OPEN = 0x3BB;
inline constexpr uint32_t MM_WOM_CLOSE = 0x3BC;
inline constexpr uint32_t MM_WOM_DONE = 0x3BD;

// Device id that selects the system's default wave device.
inline constexpr uint32_t WAVE_MAPPER = 0xFFFFFFFFu;

}  // namespace mm
