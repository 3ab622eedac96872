/*
 * Builds, streams and describes wave I/O control blocks for RIFF WAVE audio in a file, a program
 * resource or a memory buffer, and for raw PCM after a header in any file. wioReadFileInfo walks
 * the chunks and fills a block whose handle is closed. The parse finds the format, where the data
 * lies, a usable sample count, and the INFO and DISP lists. wioWaveOpen opens the source and seeks
 * to the block's Position. wioWaveSetFirstSample and wioWaveSetLastSample limit the play range.
 * Reads and writes keep BytesLeft and Position in step with the handle. wioWaveClose writes the
 * sizes and trailing chunks of a file that was written, and wioFreeFileInfo releases everything.
 * The conversions between bytes, samples and milliseconds walk whole blocks for ADPCM and use an
 * overriding byte rate when the block sets one. Failures are returned as WIOERR codes, never
 * thrown.
 */
#include "engine/files/mmwaveio.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <QLocale>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "engine/chain/mmglobalmem.h"
#include "engine/chain/mmmath.h"
#include "engine/pcm/mmpcmsup.h"
#include "platform/resources.h"

namespace mm {

namespace {

// The chunk and form identifiers that the parser and the writers compare and write.
constexpr FOURCC kWAVE = mmioFOURCC('W', 'A', 'V', 'E');
constexpr FOURCC kFmt = mmioFOURCC('f', 'm', 't', ' ');
constexpr FOURCC kData = mmioFOURCC('d', 'a', 't', 'a');
constexpr FOURCC kFact = mmioFOURCC('f', 'a', 'c', 't');
constexpr FOURCC kDisp = mmioFOURCC('D', 'I', 'S', 'P');
constexpr FOURCC kInfo = mmioFOURCC('I', 'N', 'F', 'O');
constexpr FOURCC kCue = mmioFOURCC('c', 'u', 'e', ' ');
constexpr FOURCC kPlst = mmioFOURCC('p', 'l', 's', 't');

// A "fmt " chunk is a WAVEFORMATEX and at most 65535 extra bytes.
constexpr uint32_t kMaxFormatChunk = 18 + 65535;
// Room for the format of the empty block of a create-mode read.
constexpr uint32_t kCreateFormatRoom = 36;

// GlobalAllocMem raises when refused; this unit reports 107 instead.
void* try_alloc(size_t bytes) noexcept {
    // Turns a refused allocation into nullptr, so that callers can return WIOERR_NOMEM.
    try {
        return GlobalAllocMem(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A block with room for `format_bytes` of format and the spare byte.
TWAVEIOCB* alloc_block(uint32_t format_bytes) {
    // Leaves at least a full 18-byte WAVEFORMATEX at Format, plus the given format bytes and one
    // spare. The size is never less than the struct itself. Size records the amount allocated.
    const size_t size =
        std::max(sizeof(TWAVEIOCB), offsetof(TWAVEIOCB, Format) + std::max<size_t>(18, format_bytes) + 1);
    auto* cb = static_cast<TWAVEIOCB*>(try_alloc(size));
    if (cb != nullptr) cb->Size = uint32_t(size);
    return cb;
}

// The copy comes from the same allocator as blocks, so GlobalFreeMem releases it. It is nullptr
// when memory is refused.
char* copy_text(const char* text) {
    const size_t n = std::strlen(text);
    auto* copy = static_cast<char*>(try_alloc(n + 1));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

bool is_pcm(const WAVEFORMATEX* f) {
    return f->wFormatTag == WAVE_FORMAT_PCM;
}

uint32_t block_samples(const WAVEFORMATEX* f);

// A format needs channels, a rate and a block size, and also a byte rate or a block sample count,
// before any conversion can divide by them.
bool usable(const WAVEFORMATEX* f) {
    return f != nullptr && f->nChannels != 0 && f->nSamplesPerSec != 0 && f->nBlockAlign != 0 &&
           (f->nAvgBytesPerSec != 0 || block_samples(f) != 0);
}

// Samples per block of Microsoft and IMA ADPCM, whose blocks say how many
// samples they hold; 0 for every other format. Writers get the byte rate of
// these wrong (ffmpeg puts 16000 into every file), while block size and
// samples per block are what the decoders walk by, so bytes and samples are
// converted through the blocks. A count the block cannot hold leaves the
// byte rate as the only measure.
uint32_t block_samples(const WAVEFORMATEX* f) {
    // A cbSize of at least 2 guarantees that the samples-per-block word that follows WAVEFORMATEX
    // is there.
    if (f == nullptr || f->cbSize < 2 || f->wBitsPerSample != 4 || f->nChannels == 0 ||
        f->nSamplesPerSec == 0)
        return 0;
    uint16_t spb = 0;
    std::memcpy(&spb, reinterpret_cast<const uint8_t*>(f) + sizeof(WAVEFORMATEX), sizeof spb);
    const uint32_t ch = f->nChannels, align = f->nBlockAlign;
    uint32_t lowest = 0, most = 0;
    // The upper bound is what the block can hold after its per-channel header. For example, MS
    // ADPCM stereo with a 1024-byte block gives (1024 - 14) * 2 / 2 + 2 = 1012. IMA mono with a
    // 256-byte block gives (256 - 4) * 2 + 1 = 505. A count of 600 there is refused and gives 0.
    if (f->wFormatTag == WAVE_FORMAT_ADPCM && align >= 7 * ch) {
        lowest = 2;  // the two header samples
        most = (align - 7 * ch) * 2 / ch + 2;
    } else if (f->wFormatTag == WAVE_FORMAT_IMA_ADPCM && align > 4 * ch) {
        lowest = 1;  // the header sample
        most = (align - 4 * ch) * 2 / ch + 1;
    }
    return spb >= lowest && spb <= most && most != 0 ? spb : 0;
}

// n / d rounded to nearest as MulDiv32RN rounds, saturated to 32 bits.
int32_t div_round32(__int128 n, __int128 d) {
    // The remainder term adds one when the remainder is at least half of d. For example, 7 / 2 = 3
    // + (2 * 1) / 2 = 4, and 5 / 3 = 1 + 4 / 3 = 2. Halves move away from zero: -7 / 2 gives -4.
    if (d == 0) return 0;
    const __int128 q = n / d + (2 * (n % d)) / d;
    return int32_t(std::clamp<__int128>(q, INT32_MIN, INT32_MAX));
}

// The same saturated to 64 bits, for byte counts.
int64_t div_round64(__int128 n, __int128 d) {
    if (d == 0) return 0;
    const __int128 q = n / d + (2 * (n % d)) / d;
    return int64_t(std::clamp<__int128>(q, INT64_MIN, INT64_MAX));
}

int64_t up_to_blocks(int64_t bytes, uint32_t align) {
    // Rounds up to the next whole block; zero and negative counts pass unchanged. For example, 10
    // bytes with 4-byte blocks gives 12.
    if (align == 0 || bytes <= 0) return bytes;
    const int64_t rest = bytes % align;
    return rest ? bytes + (align - rest) : bytes;
}

int32_t clamp32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int64_t round_double64(double v) {
    // NaN and infinities give 0. The clamp keeps llround inside the 64-bit range.
    if (!std::isfinite(v)) return 0;
    return int64_t(std::llround(std::clamp(v, -9.0e18, 9.0e18)));
}

int32_t round_double(double v) {
    return clamp32(round_double64(v));
}

bool is_raw(const TWAVEIOCB* cb) {
    return (cb->Flags & WIO_RAW) != 0;
}

void close_handle(TWAVEIOCB* cb) {
    // Clears the handle and the resource mark together, so a later open starts fresh.
    if (cb->Handle != nullptr) mmioClose(cb->Handle, 0);
    cb->Handle = nullptr;
    cb->ResourceHandle = 0;
}

bool is_pointer_name(const char* name) {
    constexpr char prefix[] = "POINTER://";
    // Compares the prefix without regard to case. A name shorter than the prefix stops at its
    // terminator and gives false.
    for (size_t i = 0; i + 1 < sizeof prefix; ++i) {
        const char c = name[i];
        if (c == '\0' || (c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c) != prefix[i]) return false;
    }
    return true;
}

// The kind a name really has: a file name of the form "RESOURCE://N" names
// the program's WAVE resource N.
uint32_t source_kind(const void* name, uint32_t kind) {
    // Only a file name can be turned into a resource; memory, create and resource kinds pass
    // through unchanged.
    if (kind == WIO_FILE && name != nullptr &&
        quelmo::resource_name_from_path(static_cast<const char*>(name)))
        return WIO_RESOURCE;
    return kind;
}

// Opens a RIFF source of the given kind and descends into its form; 0 or 106.
uint32_t open_source(const void* name, FOURCC form_type, uint32_t kind, HMMIO& h, MMCKINFO& riff) {
    h = nullptr;
    if (name == nullptr) return WIOERR_FILEERROR;
    if (kind == WIO_RESOURCE) {
        const char* text = static_cast<const char*>(name);
        const std::string id = quelmo::resource_name_from_path(text).value_or(text);
        const auto bytes = quelmo::lock_program_resource("WAVE", id);
        // A missing or empty resource is refused, and so is one too large for the 32-bit buffer
        // length of the memory description.
        if (!bytes || bytes->empty() || bytes->size() > size_t(INT32_MAX)) return WIOERR_FILEERROR;
        // Read-only over memory that lives as long as the program.
        MMIOINFO desc{};
        desc.fccIOProc = FOURCC_MEM;
        desc.pchBuffer = const_cast<char*>(reinterpret_cast<const char*>(bytes->data()));
        desc.cchBuffer = int32_t(bytes->size());
        desc.adwInfo[0] = 0;
        h = mmioOpen(nullptr, &desc, MMIO_READ);
    } else if (kind == WIO_MEMORY) {
        // The caller's description is copied, and its I/O procedure is forced to the memory one.
        MMIOINFO desc = *static_cast<const MMIOINFO*>(name);
        desc.fccIOProc = FOURCC_MEM;
        desc.adwInfo[0] = 0;
        if (desc.pchBuffer == nullptr || desc.cchBuffer <= 0) return WIOERR_FILEERROR;
        h = mmioOpen(nullptr, &desc, MMIO_READ);
    } else {
        // A memory address in a text is never taken as a source.
        if (is_pointer_name(static_cast<const char*>(name))) return WIOERR_FILEERROR;
        // mmioOpen takes a writable name, so the constant text is copied into a buffer first.
        std::vector<char> path(
            static_cast<const char*>(name),
            static_cast<const char*>(name) + std::strlen(static_cast<const char*>(name)) + 1);
        // A file that can be written is opened read/write, so that an existing recording can be
        // continued. If that open fails, it falls back to read-only.
        if (::access(path.data(), W_OK) != 0) {
            h = mmioOpen(path.data(), nullptr, MMIO_READ | MMIO_DENYWRITE | MMIO_ALLOCBUF);
        } else {
            h = mmioOpen(path.data(), nullptr, MMIO_READWRITE | MMIO_DENYWRITE | MMIO_ALLOCBUF);
            if (h == nullptr) h = mmioOpen(path.data(), nullptr, MMIO_READ | MMIO_DENYWRITE | MMIO_ALLOCBUF);
        }
    }
    if (h == nullptr) return WIOERR_FILEERROR;
    riff = MMCKINFO{};
    // The source must begin with a RIFF chunk of the wanted form type; anything else is closed and
    // refused.
    if (mmioDescend(h, &riff, nullptr, 0) != 0 || riff.ckid != FOURCC_RIFF || riff.fccType != form_type) {
        mmioClose(h, 0);
        h = nullptr;
        return WIOERR_FILEERROR;
    }
    return WIOERR_NOERROR;
}

// The name copy a block keeps: the text, or for a memory source its description.
char* copy_name(const void* name, uint32_t kind) {
    // A memory source keeps its MMIOINFO description in place of a name, and wioWaveOpen later
    // passes that copy back to open_source.
    if (kind == WIO_MEMORY) {
        auto* copy = static_cast<char*>(try_alloc(sizeof(MMIOINFO) + 1));
        if (copy != nullptr) std::memcpy(copy, name, sizeof(MMIOINFO));
        return copy;
    }
    return copy_text(static_cast<const char*>(name));
}

// Collects what a parse has taken so far; fail frees all of it and returns the code it was given.
struct ParseState {
    HMMIO h = nullptr;
    TWAVEIOCB* cb = nullptr;
    char* name = nullptr;
    TInfoChunk* info = nullptr;
    TDispList* disp = nullptr;

    uint32_t fail(uint32_t code) {
        if (h != nullptr) mmioClose(h, 0);
        GlobalFreeMem(name);
        if (info != nullptr) RiffFreeINFO(info);
        if (disp != nullptr) RiffFreeDISP(disp, true);
        GlobalFreeMem(cb);
        return code;
    }
};

}  // namespace

// ---- conversions

namespace {
// a * b / c rounded as MulDiv32RN rounds, with a 128-bit product: byte counts
// of long carts pass 2^31 and their products with a rate pass 2^63.
int64_t muldiv_rn(int64_t a, int64_t b, int64_t c) {
    // The 128-bit product keeps, for example, 3e9 bytes times 44100 exact before the division
    // rounds it as div_round32 does.
    if (c == 0) return 0;
    const __int128 p = static_cast<__int128>(a) * b;
    const __int128 q = p / c + (2 * (p % c)) / c;
    return int64_t(std::clamp<__int128>(q, INT64_MIN, INT64_MAX));
}
}  // namespace

int32_t wioBytesToSamples(const WAVEFORMATEX* f, int64_t bytes) {
    // Block-coded data is converted by whole blocks. For example, 512 bytes with 256-byte blocks
    // of 505 samples gives 1010 samples. Otherwise the byte rate is used: 176400 bytes of 44100 Hz
    // 16-bit stereo gives 44100.
    if (const uint32_t spb = block_samples(f)) return div_round32(__int128{bytes} * spb, f->nBlockAlign);
    if (!f || f->nAvgBytesPerSec == 0) return 0;
    return clamp32(muldiv_rn(bytes, int32_t(f->nSamplesPerSec), int32_t(f->nAvgBytesPerSec)));
}

int32_t wioBytesToTime(const WAVEFORMATEX* f, int64_t bytes) {
    // For example, 176400 bytes at 176400 bytes per second gives 1000 ms.
    if (const uint32_t spb = block_samples(f))
        return div_round32(__int128{bytes} * spb * 1000, __int128{f->nBlockAlign} * f->nSamplesPerSec);
    if (!f || f->nAvgBytesPerSec == 0) return 0;
    return clamp32(muldiv_rn(bytes, 1000, int32_t(f->nAvgBytesPerSec)));
}

int64_t wioSamplesToBytes(const WAVEFORMATEX* f, int32_t samples) {
    // The result is rounded up to whole blocks. For example, 3 samples of 16-bit stereo give 12
    // bytes. One sample of IMA with 505-sample blocks of 256 bytes rounds to 1 byte, then up to
    // 256: a single sample costs a whole block.
    if (const uint32_t spb = block_samples(f))
        return up_to_blocks(div_round64(__int128{samples} * f->nBlockAlign, spb), f->nBlockAlign);
    if (!f || f->nSamplesPerSec == 0) return 0;
    return up_to_blocks(muldiv_rn(samples, int32_t(f->nAvgBytesPerSec), int32_t(f->nSamplesPerSec)),
                        f->nBlockAlign);
}

int32_t wioSamplesToTime(const WAVEFORMATEX* f, int32_t samples) {
    if (!f || f->nSamplesPerSec == 0) return 0;
    return MulDiv32RN(samples, 1000, int32_t(f->nSamplesPerSec));
}

int32_t wioTimeToSamples(const WAVEFORMATEX* f, int32_t ms) {
    if (!f) return 0;
    return MulDiv32RN(ms, int32_t(f->nSamplesPerSec), 1000);
}

int64_t wioTimeToBytes(const WAVEFORMATEX* f, int32_t ms) {
    if (const uint32_t spb = block_samples(f))
        return up_to_blocks(
            div_round64(__int128{ms} * f->nSamplesPerSec * f->nBlockAlign, __int128{spb} * 1000),
            f->nBlockAlign);
    if (!f) return 0;
    return up_to_blocks(muldiv_rn(ms, int32_t(f->nAvgBytesPerSec), 1000), f->nBlockAlign);
}

// This is the bytes of a single sample rounded up to a block: 4 for 16-bit stereo, and a whole
// block for ADPCM.
int32_t wioBytesPerSample(const WAVEFORMATEX* f) {
    return clamp32(wioSamplesToBytes(f, 1));
}

namespace {
uint64_t muldiv64(uint64_t a, uint64_t b, uint64_t c) {
    if (c == 0) return 0;
    return uint64_t(MulDiv64(int64_t(a), int64_t(b), int64_t(c)));
}
uint64_t up_to_blocks64(uint64_t v, uint32_t align) {
    if (align == 0) return v;
    const uint64_t rest = v % align;
    return rest ? v + (align - rest) : v;
}
}  // namespace

// The unsigned 64-bit forms choose between the block path and the byte-rate path in the same way,
// and round up to blocks in the same way.
uint64_t wioBytesToSamples64(const WAVEFORMATEX* f, uint64_t bytes) {
    if (const uint32_t spb = block_samples(f)) return muldiv64(bytes, spb, f->nBlockAlign);
    return f ? muldiv64(bytes, f->nSamplesPerSec, f->nAvgBytesPerSec) : 0;
}
uint64_t wioBytesToTime64(const WAVEFORMATEX* f, uint64_t bytes) {
    if (const uint32_t spb = block_samples(f))
        return muldiv64(bytes, uint64_t{spb} * 1000, uint64_t{f->nBlockAlign} * f->nSamplesPerSec);
    return f ? muldiv64(bytes, 1000, f->nAvgBytesPerSec) : 0;
}
uint64_t wioSamplesToBytes64(const WAVEFORMATEX* f, uint64_t samples) {
    if (const uint32_t spb = block_samples(f))
        return up_to_blocks64(muldiv64(samples, f->nBlockAlign, spb), f->nBlockAlign);
    return f ? up_to_blocks64(muldiv64(samples, f->nAvgBytesPerSec, f->nSamplesPerSec), f->nBlockAlign) : 0;
}
uint64_t wioSamplesToTime64(const WAVEFORMATEX* f, uint64_t samples) {
    return f ? muldiv64(samples, 1000, f->nSamplesPerSec) : 0;
}
uint64_t wioTimeToSamples64(const WAVEFORMATEX* f, uint64_t ms) {
    return f ? muldiv64(ms, f->nSamplesPerSec, 1000) : 0;
}
uint64_t wioTimeToBytes64(const WAVEFORMATEX* f, uint64_t ms) {
    if (const uint32_t spb = block_samples(f))
        return up_to_blocks64(
            muldiv64(ms, uint64_t{f->nSamplesPerSec} * f->nBlockAlign, uint64_t{spb} * 1000), f->nBlockAlign);
    return f ? up_to_blocks64(muldiv64(ms, f->nAvgBytesPerSec, 1000), f->nBlockAlign) : 0;
}

int32_t wioBytesToSamplesEx(const TWAVEIOCB* cb, int64_t bytes) {
    if (!cb) return 0;
    // A non-zero BytesPerSecOverride replaces the format's byte rate with a fractional one in
    // double arithmetic. Zero falls back to the format's own conversion.
    const double o = cb->BytesPerSecOverride;
    if (o == 0) return wioBytesToSamples(&cb->Format, bytes);
    return round_double(double(bytes) * cb->Format.nSamplesPerSec / o);
}

int32_t wioBytesToTimeEx(const TWAVEIOCB* cb, int64_t bytes) {
    if (!cb) return 0;
    const double o = cb->BytesPerSecOverride;
    if (o == 0) return wioBytesToTime(&cb->Format, bytes);
    return round_double(double(bytes) * 1000.0 / o);
}

int64_t wioSamplesToBytesEx(const TWAVEIOCB* cb, int32_t samples) {
    if (!cb) return 0;
    const double o = cb->BytesPerSecOverride;
    if (o == 0) return wioSamplesToBytes(&cb->Format, samples);
    if (cb->Format.nSamplesPerSec == 0) return 0;
    // Rounded up to whole blocks, like the format path, so positions stay on block boundaries.
    return up_to_blocks(round_double64(double(samples) * o / cb->Format.nSamplesPerSec),
                        cb->Format.nBlockAlign);
}

int32_t wioSamplesToTimeEx(const TWAVEIOCB* cb, int32_t samples) {
    if (!cb) return 0;
    if (cb->BytesPerSecOverride == 0) return wioSamplesToTime(&cb->Format, samples);
    if (cb->Format.nSamplesPerSec == 0) return 0;
    return round_double(double(samples) * 1000.0 / cb->Format.nSamplesPerSec);
}

int32_t wioTimeToSamplesEx(const TWAVEIOCB* cb, int32_t ms) {
    if (!cb) return 0;
    if (cb->BytesPerSecOverride == 0) return wioTimeToSamples(&cb->Format, ms);
    return round_double(double(ms) * cb->Format.nSamplesPerSec / 1000.0);
}

int64_t wioTimeToBytesEx(const TWAVEIOCB* cb, int32_t ms) {
    if (!cb) return 0;
    const double o = cb->BytesPerSecOverride;
    if (o == 0) return wioTimeToBytes(&cb->Format, ms);
    return up_to_blocks(round_double64(double(ms) * o / 1000.0), cb->Format.nBlockAlign);
}

// ---- format texts

namespace {

struct FormatName {
    uint16_t tag;
    const char* name;
};

// wioGetFormatName takes the first row that matches, so of two rows with the same tag, the second
// is never returned.
const FormatName kFormatNames[] = {
    {0x0000, "Unknown"},
    {0x0001, "PCM"},
    {0x020C, "PCM 32"},
    {0x0002, "Microsoft ADPCM"},
    {0x0003, "Mediavision's ADPCM"},
    {0x0005, "IBM CVSD"},
    {0x0006, "CCITT A-Law"},
    {0x0007, "CCITT mu-Law"},
    {0x0010, "OKI ADPCM"},
    {0x0011, "IMA ADPCM"},
    {0x0011, "DVI ADPCM"},
    {0x0012, "Mediaspace's ADPCM"},
    {0x0013, "Sierra's ADPCM"},
    {0x0014, "CCITT G.723 ADPCM"},
    {0x0015, "Digisound DIGISTD"},
    {0x0016, "Digisound DIGIFIX"},
    {0x0017, "Dialogic OKI ADPCM"},
    {0x0020, "Yamaha ADPCM"},
    {0x0021, "Sonarc"},
    {0x0022, "DSP Group's Truespeech"},
    {0x0023, "Echo SC1"},
    {0x0024, "Audiofile AF36"},
    {0x0025, "Audio Processing Technology"},
    {0x0026, "Audiofile AF10"},
    {0x0030, "Dolby AC2"},
    {0x0209, "Dolby AC2"},
    {0x0031, "GSM 6.10"},
    {0x0033, "Antex ADPCME"},
    {0x0039, "CS IMA ADPCM"},
    {0x0040, "CCITT G.721 ADPCM"},
    {0x0050, "MPEG 1"},
    {0x0055, "MPEG Layer-3"},
    {0x0200, "Creative's ADPCM"},
    {0x1001, "Olivetti's ADPCM"},
    {0x0204, "CDI-C"},
    {0x0205, "CDI-B"},
    {0x0206, "Antex-DVI-OKI ADPCME"},
    {0xFFFF, "*DEVELOPMENT ONLY TAG*"},
};

// The list and decimal separators, taken afresh from the user's locale on
// every call, so a changed locale shows in the next description.
std::atomic<char> g_list_separator{','};
std::atomic<char> g_decimal_separator{'.'};

// Called before each description. A decimal point outside ASCII leaves both separators unchanged.
void refresh_separators() {
    const QString point = QLocale().decimalPoint();
    // A sign outside ASCII cannot stand in the 8-bit text: the old one stays.
    if (point.isEmpty() || point.at(0).unicode() >= 0x80) return;
    const char dec = char(point.at(0).unicode());
    g_decimal_separator = dec;
    // QLocale names no list separator; where the comma is the decimal sign,
    // lists are separated by semicolons.
    g_list_separator = dec == ',' ? ';' : ',';
}

}  // namespace

void wioGetFormatName(const WAVEFORMATEX* f, std::string& text) {
    text = "Unknown";
    if (f == nullptr) return;
    for (const auto& row : kFormatNames)
        if (row.tag == f->wFormatTag) {
            text = row.name;
            return;
        }
}

void wioGetFormat(const WAVEFORMATEX* f, std::string& text) {
    if (f == nullptr) {
        text = "Unknown";
        return;
    }
    refresh_separators();
    const char list = g_list_separator.load();
    const char dec = g_decimal_separator.load();
    const uint32_t rate = f->nSamplesPerSec;
    // The bits are derived from the byte rate, not from wBitsPerSample. For example, 176400 * 8 /
    // 44100 / 2 = 16.
    const uint32_t bits =
        (rate != 0 && f->nChannels != 0) ? uint32_t(f->nAvgBytesPerSec * 8u) / rate / f->nChannels : 0;
    char buf[128];
    // "%.03u" pads the fraction of the rate to three digits. 44100 Hz with a '.' decimal point and
    // a ',' list separator gives "44.100 kHz, 16 Bit, Stereo", and 8000 Hz gives "8.000 kHz".
    if (f->nChannels == 1 || f->nChannels == 2)
        std::snprintf(buf, sizeof buf, "%u%c%.03u kHz%c %u Bit%c %s", rate / 1000, dec, rate % 1000, list,
                      bits, list, f->nChannels == 1 ? "Mono" : "Stereo");
    else
        std::snprintf(buf, sizeof buf, "%u%c%.03u kHz%c %u Bit%c %u Channels", rate / 1000, dec, rate % 1000,
                      list, bits, list, unsigned(f->nChannels));
    text = buf;
}

// ---- building and freeing

uint32_t wioReadFileInfo(TWAVEIOCB*& out, const void* Name, FOURCC FormType, uint32_t Flags) {
    out = nullptr;
    const uint32_t kind = source_kind(Name, Flags);
    ParseState s;
    MMCKINFO riff{};
    if (open_source(Name, FormType, kind, s.h, riff) != 0) return WIOERR_FILEERROR;
    s.name = copy_name(Name, kind);
    if (s.name == nullptr) return s.fail(WIOERR_NOMEM);

    // The file size is capped at 32 bits, and a RIFF size that claims more than the file holds is
    // cut down to what is there.
    const int64_t file_end = mmioSeek(s.h, 0, SEEK_END);
    const int64_t form_start = int64_t(riff.dwDataOffset) + 4;
    if (file_end < 0 || mmioSeek(s.h, form_start, SEEK_SET) != form_start) return s.fail(WIOERR_FILEERROR);
    const uint32_t file_size = uint32_t(std::min<int64_t>(file_end, UINT32_MAX));
    if (int64_t(riff.dwDataOffset) + riff.cksize > file_size) riff.cksize = file_size - riff.dwDataOffset;
    const int64_t riff_end = int64_t(riff.dwDataOffset) + riff.cksize;

    uint32_t data_bytes = 0, data_offset = 0;
    int64_t data_end = file_size;
    bool data_pending = false, fmt_seen = false, data_seen = false, fact_seen = false;
    bool fact_read = false;
    uint32_t fact = 0;
    uint32_t fmt_size = 0;
    if (uint32_t rc = RiffInitINFO(s.info); rc != 0) return s.fail(rc);
    if (uint32_t rc = RiffInitDISP(s.disp); rc != 0) return s.fail(rc);

    MMCKINFO ck{};
    int64_t last = mmioSeek(s.h, 0, SEEK_CUR);
    // Walks the chunks of the form in order until the first descend fails, or until one of the
    // breaks below ends the walk.
    while (mmioDescend(s.h, &ck, &riff, 0) == 0) {
        const int64_t end = int64_t(ck.dwDataOffset) + ck.cksize;
        if (end > riff_end) {
            // A chunk that runs past the RIFF end stops the walk once fmt and data are both known.
            // Before that, it is only trimmed to the file.
            if (fmt_seen && data_seen) break;
            if (end > file_size) ck.cksize = file_size - ck.dwDataOffset;
        }
        if (data_pending) {
            // The data extent runs to the header of the chunk that follows it, not to the size the
            // data chunk declares. For example, data at offset 44 with the next header at 1044
            // gives 1000 bytes. With no chunk after it, the data runs to the file end.
            data_end = int64_t(ck.dwDataOffset) - 8;
            data_pending = false;
        }
        if (ck.ckid == FOURCC_LIST && ck.fccType == kInfo) {
            if (uint32_t rc = RiffReadINFO(s.h, ck, s.info); rc != 0) return s.fail(rc);
        } else if (ck.ckid == kDisp) {
            if (uint32_t rc = RiffReadDISP(s.h, ck, s.disp); rc != 0) return s.fail(rc);
        } else if (ck.ckid == kFmt) {
            // Only the first fmt, data and fact chunks count; a second one ends the walk.
            if (s.cb != nullptr) break;
            fmt_size = std::min(ck.cksize, kMaxFormatChunk);
            s.cb = alloc_block(fmt_size);
            if (s.cb == nullptr) return s.fail(WIOERR_NOMEM);
            if (mmioRead(s.h, &s.cb->Format, int32_t(fmt_size)) != int32_t(fmt_size))
                return s.fail(WIOERR_FILEERROR);
            // Extra bytes are only those the chunk holds.
            s.cb->Format.cbSize =
                uint16_t(fmt_size > 18 ? std::min<uint32_t>(s.cb->Format.cbSize, fmt_size - 18) : 0);
            fmt_seen = true;
        } else if (ck.ckid == kData) {
            if (data_bytes != 0) break;
            data_bytes = ck.cksize;
            data_offset = ck.dwDataOffset;
            data_pending = data_seen = true;
        } else if (ck.ckid == kFact) {
            if (fact_seen) break;
            uint8_t bytes[4];
            // The count is trusted only when all four bytes were read.
            fact_read = mmioRead(s.h, bytes, 4) == 4;
            std::memcpy(&fact, bytes, 4);
            fact_seen = true;
        }
        if (mmioAscend(s.h, &ck, 0) != 0) {
            // A memory image ends where its last chunk does; only its pad byte is missing.
            if (data_bytes != 0 || int64_t(ck.dwDataOffset) + ck.cksize >= file_size) break;
            return s.fail(WIOERR_FILEERROR);
        }
        const int64_t now = mmioSeek(s.h, 0, SEEK_CUR);
        // A chunk walk that does not move forward would repeat forever, so it ends the walk.
        if (now <= last) break;  // no progress: a hostile size
        last = now;
    }

    // Create mode keeps only the name and the INFO and DISP lists. The parsed format is dropped
    // for an empty block, and the caller fills in the format later.
    if (kind == WIO_CREATE) {
        GlobalFreeMem(s.cb);
        s.cb = alloc_block(kCreateFormatRoom);
        if (s.cb == nullptr) return s.fail(WIOERR_NOMEM);
        s.cb->Flags = kind;
        s.cb->FileName = s.name;
        s.cb->DispList = s.disp;
        s.cb->InfoChunk = s.info;
        mmioClose(s.h, 0);
        out = s.cb;
        return WIOERR_NOERROR;
    }
    if (s.cb == nullptr) return s.fail(WIOERR_FORMAT);

    TWAVEIOCB* cb = s.cb;
    WAVEFORMATEX& f = cb->Format;
    if (f.nBlockAlign == 0 || f.nChannels == 0 || f.nSamplesPerSec == 0) return s.fail(WIOERR_FORMAT);
    if (data_seen) {
        const int64_t extent = std::max<int64_t>(0, data_end - int64_t(data_offset));
        // The data is cut to whole blocks. For example, 1001 bytes with 4-byte blocks gives 1000.
        cb->DataBytes = uint64_t(extent - extent % f.nBlockAlign);
        cb->DataOffset = data_offset;
    }
    if (is_pcm(&f)) {
        // For PCM, the block size and byte rate are recomputed from the bits and channels,
        // whatever the header says. 16-bit stereo at 44100 Hz gives 4 and 176400.
        f.nBlockAlign = uint16_t(uint32_t(f.wBitsPerSample) * f.nChannels / 8);
        f.nAvgBytesPerSec = uint32_t(f.nBlockAlign) * f.nSamplesPerSec;
    }
    if (!usable(&f)) return s.fail(WIOERR_FORMAT);
    cb->Flags = kind;
    cb->FileSize = file_size;
    cb->SampleCount = uint32_t(std::max(0, wioBytesToSamplesEx(cb, int64_t(cb->DataBytes))));
    // Block-coded data holds whole blocks; the fact chunk says how many of the
    // last block's samples are real. A count outside the last block describes
    // other data than this (a cut file, a stale chunk) and is not taken.
    if (const uint32_t spb = block_samples(&f);
        spb != 0 && fact_read && fact <= cb->SampleCount && fact + spb > cb->SampleCount)
        cb->SampleCount = fact;
    // The new block is closed, covers the whole data, and stands at its start.
    cb->FirstSample = 0;
    cb->LastSample = cb->SampleCount;
    cb->BytesLeft = 0;
    cb->Position = 0;
    cb->FileName = s.name;
    cb->DispList = s.disp;
    cb->InfoChunk = s.info;
    mmioClose(s.h, 0);
    out = cb;
    return WIOERR_NOERROR;
}

uint32_t wioBuildFileInfoFromResource(TWAVEIOCB*& cb, const char* Name) {
    return wioReadFileInfo(cb, Name, kWAVE, WIO_RESOURCE);
}

uint32_t wioBuildFileInfoFromMem(TWAVEIOCB*& cb, const void* Data, uint32_t Size) {
    cb = nullptr;
    // The description points at the caller's bytes, which are not copied. The block keeps only a
    // copy of the description, so those bytes must outlive the block.
    if (Data == nullptr || Size == 0 || Size > uint32_t(INT32_MAX)) return WIOERR_FILEERROR;
    MMIOINFO desc{};
    desc.pchBuffer = static_cast<char*>(const_cast<void*>(Data));
    desc.cchBuffer = int32_t(Size);
    return wioReadFileInfo(cb, &desc, kWAVE, WIO_MEMORY);
}

uint32_t wioCreateFileInfo(TWAVEIOCB*& cb, const WAVEFORMATEX* pwfx) {
    cb = nullptr;
    if (pwfx == nullptr) return WIOERR_BADPARAM;
    // PCM copies only the 18-byte base and clears cbSize; other formats copy their cbSize extra
    // bytes as well.
    const uint32_t fmt = is_pcm(pwfx) ? 18u : 18u + pwfx->cbSize;
    TWAVEIOCB* block = alloc_block(fmt);
    if (block == nullptr) return WIOERR_NOMEM;
    std::memcpy(&block->Format, pwfx, fmt);
    if (is_pcm(pwfx)) block->Format.cbSize = 0;
    if (uint32_t rc = RiffInitINFO(block->InfoChunk); rc != 0) {
        GlobalFreeMem(block);
        return rc;
    }
    if (uint32_t rc = RiffInitDISP(block->DispList); rc != 0) {
        RiffFreeINFO(block->InfoChunk);
        GlobalFreeMem(block);
        return rc;
    }
    cb = block;
    return WIOERR_NOERROR;
}

uint32_t wioBuildFileInfoFromRAWEx(TWAVEIOCB*& cb, const char* FileName, uint32_t HeaderSize,
                                   const WAVEFORMATEX* pwfx) {
    cb = nullptr;
    if (FileName == nullptr || *FileName == '\0') return WIOERR_FILEERROR;
    TWAVEIOCB* block = nullptr;
    if (wioCreateFileInfo(block, pwfx) != 0) return WIOERR_FILEERROR;
    std::vector<char> path(FileName, FileName + std::strlen(FileName) + 1);
    // The file is opened only to measure it, then closed again; streaming reopens it later.
    HMMIO h = mmioOpen(path.data(), nullptr, MMIO_READ | MMIO_DENYNONE);
    if (h == nullptr) {
        wioFreeFileInfo(block);
        return WIOERR_FILEERROR;
    }
    const int64_t end = mmioSeek(h, 0, SEEK_END);
    mmioClose(h, 0);
    if (end < 0) {
        wioFreeFileInfo(block);
        return WIOERR_FILEERROR;
    }
    block->FileName = copy_text(FileName);
    if (block->FileName == nullptr) {
        wioFreeFileInfo(block);
        return WIOERR_NOMEM;
    }
    block->Flags = WIO_RAW;
    block->FileSize = uint64_t(end);
    block->DataOffset = HeaderSize;
    // A file shorter than its header has no data; the data is whole blocks.
    int64_t bytes = std::max<int64_t>(0, end - int64_t(HeaderSize));
    if (block->Format.nBlockAlign != 0) bytes -= bytes % block->Format.nBlockAlign;
    block->DataBytes = uint64_t(bytes);
    block->SampleCount = uint32_t(std::max(0, wioBytesToSamplesEx(block, bytes)));
    block->FirstSample = 0;
    block->LastSample = block->SampleCount;
    block->BytesLeft = 0;
    block->Position = 0;
    cb = block;
    return WIOERR_NOERROR;
}

uint32_t wioBuildFileInfoFromRAW(TWAVEIOCB*& cb, const char* FileName, uint32_t HeaderSize, uint16_t Bits,
                                 uint16_t Channels, int32_t SampleRate) {
    WAVEFORMATEX f{};
    pcmBuildWaveHeader(&f, Bits, Channels, SampleRate);
    return wioBuildFileInfoFromRAWEx(cb, FileName, HeaderSize, &f);
}

uint32_t wioCopyFileInfo(TWAVEIOCB* dst, const TWAVEIOCB* src) {
    if (dst == nullptr || src == nullptr) return WIOERR_BADPARAM;
    // Only the INFO and DISP annotations are copied; the format, range and handle stay as they
    // are.
    if (RiffCopyInfo(dst->InfoChunk, src->InfoChunk) != 0) return WIOERR_FORMAT;
    if (RiffCopyDISP(dst->DispList, src->DispList) != 0) return WIOERR_FORMAT;
    return WIOERR_NOERROR;
}

uint32_t wioFreeFileInfo(TWAVEIOCB*& cb) {
    if (cb == nullptr) return WIOERR_BADPARAM;
    // The handle is closed without completing the file; only wioWaveClose writes the headers of a
    // recording.
    close_handle(cb);
    GlobalFreeMem(cb->FileName);
    if (cb->InfoChunk != nullptr) RiffFreeINFO(cb->InfoChunk);
    if (cb->DispList != nullptr) RiffFreeDISP(cb->DispList, true);
    GlobalFreeMem(cb);
    return WIOERR_NOERROR;
}

bool wioIsWaveFile(const void* FileName, uint32_t Flags) {
    if (FileName == nullptr) return false;
    // A memory source is a description rather than text, so only a text name is checked for being
    // empty.
    if (Flags != WIO_MEMORY && *static_cast<const char*>(FileName) == '\0') return false;
    TWAVEIOCB* cb = nullptr;
    if (wioReadFileInfo(cb, FileName, kWAVE, Flags) != 0) return false;
    wioFreeFileInfo(cb);
    return true;
}

// ---- streams

uint32_t wioWaveOpen(TWAVEIOCB* cb) {
    // A closed block is reopened from its kept name or description, using the kind its flags
    // record. Every open ends with a seek to the stored Position. Since close resets Position to
    // 0, a reopened block starts at the beginning of the range.
    if (cb == nullptr) return WIOERR_BADPARAM;
    if (cb->Handle == nullptr) {
        if (cb->FileName == nullptr) return WIOERR_FILEERROR;
        if (is_raw(cb)) {
            std::vector<char> path(cb->FileName, cb->FileName + std::strlen(cb->FileName) + 1);
            cb->Handle = mmioOpen(path.data(), nullptr, MMIO_READ | MMIO_DENYNONE);
        } else {
            const uint32_t kind = (cb->Flags & (WIO_RESOURCE | WIO_MEMORY))
                                      ? (cb->Flags & (WIO_RESOURCE | WIO_MEMORY))
                                      : WIO_FILE;
            MMCKINFO riff{};
            HMMIO h = nullptr;
            if (open_source(cb->FileName, kWAVE, kind, h, riff) == 0) {
                cb->Handle = h;
                cb->RiffChunk = riff;
                // Marks that the source is a resource, which stays locked for the program's life.
                if (kind == WIO_RESOURCE) cb->ResourceHandle = 1;  // the resource stays locked
            }
        }
        if (cb->Handle == nullptr) return WIOERR_FILEERROR;
    }
    return wioWaveSetPosition(cb, int32_t(std::min<uint32_t>(cb->Position, INT32_MAX))) == 0
               ? WIOERR_NOERROR
               : WIOERR_FILEERROR;
}

namespace {

// Writes the sizes, "fact", DISP and INFO of a file that was written.
bool complete_file(TWAVEIOCB* cb) {
    HMMIO h = cb->Handle;
    MMIOINFO io{};
    if (mmioGetInfo(h, &io, 0) != 0 || mmioFlush(h, 0) != 0) return false;
    // A file that this handle did not create has its sizes set to 0 and marked dirty, so that the
    // ascends below write the real sizes.
    if ((io.dwFlags & MMIO_CREATE) == 0) {
        cb->DataChunk.cksize = 0;
        cb->DataChunk.dwFlags |= MMIO_DIRTY;
        cb->RiffChunk.cksize = 0;
        cb->RiffChunk.dwFlags |= MMIO_DIRTY;
    }
    // The data ends where the most was written, wherever the file position is.
    const int64_t data_end = int64_t(cb->DataOffset) + cb->DataBytes;
    if (mmioSeek(h, data_end, SEEK_SET) != data_end) return false;
    if (mmioAscend(h, &cb->DataChunk, 0) != 0) return false;
    if (!is_pcm(&cb->Format)) {
        MMCKINFO fact{};
        fact.ckid = kFact;
        // The fact chunk carries the sample count in little-endian order; only non-PCM data gets
        // one.
        const uint8_t n[4] = {uint8_t(cb->SampleCount), uint8_t(cb->SampleCount >> 8),
                              uint8_t(cb->SampleCount >> 16), uint8_t(cb->SampleCount >> 24)};
        if (mmioCreateChunk(h, &fact, 0) != 0 || mmioWrite(h, n, 4) != 4 || mmioAscend(h, &fact, 0) != 0)
            return false;
    }
    // The annotations follow the data chunk, inside the RIFF form whose size is written last.
    if (cb->DispList != nullptr && RiffWriteDISP(h, cb->DispList) != 0) return false;
    if (cb->InfoChunk != nullptr && RiffWriteINFO(h, cb->InfoChunk) != 0) return false;
    if (mmioAscend(h, &cb->RiffChunk, 0) != 0) return false;
    const int64_t end = mmioSeek(h, 0, SEEK_END);
    if (end < 0) return false;
    cb->FileSize = uint64_t(end);
    cb->LastSample = cb->SampleCount;
    return true;
}

}  // namespace

uint32_t wioWaveClose(TWAVEIOCB* cb) {
    if (cb == nullptr || cb->Handle == nullptr) return WIOERR_NOERROR;
    bool ok = true;
    // Only a non-raw block whose data chunk was written gets its headers completed. The handle and
    // the stream state are cleared even when that fails.
    if (!is_raw(cb) && (cb->DataChunk.dwFlags & MMIO_DIRTY)) ok = complete_file(cb);
    if (mmioClose(cb->Handle, 0) != 0) ok = false;
    cb->Handle = nullptr;
    cb->ResourceHandle = 0;
    cb->BytesLeft = 0;
    cb->Position = 0;
    return ok ? WIOERR_NOERROR : WIOERR_FILEERROR;
}

uint32_t wioWaveSetPosition(TWAVEIOCB* cb, int32_t n) {
    if (cb == nullptr || n < 0) return WIOERR_FILEERROR;
    // n counts from FirstSample and is clamped to the last sample of the range. For example, with
    // a range of 1000 to 2000, n = 5000 gives pos 999 and target 1999.
    const int64_t range = int64_t(cb->LastSample) - int64_t(cb->FirstSample);
    // An empty play range has one place: its start.
    int64_t pos = range <= 0 ? 0 : std::clamp<int64_t>(n, 0, range - 1);
    const int32_t target = clamp32(int64_t(cb->FirstSample) + pos);
    int64_t b = 0;
    if (cb->Handle != nullptr) {
        // The byte offset is limited to the data and moved down to a block boundary. For 16-bit
        // stereo PCM, target 1999 gives 7996.
        b = std::min<int64_t>(std::max<int64_t>(0, wioSamplesToBytesEx(cb, target)), int64_t(cb->DataBytes));
        if (cb->Format.nBlockAlign != 0) b -= b % cb->Format.nBlockAlign;
        if (is_raw(cb)) {
            const int64_t at = int64_t(cb->DataOffset) + b;
            if (mmioSeek(cb->Handle, at, SEEK_SET) != at) return WIOERR_FILEERROR;
        } else if (cb->DataOffset < 8) {
            // A source without a "data" chunk has nothing to read.
            cb->BytesLeft = 0;
            cb->Position = 0;
            return WIOERR_NOERROR;
        } else {
            // Seeking to the data chunk's header and descending again brings DataChunk up to date
            // for a later ascend. The seek that follows goes b bytes into the data.
            const int64_t header = int64_t(cb->DataOffset) - 8;
            if (mmioSeek(cb->Handle, header, SEEK_SET) != header) return WIOERR_FILEERROR;
            // Re-reading the chunk keeps the mark of data written.
            const uint32_t dirty = cb->DataChunk.dwFlags & MMIO_DIRTY;
            MMCKINFO ck{};
            if (mmioDescend(cb->Handle, &ck, nullptr, 0) != 0) return WIOERR_FILEERROR;
            cb->DataChunk = ck;
            cb->DataChunk.dwFlags |= dirty;
            if (mmioSeek(cb->Handle, b, SEEK_CUR) != int64_t(cb->DataOffset) + b) return WIOERR_FILEERROR;
        }
        // Counts the bytes up to LastSample; an empty range has none left.
        cb->BytesLeft =
            range <= 0 ? 0 : std::max<int64_t>(0, wioSamplesToBytesEx(cb, int32_t(cb->LastSample)) - b);
    } else {
        // A closed block only gets its Position worked out; BytesLeft stays as it was unless the
        // range is empty.
        b = wioSamplesToBytesEx(cb, target);
        if (range <= 0) cb->BytesLeft = 0;
    }
    // Position comes back from the byte offset, so it lands on a block start. In the IMA example,
    // target 600 rounds up to 512 bytes and gives Position 1010.
    cb->Position = uint32_t(std::max<int64_t>(0, int64_t(wioBytesToSamplesEx(cb, b)) - cb->FirstSample));
    return WIOERR_NOERROR;
}

uint32_t wioWaveSetFirstSample(TWAVEIOCB* cb, int32_t n) {
    if (cb == nullptr || n < 0 || uint32_t(n) >= cb->LastSample) return WIOERR_BADPARAM;
    cb->FirstSample = uint32_t(n);
    // BytesLeft is set to the whole range without any seek; a later SetPosition or open aligns the
    // handle with it.
    cb->BytesLeft = wioSamplesToBytesEx(cb, int32_t(cb->LastSample - cb->FirstSample));
    return WIOERR_NOERROR;
}

uint32_t wioWaveSetLastSample(TWAVEIOCB* cb, int32_t n) {
    if (cb == nullptr || n < 0 || uint32_t(n) <= cb->FirstSample || uint32_t(n) > cb->SampleCount)
        return WIOERR_BADPARAM;
    cb->LastSample = uint32_t(n);
    cb->BytesLeft = wioSamplesToBytesEx(cb, int32_t(cb->LastSample - cb->FirstSample));
    return WIOERR_NOERROR;
}

int32_t wioWaveReadData(TWAVEIOCB* cb, void* buffer, int32_t len) {
    if (cb == nullptr || cb->Handle == nullptr || cb->BytesLeft <= 0 || len < 0 || buffer == nullptr)
        return -1;
    // A read is limited to what the range has left. A short read from the handle ends the range by
    // setting BytesLeft to 0.
    const int32_t want = int32_t(std::min<int64_t>(len, cb->BytesLeft));
    const int32_t got = mmioRead(cb->Handle, buffer, want);
    if (got < 0) return -1;
    if (got < len)
        cb->BytesLeft = 0;
    else
        cb->BytesLeft = std::max<int64_t>(cb->BytesLeft - got, 0);
    // Position is counted back from the bytes left. For example, a range of 1000 samples of 4
    // bytes starts with 4000 bytes; a read of 1000 leaves 3000, which is 750 samples, so Position
    // becomes 250.
    if (got > 0)
        cb->Position = uint32_t(std::max<int64_t>(
            0, int64_t(cb->LastSample) - cb->FirstSample - wioBytesToSamplesEx(cb, cb->BytesLeft)));
    return got;
}

int32_t wioWaveReadDataDirect(TWAVEIOCB* cb, void* buffer, int32_t len) {
    // Copies straight out of the mmio buffer instead of calling mmioRead, refilling the buffer
    // with mmioAdvance whenever it runs dry.
    if (cb == nullptr || cb->Handle == nullptr || is_raw(cb) || len < 0 || buffer == nullptr) return -1;
    MMIOINFO io{};
    if (mmioGetInfo(cb->Handle, &io, 0) != 0 || io.pchBuffer == nullptr) return -1;
    const int32_t n = int32_t(std::max<int64_t>(0, std::min<int64_t>(len, cb->BytesLeft)));
    auto* out = static_cast<char*>(buffer);
    int32_t done = 0;
    while (done < n) {
        if (io.pchNext >= io.pchEndRead) {
            if (mmioAdvance(cb->Handle, &io, MMIO_READ) != 0 || io.pchNext >= io.pchEndRead) {
                // The buffer state is handed back even on failure, so the handle stays consistent.
                mmioSetInfo(cb->Handle, &io, 0);
                return -1;
            }
        }
        const int32_t step = int32_t(std::min<int64_t>(io.pchEndRead - io.pchNext, n - done));
        std::memcpy(out + done, io.pchNext, size_t(step));
        io.pchNext += step;
        done += step;
    }
    if (mmioSetInfo(cb->Handle, &io, 0) != 0) return -1;
    cb->BytesLeft -= done;
    // Block-coded data whose fact count ends inside the last block: that
    // block's bytes count more samples than the range holds.
    const int64_t range = std::max<int64_t>(0, int64_t(cb->LastSample) - int64_t(cb->FirstSample));
    cb->Position = uint32_t(
        std::min<int64_t>(int64_t(cb->Position) + std::max(0, wioBytesToSamplesEx(cb, done)), range));
    return done;
}

int32_t wioWaveReadSamples(TWAVEIOCB* cb, void* buffer, int32_t n) {
    if (cb == nullptr || n <= 0) return -1;
    // The sample count is converted to bytes, rounded to blocks, and the bytes read are converted
    // back. Nothing read gives -1.
    const int32_t got = wioWaveReadData(cb, buffer, clamp32(wioSamplesToBytesEx(cb, n)));
    return got > 0 ? wioBytesToSamplesEx(cb, got) : -1;
}

namespace {

void after_write(TWAVEIOCB* cb, bool set_bytes_left) {
    cb->DataChunk.dwFlags |= MMIO_DIRTY;
    // Position follows the file pointer within the data. DataBytes keeps the largest extent
    // written, so rewriting earlier data never shrinks the file.
    const int64_t p = std::max<int64_t>(0, mmioSeek(cb->Handle, 0, SEEK_CUR) - int64_t(cb->DataOffset));
    cb->Position = uint32_t(std::max(0, wioBytesToSamplesEx(cb, p)));
    cb->DataBytes = std::max(cb->DataBytes, uint64_t(p));
    // Writing past the end grows SampleCount and LastSample together. For example, 4000 bytes
    // written from the start of 4-byte-frame data give Position and SampleCount 1000.
    if (cb->Position > cb->SampleCount) cb->SampleCount = cb->LastSample = cb->Position;
    if (set_bytes_left)
        cb->BytesLeft = wioSamplesToBytesEx(cb, int32_t(cb->LastSample) - int32_t(cb->Position));
}

bool writable(const TWAVEIOCB* cb) {
    MMIOINFO io{};
    if (mmioGetInfo(cb->Handle, &io, 0) != 0) return false;
    const uint32_t mode = io.dwFlags & MMIO_RWMODE;
    return mode == MMIO_WRITE || mode == MMIO_READWRITE;
}

}  // namespace

int32_t wioWaveWriteData(TWAVEIOCB* cb, const void* buffer, int32_t len) {
    // Raw blocks are read-only. A write that stores nothing returns 0, and an error returns -1.
    if (cb == nullptr || cb->Handle == nullptr || is_raw(cb) || len <= 0 || buffer == nullptr) return -1;
    const int32_t n = mmioWrite(cb->Handle, buffer, len);
    if (n <= 0) return n < 0 ? -1 : 0;
    after_write(cb, true);
    return n;
}

// Copies into the mmio buffer and marks it dirty, so that mmioAdvance writes it out. BytesLeft is
// not recomputed here.
int32_t wioWaveWriteDataDirect(TWAVEIOCB* cb, const void* buffer, int32_t len) {
    if (cb == nullptr || cb->Handle == nullptr || is_raw(cb) || len <= 0 || buffer == nullptr ||
        !writable(cb))
        return -1;
    MMIOINFO io{};
    if (mmioGetInfo(cb->Handle, &io, 0) != 0 || io.pchBuffer == nullptr) return -1;
    const auto* in = static_cast<const char*>(buffer);
    int32_t done = 0;
    while (done < len) {
        if (io.pchNext >= io.pchEndWrite) {
            io.dwFlags |= MMIO_DIRTY;
            if (mmioAdvance(cb->Handle, &io, MMIO_WRITE) != 0 || io.pchNext >= io.pchEndWrite) {
                mmioSetInfo(cb->Handle, &io, 0);
                return -1;
            }
        }
        const int32_t step = int32_t(std::min<int64_t>(io.pchEndWrite - io.pchNext, len - done));
        std::memcpy(io.pchNext, in + done, size_t(step));
        io.pchNext += step;
        done += step;
    }
    io.dwFlags |= MMIO_DIRTY;
    if (mmioSetInfo(cb->Handle, &io, 0) != 0) return -1;
    after_write(cb, false);
    return done;
}

int32_t wioWaveWriteSamples(TWAVEIOCB* cb, const void* buffer, int32_t n) {
    if (cb == nullptr || n <= 0) return -1;
    const int32_t got = wioWaveWriteData(cb, buffer, clamp32(wioSamplesToBytesEx(cb, n)));
    return got < 0 ? -1 : wioBytesToSamplesEx(cb, got);
}

uint32_t wioWriteFileInfo(TWAVEIOCB*& cb, const char* Name) {
    if (cb == nullptr || Name == nullptr || *Name == '\0') return WIOERR_BADPARAM;
    // A block that is already open is closed first, which completes its file, before the new one
    // is created.
    if (cb->Handle != nullptr) wioWaveClose(cb);
    std::vector<char> path(Name, Name + std::strlen(Name) + 1);
    HMMIO h = mmioOpen(path.data(), nullptr, MMIO_CREATE | MMIO_READWRITE | MMIO_ALLOCBUF);
    if (h == nullptr) return WIOERR_FILEERROR;
    // Any failure while the headers are being written closes the new file and deletes it.
    auto fail = [&]() {
        mmioClose(h, 0);
        std::vector<char> del(path);
        mmioOpen(del.data(), nullptr, MMIO_DELETE);
        return WIOERR_FILEERROR;
    };
    MMCKINFO riff{};
    riff.fccType = kWAVE;
    if (mmioCreateChunk(h, &riff, MMIO_CREATERIFF) != 0) return fail();
    MMCKINFO fmt{};
    fmt.ckid = kFmt;
    // PCM writes the 16-byte base format without cbSize; other formats write their full size with
    // the extra bytes.
    const uint32_t fmt_size = is_pcm(&cb->Format) ? 16u : wioSizeOfWaveFormat(&cb->Format);
    fmt.cksize = fmt_size;
    if (mmioCreateChunk(h, &fmt, 0) != 0 ||
        mmioWrite(h, &cb->Format, int32_t(fmt_size)) != int32_t(fmt_size) || mmioAscend(h, &fmt, 0) != 0)
        return fail();
    MMCKINFO data{};
    data.ckid = kData;
    // The data chunk is left open for writes, and wioWaveClose ascends it later.
    if (mmioCreateChunk(h, &data, 0) != 0) return fail();
    char* name = copy_text(Name);
    if (name == nullptr) return fail();
    GlobalFreeMem(cb->FileName);
    cb->FileName = name;
    cb->Handle = h;
    cb->RiffChunk = riff;
    cb->DataChunk = data;
    cb->DataOffset = data.dwDataOffset;
    cb->SampleCount = uint32_t(std::max(0, wioBytesToSamplesEx(cb, int64_t(cb->DataBytes))));
    cb->FirstSample = 0;
    cb->LastSample = cb->SampleCount;
    return WIOERR_NOERROR;
}

uint32_t wioWaveCopyUselessChunks(TWAVEIOCB* src, TWAVEIOCB* dst) {
    if (src == nullptr || dst == nullptr || src->Handle == nullptr || dst->Handle == nullptr)
        return WIOERR_BADPARAM;
    HMMIO h = src->Handle;
    const int64_t form_start = int64_t(src->RiffChunk.dwDataOffset) + 4;
    // Copies only the cue and plst chunks that open the source form, and stops at the first chunk
    // of any other kind. The source position is put back at the form start afterwards.
    const int64_t riff_end = int64_t(src->RiffChunk.dwDataOffset) + src->RiffChunk.cksize;
    uint32_t rc = WIOERR_NOERROR;
    if (mmioSeek(h, form_start, SEEK_SET) != form_start) return WIOERR_FILEERROR;
    MMCKINFO ck{};
    while (mmioDescend(h, &ck, &src->RiffChunk, 0) == 0) {
        if (int64_t(ck.dwDataOffset) + ck.cksize > riff_end) {
            rc = WIOERR_FILEERROR;
            break;
        }
        if (ck.ckid != kCue && ck.ckid != kPlst) break;
        if (!RiffCopyChunk(h, dst->Handle, ck) || mmioAscend(h, &ck, 0) != 0) {
            rc = WIOERR_FILEERROR;
            break;
        }
    }
    mmioSeek(h, form_start, SEEK_SET);
    return rc;
}

uint32_t wioSetIOBufferSize(TWAVEIOCB* cb, int32_t size) {
    if (cb == nullptr) return WIOERR_BADPARAM;
    // A memory, resource or raw block has no file buffer to size, and reports success.
    if (cb->Flags & (WIO_MEMORY | WIO_RESOURCE | WIO_RAW)) return WIOERR_NOERROR;
    if (cb->Handle == nullptr || size < 0) return WIOERR_FORMAT;
    return mmioSetBuffer(cb->Handle, nullptr, size, 0);
}

// Reads the whole data of a wave file into one allocation, at most INT32_MAX bytes. The caller
// owns the format and the data, both from GlobalAllocMem. The block is closed and freed on every
// path.
uint32_t wioWaveLoadFile(const char* Name, WAVEFORMATEX*& pwfx, void*& data, uint32_t& size) {
    pwfx = nullptr;
    data = nullptr;
    size = 0;
    TWAVEIOCB* cb = nullptr;
    if (Name == nullptr || *Name == '\0') return WIOERR_BADPARAM;
    uint32_t rc = wioReadFileInfo(cb, Name, kWAVE, WIO_FILE);
    if (rc != 0) return rc;
    void* bytes = nullptr;
    WAVEFORMATEX* format = nullptr;
    int32_t got = 0;
    rc = wioWaveOpen(cb);
    if (rc == 0) {
        bytes = try_alloc(cb->DataBytes);
        if (bytes == nullptr) rc = WIOERR_NOMEM;
    }
    if (rc == 0) {
        got = wioWaveReadData(cb, bytes, int32_t(std::min<uint64_t>(cb->DataBytes, INT32_MAX)));
        if (got <= 0) rc = WIOERR_FILEERROR;
    }
    if (rc == 0) {
        try {
            format = wioCopyWaveFormat(&cb->Format);
        } catch (const std::bad_alloc&) {
            format = nullptr;
        }
        if (format == nullptr) rc = WIOERR_NOMEM;
    }
    wioWaveClose(cb);
    wioFreeFileInfo(cb);
    if (rc != 0) {
        GlobalFreeMem(bytes);
        GlobalFreeMem(format);
        return rc;
    }
    pwfx = format;
    data = bytes;
    size = uint32_t(got);
    return WIOERR_NOERROR;
}

uint32_t wioWaveSaveFile(const char* Name, const WAVEFORMATEX* pwfx, const void* data, uint32_t size) {
    TWAVEIOCB* cb = nullptr;
    uint32_t rc = wioCreateFileInfo(cb, pwfx);
    if (rc != 0) return rc;
    rc = wioWriteFileInfo(cb, Name);
    if (rc != 0) {  // nothing of ours is there to delete
        wioFreeFileInfo(cb);
        return rc;
    }
    // Empty data counts as a failure. Any failure after the file was created deletes it.
    if (size == 0 || size > uint32_t(INT32_MAX) || wioWaveWriteData(cb, data, int32_t(size)) <= 0)
        rc = WIOERR_FILEERROR;
    const uint32_t closed = wioWaveClose(cb);
    if (rc == 0) rc = closed;
    wioFreeFileInfo(cb);
    if (rc != 0) {
        std::vector<char> path(Name, Name + std::strlen(Name) + 1);
        mmioOpen(path.data(), nullptr, MMIO_DELETE);
    }
    return rc;
}

// ---- names

bool wioGetFullPathName(std::string& path) {
    // MMIO_PARSE writes the full path into the buffer, which is MMIO_MAXPATH bytes long; a path of
    // that length or longer is refused.
    if (path.empty() || path.size() >= MMIO_MAXPATH) return false;
    std::vector<char> buf(MMIO_MAXPATH, '\0');
    std::memcpy(buf.data(), path.c_str(), path.size());
    if (mmioOpen(buf.data(), nullptr, MMIO_PARSE) == nullptr) return false;
    path = buf.data();
    return true;
}

bool wioFileExists(const std::string& path) {
    if (path.empty()) return false;
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    return mmioOpen(buf.data(), nullptr, MMIO_EXIST) != nullptr;
}

bool wioFileDelete(const std::string& path) {
    if (path.empty()) return false;
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    return mmioOpen(buf.data(), nullptr, MMIO_DELETE) != nullptr;
}

void wioExtractPath(std::string& path) {
    // Keeps everything up to and including the last slash. A name without a slash becomes empty.
    const size_t slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash + 1);
}

bool wioFileCreateTemp(std::string& path) {
    if (path.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        // With no path given, the directory comes from TMPDIR, or /tmp when it is unset or empty.
        path = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
        if (path.back() != '/') path += '/';
    }
    if (!wioGetFullPathName(path)) return false;
    wioExtractPath(path);
    // Created exclusively: an existing file of the chosen name is never touched.
    std::string name = path + "wXXXXXX.tmp";
    // mkstemps replaces the six X characters and keeps the 4-character ".tmp" suffix. The empty
    // file it creates is left in place, and path becomes its name.
    const int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) return false;
    ::close(fd);
    path = name;
    return true;
}

}  // namespace mm
