/*
 * Wraps one decoder library instance (Handle) as TMMMpeg: file selection, opening and closing the
 * stream, seeking, reading decoded PCM, and the cached stream information with the 16-bit wave
 * format built from it, plus the conversion of a 128-byte ID3v1 block into TTAGInfo. Library
 * notifications arrive through Notify and run Changed, which refreshes Selected, refetches Info
 * under InfoLock and rebuilds WaveFormat before telling listeners. Selected answers GetEmpty and
 * StreamOpen gates every stream call, so the order is SetFileName, OpenFile, then reads and seeks,
 * then CloseFile. Nonzero library codes become EMMMpegError through Check.
 */
#include "engine/files/mmmpegdecoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/chain/mmmessages.h"
#include "engine/files/mmmpegdll.h"
#include "engine/pcm/mmpcmsup.h"

namespace mm {

namespace {

const TMpegEntryPoints& dll() {
    return MpegDLL();
}

// A text field of the block: up to its length or the first zero byte, without
// spaces and control characters at either end.
std::string tag_text(const uint8_t* Block, size_t At, size_t Length) {
    // Example: a field holding "Abc  " then zero bytes gives "Abc"; every byte up to ' ' is
    // trimmed from both ends, while bytes above 127 are kept.
    size_t n = 0;
    while (n < Length && Block[At + n] != 0) ++n;
    size_t first = 0;
    while (first < n && Block[At + first] <= ' ') ++first;
    while (n > first && Block[At + n - 1] <= ' ') --n;
    return std::string(reinterpret_cast<const char*>(Block + At + first), n - first);
}

}  // namespace

void MpegTagFromBlock(const uint8_t* Block, TTAGInfo& Tag) {
    // Offsets follow the ID3v1 layout after its three-byte marker; Block must hold all 128 bytes.
    Tag.Title = tag_text(Block, 3, 30);
    Tag.Artist = tag_text(Block, 33, 30);
    Tag.Album = tag_text(Block, 63, 30);
    Tag.Year = tag_text(Block, 93, 4);
    Tag.Comment = tag_text(Block, 97, 28);
    // ID3v1.1 keeps the track in byte 126 behind a zero byte; an ID3v1.0
    // block has comment text there and no track.
    Tag.Track = Block[125] == 0 ? Block[126] : 0;
    Tag.Genre = Block[127];
    // A genre number past the table leaves GenreText as it was.
    if (Tag.Genre < GenreCount) Tag.GenreText = std::string(Genres[Tag.Genre]);
    Tag.TagFlag = false;
}

TMMMpeg::TMMMpeg() {
    // No instance exists without the bound library.
    if (!MpegLoaded()) throw EMMMpegError(LoadResStr(40) + " " + MpegLibraryTitle);
    FTrailingHeader = 0;
    FExactposition = false;
    StreamOpen = false;
    int32_t code = 0;
    // This instance is the user value, so Notify can find it.
    Handle = dll().mpeg_Init(&code, &TMMMpeg::Notify, this);
    if (code != 0) {
        const std::string text = GetErrorText(code);
        // A handle the failed init still gave is freed before throwing, since the destructor never
        // runs for a throwing constructor.
        if (Handle) dll().mpeg_Done(&Handle);
        throw EMMMpegError(text);
    }
}

TMMMpeg::~TMMMpeg() {
    try {
        CloseFile();
    } catch (...) {
        // Closing is best effort here; the instance goes away below.
    }
    // The entry point itself is checked along with the handle.
    if (MpegDLL().mpeg_Done && Handle) dll().mpeg_Done(&Handle);
}

void TMMMpeg::Notify(int32_t, void* User) {
    // The library calls this inside its entry points, on the decoding thread
    // among them (inside mpeg_ReadDataBytes), and no exception may leave
    // them: the read's bytes would be lost with it. A failure here (the file
    // cleared meanwhile, so that its information is gone) leaves Info as
    // the next change or fetch makes it.
    if (!User) return;
    try {
        static_cast<TMMMpeg*>(User)->Changed();
    } catch (...) {
    }
}

std::string TMMMpeg::GetErrorText(int32_t Code) {
    char buf[256] = {};
    // A failing lookup gives an empty text, so an error message may be just its suffix.
    if (dll().mpeg_GetErrorText(Code, buf, sizeof buf) != 0) return {};
    // The last byte is forced to zero so a full buffer still ends.
    buf[sizeof buf - 1] = '\0';
    return buf;
}

void TMMMpeg::Check(int32_t Code, const std::string& Suffix) {
    if (Code != 0) throw EMMMpegError(GetErrorText(Code) + Suffix);
}

void TMMMpeg::FreeMpeg() {
    // Neither library call is checked and Changed is not raised; callers that must announce the
    // empty state do it themselves, as Assign does.
    StreamOpen = false;
    dll().mpeg_CloseFile(Handle);
    dll().mpeg_Clear(Handle);
    Selected = false;
}

void TMMMpeg::RefreshSelected() {
    // Only the low byte of the library's answer counts; zero means a file is selected.
    Selected = (dll().mpeg_GetEmpty(Handle) & 0xFF) == 0;
}

void TMMMpeg::Changed() {
    // GetEmpty reads Selected and SetWaveParams reads the Info that FetchInfo stores, hence this
    // order; a failing FetchInfo throws after storing, so the format and listeners are skipped for
    // that change.
    RefreshSelected();
    if (!GetEmpty()) FetchInfo();
    SetWaveParams();
    TMMObject::Changed();
}

void TMMMpeg::FetchInfo() {
    TMpegFileInfo fresh{};
    const int32_t code = dll().mpeg_GetFileInfo(Handle, &fresh);
    {
        std::lock_guard g(InfoLock);
        // Info is replaced even when the call failed, under the lock GetInfo also takes, and only
        // then is the code checked.
        Info = fresh;
    }
    Check(code);
}

TMpegFileInfo TMMMpeg::GetInfo() const {
    std::lock_guard g(InfoLock);
    return Info;
}

void TMMMpeg::SetWaveParams() {
    if (GetEmpty()) return;
    const TMpegFileInfo info = GetInfo();
    // Mono when the stream is single-channel or any channel mode but cmBoth is set; a 44100 Hz
    // stereo file with cmBoth gives 2 channels, 16 bits, 44100 Hz.
    const bool mono = static_cast<TSampleMode>(info.Mode) == TSampleMode::smSingleChannel ||
                      GetChannelMode() != TChannelMode::cmBoth;
    WAVEFORMATEX format{};
    pcmBuildWaveHeader(&format, 16, mono ? 1 : 2, info.SampleRate);
    // Unchanged while a stream plays; another thread may be reading it.
    if (std::memcmp(&format, &WaveFormat, sizeof format) != 0) WaveFormat = format;
}

void TMMMpeg::SetTrailingHeader(int32_t Value) {
    if (Value == FTrailingHeader) return;
    // An equal value skips the library; a new value is kept even if the library call then fails.
    FTrailingHeader = Value;
    Check(dll().mpeg_SetTrailingHeader(Handle, Value));
}

void TMMMpeg::SetFileOffset(int32_t Start, int32_t Second) {
    Check(dll().mpeg_SetFileOffset(Handle, Start, Second));
}

void TMMMpeg::SetExactpos(bool Value) {
    FExactposition = Value;
    Check(dll().mpeg_SetExactPosition(Handle, Value ? 1 : 0));
}

void TMMMpeg::SetFileName(const std::string& Name) {
    CloseFile();
    const int32_t code = dll().mpeg_SetFileName(Handle, Name.c_str());
    // Selected is refreshed before the error is raised, so GetEmpty matches the library either
    // way.
    RefreshSelected();
    Check(code);
}

std::string TMMMpeg::GetFileName() {
    char buf[256] = {};
    Check(dll().mpeg_GetFileName(Handle, buf, sizeof buf));
    buf[sizeof buf - 1] = '\0';
    return buf;
}

WAVEFORMATEX* TMMMpeg::GetPWaveFormat() {
    return GetEmpty() ? nullptr : &WaveFormat;
}

TMpegVersion TMMMpeg::GetVersion() {
    // A nonzero Version byte reads as v1, zero as v2LSF; without a file, v1.
    return GetEmpty() ? TMpegVersion::v1 : (GetInfo().Version ? TMpegVersion::v1 : TMpegVersion::v2LSF);
}
int32_t TMMMpeg::GetLayer() {
    return GetEmpty() ? 0 : GetInfo().Layer;
}
TSampleMode TMMMpeg::GetMode() {
    return GetEmpty() ? TSampleMode::smStereo
                      : static_cast<TSampleMode>(std::min<uint8_t>(GetInfo().Mode, 3));
}
int32_t TMMMpeg::GetBitRate() {
    return GetEmpty() ? 0 : GetInfo().BitRate;
}
int32_t TMMMpeg::GetSampleRate() {
    return GetEmpty() ? 0 : GetInfo().SampleRate;
}
int32_t TMMMpeg::GetFrames() {
    return GetEmpty() ? 0 : GetInfo().Frames;
}
int32_t TMMMpeg::GetTime() {
    return GetEmpty() ? 0 : GetInfo().Time;
}

int32_t TMMMpeg::GetTimePerFrame() {
    return GetEmpty() ? 0 : static_cast<int32_t>(std::lround(GetInfo().TimePerFrame));
}

int32_t TMMMpeg::GetBytesPerFrame() {
    if (GetEmpty()) return 0;
    // Example: 44100 Hz stereo 16-bit is 176400 bytes/s; at 26.122 ms per frame that is 4607.9,
    // rounded to 4608, then clamped to [0, INT32_MAX] and cut down to a multiple of 4, one 16-bit
    // stereo sample frame.
    const auto bytes =
        std::llround(static_cast<double>(WaveFormat.nAvgBytesPerSec) * GetInfo().TimePerFrame / 1000.0);
    return static_cast<int32_t>(std::clamp<long long>(bytes, 0, INT32_MAX) / 4 * 4);
}

void TMMMpeg::SetChannelMode(TChannelMode Mode) {
    // The channel mode may change only while the stream is closed.
    if (StreamOpen) throw EMMMpegError(LoadResStr(60));
    Check(dll().mpeg_SetChannelMode(Handle, static_cast<int32_t>(Mode)));
    SetWaveParams();
}

TChannelMode TMMMpeg::GetChannelMode() {
    // If the library leaves v untouched the answer is cmBoth; the low byte is clamped to 3 before
    // the cast.
    int32_t v = static_cast<int32_t>(TChannelMode::cmBoth);
    dll().mpeg_GetChannelMode(Handle, &v);
    return static_cast<TChannelMode>(std::min<uint8_t>(static_cast<uint8_t>(v & 0xFF), 3));
}

bool TMMMpeg::GetEmpty() {
    // Reads only the cached flag, never the library.
    return !Selected.load();
}
bool TMMMpeg::GetDone() {
    return (dll().mpeg_GetDone(Handle) & 0xFF) != 0;
}
int32_t TMMMpeg::GetPosition() {
    return dll().mpeg_GetPosition(Handle);
}

void TMMMpeg::SetPosition(int32_t Frame) {
    const bool open = StreamOpen;
    // With the stream open the seek lands two frames early and decoding goes forward: Frame 100
    // seeks to 98 and reads one frame length at a time until the position reaches 100; targets
    // below 0 clamp to 0, and an error text ends with ": " and the asked frame.
    const int32_t back = open ? 2 : 0;
    const int64_t target = std::max<int64_t>(static_cast<int64_t>(Frame) - back, 0);
    Check(dll().mpeg_SetPosition(Handle, static_cast<int32_t>(target)), ": " + std::to_string(Frame));
    if (!open) return;
    // Decode forward to the asked frame, never more than the scratch holds.
    char scratch[MpegScratchBytes];
    const int32_t bytes = std::min(GetBytesPerFrame(), MpegScratchBytes);
    // At most ten reads, and none when no frame length is known, so a position that never arrives
    // cannot hold the caller.
    for (int i = 0; i < 10 && bytes > 0; ++i) {
        if (GetPosition() >= Frame || GetDone()) break;
        ReadDataBytes(scratch, bytes);
    }
}

void TMMMpeg::SetPositionMs(int32_t Ms) {
    // Without a file there is no frame length to divide by.
    const double per_frame = GetInfo().TimePerFrame;
    if (GetEmpty() || !(per_frame > 0)) return;
    // Example: 1000 ms at 26.122 ms per frame is 38.28, rounded to frame 38; the double is clamped
    // to the int32 range before the cast.
    const double frame = std::round(static_cast<double>(Ms) / per_frame);
    SetPosition(static_cast<int32_t>(
        std::clamp(frame, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX))));
}

int32_t TMMMpeg::GetPositionMs() {
    // Example: frame 38 at 26.122 ms is 992.6, rounded to 993.
    const double ms = std::round(static_cast<double>(GetPosition()) * GetInfo().TimePerFrame);
    return static_cast<int32_t>(
        std::clamp(ms, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

void TMMMpeg::OpenFile() {
    // Without a file, or when already open, nothing happens and no error is raised.
    if (GetEmpty() || StreamOpen) return;
    const int32_t code = dll().mpeg_OpenFile(Handle);
    // An open that found the file changed for the worse clears the selection.
    RefreshSelected();
    // StreamOpen is set only when the open succeeded.
    Check(code);
    StreamOpen = true;
}

void TMMMpeg::CloseFile() {
    if (!StreamOpen) return;
    // Cleared before the library closes, so a failing close still leaves the instance closed.
    StreamOpen = false;
    Check(dll().mpeg_CloseFile(Handle));
}

void TMMMpeg::ResetFile() {
    if (StreamOpen) Check(dll().mpeg_ResetFile(Handle));
}

int32_t TMMMpeg::ReadDataBytes(void* Buffer, int32_t Length) {
    if (!StreamOpen) return 0;
    const int32_t n = dll().mpeg_ReadDataBytes(Handle, Buffer, Length);
    // A negative count is the library's error code, turned into its text.
    if (n < 0) throw EMMMpegError(GetErrorText(n));
    return n;
}

void TMMMpeg::AbortReading() {
    if (StreamOpen) dll().mpeg_AbortReadData(Handle);
}

void TMMMpeg::ScanFile(bool Flag, uint32_t User, MpegProgressProc Progress) {
    if (GetEmpty()) return;
    Check(dll().mpeg_ScanFile(Handle, Flag ? 1 : 0, User, Progress));
    // Refetched so the cached Info reflects what the scan found.
    FetchInfo();
}

void TMMMpeg::ScanFileEx(uint32_t User, MpegProgressExProc Progress) {
    if (GetEmpty()) return;
    Check(dll().mpeg_ScanFileEx(Handle, User, Progress));
    FetchInfo();
}

void TMMMpeg::EncryptFile(const std::string& Dest, uint32_t Value, MpegDecryptProc Callback,
                          MpegProgressProc Progress) {
    if (GetEmpty()) return;
    Check(dll().mpeg_EncryptFile(Handle, Dest.c_str(), Value, Callback, Progress));
}

bool TMMMpeg::ReadID3Block(uint8_t* Block) {
    if (GetEmpty()) return false;
    // A nonzero low byte means a tag was read into Block, which must hold 128 bytes as
    // ReadID3Tag's does.
    return (dll().mpeg_ReadID3Tag(Handle, Block) & 0xFF) != 0;
}

bool TMMMpeg::ReadID3Tag(TTAGInfo& Tag) {
    uint8_t block[128] = {};
    if (!ReadID3Block(block)) return false;
    MpegTagFromBlock(block, Tag);
    return true;
}

void TMMMpeg::Assign(const TObject* Source) {
    const auto* other = dynamic_cast<const TMMMpeg*>(Source);
    if (Source && !other) throw EInvalidCast();
    FreeMpeg();
    if (!other) {
        // A null source announces the emptied instance.
        Changed();
        return;
    }
    // The getters are not const, hence the cast.
    auto* from = const_cast<TMMMpeg*>(other);
    // The name comes before the channel mode, which then meets a closed stream as SetChannelMode
    // requires (FreeMpeg and SetFileName leave it closed); the position comes last and, with no
    // stream open, seeks straight to the frame without decoding forward.
    SetTrailingHeader(from->GetTrailingHeader());
    SetFileName(from->GetFileName());
    SetChannelMode(from->GetChannelMode());
    SetPosition(from->GetPosition());
}

}  // namespace mm
