/*
 * Plays and reads a wave held either as a file on disk or as a memory image of a file's bytes,
 * through one wave I/O control block (FIOCB) that the object takes over and later frees. Setting a
 * file name, resource name, format or stream clears the current wave under FLock, takes the new
 * block's sample range, rebuilds the play regions (the start-to-end range minus the cut list), and
 * notifies observers once the lock is released. Reading needs OpenFile first: SetPosition maps a
 * play position onto a region and seeks the block, and ReadDataBytes then walks the regions in
 * order until the bytes to play run out. Positions and lengths are given in the chosen time format
 * and converted to samples through the block's format.
 */
#include "engine/files/mmwave.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "engine/chain/mmdisk.h"
#include "engine/chain/mmmessages.h"
#include "engine/chain/mmroutines.h"
#include "platform/resources.h"
#include "platform/simple_sound.h"

namespace mm {

// Called with true at the start and false at the end of a long copy, through BusyCursor; when the
// hook is empty, nothing is called.
std::function<void(bool Busy)> WaveBusyCursorHook;
std::function<void()> WaveProcessMessagesHook;

namespace {

// The block's fields the wave reads, in one place.
bool block_is_open(PWAVEIOCB cb) { return cb && cb->Handle != nullptr; }
// Empty when there is no block or the block carries no name.
std::string block_file_name(PWAVEIOCB cb) { return cb && cb->FileName ? std::string(cb->FileName) : std::string(); }

// Throws with the resource string numbered n as its message; never returns.
[[noreturn]] void raise(uint16_t n) { throw EMMWaveError(LoadResStr(n)); }

// The absolute form of a name, as the wave keeps its FileName.
std::string full_name(const std::string& name) {
    // An empty name stays empty, and SetFileName treats that as clearing the wave.
    if (name.empty()) return name;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(name, ec);
    // A name that cannot be made absolute is kept as given instead of failing.
    if (ec) return name;
    // Removes "." and ".." parts, so two spellings of one path compare equal to FFileName.
    return p.lexically_normal().string();
}

bool is_pointer_name(const std::string& name) {
    constexpr std::string_view prefix = "POINTER://";
    if (name.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        const char c = name[i];
        if ((c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c) != prefix[i]) return false;
    }
    return true;
}

// False for an empty name, for a folder and for any filesystem error; the error-code overload does
// not throw.
bool file_exists(const std::string& name) {
    std::error_code ec;
    return !name.empty() && std::filesystem::is_regular_file(name, ec);
}

// Turns the busy hook on for the life of a scope and off when the scope ends, even when an
// exception leaves it; on_ is fixed at construction, so every off call pairs with an earlier on
// call.
class BusyCursor {
public:
    explicit BusyCursor(bool on) : on_(on && WaveBusyCursorHook) {
        if (on_) WaveBusyCursorHook(true);
    }
    ~BusyCursor() {
        if (on_) WaveBusyCursorHook(false);
    }

private:
    bool on_;
};

}  // namespace

TMMWave::TMMWave() = default;

// ClearWave takes the lock, stops sound, and closes and frees the block before the fade list goes.
TMMWave::~TMMWave() {
    ClearWave();
    FPlayFadeList.reset();
}

// ---------------------------------------------------------------- observers

void TMMWave::AddObserver(TMMObserver* Observer) { FObservable.AddObserver(Observer); }
void TMMWave::RemoveObserver(TMMObserver* Observer) { FObservable.RemoveObserver(Observer); }

// While FUpdating is set (inside Assign), the notice is only marked pending; Assign sends it once
// at the end, so observers see one change instead of one per setter.
void TMMWave::Changed() {
    if (FUpdating) {
        FChangePending = true;
        return;
    }
    FChangePending = false;
    TMMObject::Changed();
    FObservable.NotifyObservers(this);
}

// ---------------------------------------------------------------- source

void TMMWave::TakeBlock(PWAVEIOCB cb) {
    // Copies the block's first and last sample, bytes left and position into the wave's fields;
    // the block is from now on freed by ClearWaveLocked. Callers hold FLock and have already
    // cleared the old block.
    FIOCB = cb;
    FStartSample = static_cast<int32_t>(cb->FirstSample);
    FEndSample = static_cast<int32_t>(cb->LastSample);
    FBytesLeft = cb->BytesLeft;
    FPosition = static_cast<int32_t>(cb->Position);
}

void TMMWave::SetPWaveIOCB(PWAVEIOCB cb) {
    // A memory wave gets its block only from its own image.
    if (IsMemWave()) raise(131);
    {
        std::lock_guard lock(FLock);
        // Setting the same block again does nothing, so the block that is already held is not
        // cleared and freed.
        if (cb == FIOCB) return;
        ClearWaveLocked();
        if (cb) {
            TakeBlock(cb);
            // Only a raw block gives its file name to the wave; any other kind leaves FFileName as
            // ClearWaveLocked left it, which is empty.
            if (cb->Flags == WIO_RAW) FFileName = block_file_name(cb);
        }
        BuildRegions();
    }
    Changed();
}

void TMMWave::SetPWaveFormat(const WAVEFORMATEX* pwfx) {
    if (!pwfx) return;
    PWAVEIOCB cb = nullptr;
    // When no block can be made, the wave stays as it was.
    if (wioCreateFileInfo(cb, pwfx) != 0 || !cb) return;
    try {
        SetPWaveIOCB(cb);
    } catch (...) {
        // SetPWaveIOCB threw before taking the block (for example on a memory wave), so the block
        // is still ours and is freed here.
        wioFreeFileInfo(cb);
        throw;
    }
}

void TMMWave::SetFileName(const std::string& Name) {
    if (is_pointer_name(Name)) raise(130);
    if (const auto resource = quelmo::resource_name_from_path(Name)) {
        SetResourceName(Name, *resource);
        return;
    }
    // A memory wave reads the whole file into bytes and builds its image from them; an empty name
    // is ignored here instead of clearing the wave.
    if (IsMemWave()) {
        if (Name.empty()) return;
        std::ifstream in(Name, std::ios::binary);
        if (!in || !file_exists(Name)) throw Exception("Cannot open file \"" + Name + "\"");
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        try {
            LoadFromStream(data);
        } catch (const EMMWaveError&) {
            // A load failure gives 133 when the file exists but is not a wave file, and 130
            // otherwise.
            raise(file_exists(Name) && !wioIsWaveFile(Name.c_str(), WIO_FILE) ? 133 : 130);
        }
        return;
    }
    const std::string name = full_name(Name);
    // When the name and size match the block already held, the file is taken as unchanged and is
    // not read again; a size of -1 (unknown) forces a new read.
    if (!name.empty() && FIOCB && name == FFileName) {
        const int64_t size = mm::GetFileSize64(name);
        if (size >= 0 && static_cast<uint64_t>(size) == FIOCB->FileSize) return;
    }
    if (name.empty()) {
        FreeWave();
        return;
    }
    const bool exists = file_exists(name);
    // A wave file that exists is read for its header, and its block replaces the current one.
    if (exists) {
        PWAVEIOCB cb = nullptr;
        if (wioReadFileInfo(cb, name.c_str(), mmioFOURCC('W', 'A', 'V', 'E'), WIO_FILE) == 0 && cb) {
            {
                std::lock_guard lock(FLock);
                ClearWaveLocked();
                TakeBlock(cb);
                FFileName = name;
                BuildRegions();
            }
            Changed();
            return;
        }
    } else if (!FFileMustExist) {
        {
            // A missing file is allowed when FFileMustExist is off: the wave is emptied and keeps
            // only the name.
            std::lock_guard lock(FLock);
            ClearWaveLocked();
            FFileName = name;
        }
        Changed();
        return;
    }
    // Reached when the file exists but its header cannot be read, or when a required file is
    // missing.
    raise(exists && !wioIsWaveFile(name.c_str(), WIO_FILE) ? 133 : 130);
}

// "RESOURCE://N": the program's WAVE resource N, read in place by a file
// wave, copied into the image of a memory wave.
void TMMWave::SetResourceName(const std::string& Name, const std::string& Resource) {
    // Fails with 130 when the program has no WAVE resource of that name.
    const auto bytes = quelmo::lock_program_resource("WAVE", Resource);
    if (!bytes) raise(130);
    if (IsMemWave()) {
        try {
            LoadFromStream(std::vector<uint8_t>(bytes->begin(), bytes->end()));
        } catch (const EMMWaveError&) {
            raise(133);
        }
        return;
    }
    if (FIOCB && Name == FFileName) return;  // a resource never changes
    PWAVEIOCB cb = nullptr;
    if (wioReadFileInfo(cb, Name.c_str(), mmioFOURCC('W', 'A', 'V', 'E'), WIO_FILE) != 0 || !cb) raise(133);
    {
        std::lock_guard lock(FLock);
        ClearWaveLocked();
        TakeBlock(cb);
        FFileName = Name;
        BuildRegions();
    }
    Changed();
}

void TMMWave::CreateFile(const std::string& Name, const WAVEFORMATEX* pwfx) {
    if (IsMemWave()) raise(131);
    // With no format or no name, nothing happens and nothing is raised.
    if (!pwfx || Name.empty()) return;
    const std::string name = full_name(Name);
    PWAVEIOCB cb = nullptr;
    if (name.empty()) raise(139);
    // A file that cannot be replaced (one in a folder without write access)
    // means no wave file can be made there.
    std::error_code ec;
    if (file_exists(name) && !std::filesystem::remove(name, ec)) raise(139);
    if (wioCreateFileInfo(cb, pwfx) != 0 || !cb) raise(139);
    // If the header cannot be written, the new block is closed and freed before raising, so the
    // wave keeps nothing of it.
    if (wioWriteFileInfo(cb, name.c_str()) != 0) {
        wioWaveClose(cb);
        wioFreeFileInfo(cb);
        raise(139);
    }
    // FFileName is set after SetPWaveIOCB because its clear empties the name, and a block that is
    // not raw gives no name back.
    SetPWaveIOCB(cb);
    FFileName = name;
    // A refused buffer size raises 137 after the wave has already taken the new block.
    if (wioSetIOBufferSize(cb, FIOBufferSize) != 0) raise(137);
}

uint32_t TMMWave::GetStreamWaveIOCB(const std::vector<uint8_t>& Memory, PWAVEIOCB& cb) {
    try {
        // The block is built over Memory's own bytes (LoadFromStream explains why they must stay
        // in place). Any exception becomes error 130; otherwise the builder's code is returned.
        return wioBuildFileInfoFromMem(cb, const_cast<uint8_t*>(Memory.data()),
                                       static_cast<uint32_t>(Memory.size()));
    } catch (...) {
        raise(130);
    }
}

void TMMWave::FreeWaveIOCB(PWAVEIOCB& cb) {
    if (cb) wioFreeFileInfo(cb);
}

void TMMWave::SetMemoryImage(bool Present) {
    // Switching kind drops the current wave without notifying; a memory wave starts with an empty
    // image.
    if (Present == IsMemWave()) return;
    ClearWave();
    if (Present)
        FMemory = std::make_unique<std::vector<uint8_t>>();
    else
        FMemory.reset();
}

void TMMWave::LoadFromStream(const std::vector<uint8_t>& Stream) {
    if (!IsMemWave()) return;
    // The busy cursor is shown only for streams over 500000 bytes.
    BusyCursor busy(Stream.size() > 500000);
    // The block points into the image, so the image is built first and kept
    // by pointer: moving it into place does not move its bytes.
    auto image = std::make_unique<std::vector<uint8_t>>(Stream);
    PWAVEIOCB cb = nullptr;
    uint32_t rc = 0;
    try {
        // An empty stream is given code 106 without calling the builder, and it ends in error 130
        // like any other failed build.
        rc = image->empty() ? 106u : wioBuildFileInfoFromMem(cb, image->data(), static_cast<uint32_t>(image->size()));
    } catch (...) {
        rc = 106;
    }
    if (rc != 0 || !cb) {
        if (cb) wioFreeFileInfo(cb);
        raise(130);
    }
    {
        std::lock_guard lock(FLock);
        ClearWaveLocked();
        // The old wave is cleared only after the new block is built, so a failed load leaves the
        // previous wave in place.
        FMemory = std::move(image);
        FIOCB = cb;
        FStartSample = static_cast<int32_t>(cb->FirstSample);
        FEndSample = static_cast<int32_t>(cb->LastSample);
        FBytesLeft = cb->BytesLeft;
        // Reading starts at sample zero, not at the block's position.
        FPosition = 0;
        BuildRegions();
    }
    Changed();
}

void TMMWave::SaveToStream(std::vector<uint8_t>& Stream) const {
    // Appends the image after whatever Stream already holds; a file wave or an empty image adds
    // nothing.
    if (!IsMemWave() || FMemory->empty()) return;
    BusyCursor busy(true);
    Stream.insert(Stream.end(), FMemory->begin(), FMemory->end());
}

void TMMWave::Assign(TObject* Source) {
    if (Source && !dynamic_cast<TMMWave*>(Source)) throw EConvertError("object", "TMMWave");
    // A null source empties the wave and drops the cut list.
    if (!Source) {
        FreeWave();
        SetCutList(nullptr);
        return;
    }
    auto* src = static_cast<TMMWave*>(Source);
    if (src == this) return;
    ClearWave();
    SetFileMustExist(src->FFileMustExist);
    // The setters below only mark a notice as pending; one notice is sent at the end.
    FUpdating = true;
    try {
        if (IsMemWave()) {
            // A file source given to a memory wave is loaded by name, which reads the file into
            // the image.
            if (!src->IsMemWave()) {
                if (!src->FFileName.empty())
                    SetFileName(src->FFileName);
                else
                    Changed();
            } else if (!src->FMemory->empty()) {
                LoadFromStream(*src->FMemory);
            }
        } else {
            if (src->IsMemWave()) throw EConvertError("memory wave", "file wave");
            if (!src->FFileName.empty())
                SetFileName(src->FFileName);
            else if (src->GetPWaveFormat())
                SetPWaveFormat(src->GetPWaveFormat());
            else
                Changed();
        }
        // Range and position are copied after the load, which had set them from the new block;
        // SetCutList comes last and rebuilds the regions with the copied range.
        SetTimeFormat(src->FTimeFormat);
        FStartSample = src->FStartSample;
        FEndSample = src->FEndSample;
        FPosition = src->FPosition.load();
        SetIOBufSize(src->FIOBufferSize);
        SetCutList(src->FCutList);
    } catch (...) {
        // On failure the pending notice is still sent before the exception is rethrown.
        FUpdating = false;
        if (FChangePending) Changed();
        throw;
    }
    FUpdating = false;
    if (FChangePending) Changed();
}

// Stops sound, closes and then frees the block, and resets every range and read field; the memory
// image is emptied but kept, so a memory wave stays one. Sends no notice.
void TMMWave::ClearWaveLocked() {
    StopSound();
    if (FIOCB) wioWaveClose(FIOCB);
    FOpen = false;
    FFileName.clear();
    if (FIOCB) wioFreeFileInfo(FIOCB);
    FIOCB = nullptr;
    FRegions.Clear();
    FStartSample = FEndSample = 0;
    FPosition = 0;
    FBytesLeft = 0;
    FPlayLenBytes = 0;
    FRegionIndex = FRegionBytesLeft = 0;
    if (FMemory) FMemory->clear();
}

void TMMWave::ClearWave() {
    std::lock_guard lock(FLock);
    ClearWaveLocked();
}

void TMMWave::FreeWave() {
    // Notifies only when there was something to clear.
    if (FFileName.empty() && !FIOCB && !(FMemory && !FMemory->empty())) return;
    ClearWave();
    Changed();
}

// ---------------------------------------------------------------- range and cuts

void TMMWave::BuildRegions() {
    // Splits the samples from start to end into play regions that skip each cut, walking the cuts
    // in list order. Example: range 0 to 1000 with cuts at 100 (50 samples) and 400 (100 samples)
    // gives regions 0+100, 150+250 and 500+500.
    std::lock_guard lock(FLock);
    FRegions.Clear();
    if (!GetPWaveFormat()) return;
    int32_t a = RealSamplesToSamples(FStartSample);
    const int32_t b = RealSamplesToSamples(FEndSample);
    auto add = [&](int32_t start, int32_t count) {
        FRegions.AddRegion(TMMCutRegion{start, static_cast<uint64_t>(SamplesToBytes(start)), count,
                                        static_cast<uint64_t>(SamplesToBytes(count))});
    };
    const int32_t cuts = FCutList ? FCutList->Count() : 0;
    if (cuts == 0) {
        add(a, b - a);
        return;
    }
    auto cut_end = [&](int32_t i) {
        const TMMCutRegion* c = FCutList->Get(i);
        // The end of a cut is held at INT32_MAX, so start plus count cannot overflow.
        return static_cast<int32_t>(std::min<int64_t>(int64_t{c->StartSample} + c->SampleCount, INT32_MAX));
    };
    int32_t i = 0;
    while (i < cuts && cut_end(i) < a) ++i;
    // A cut that covers the start moves the start to that cut's end.
    if (i < cuts && FCutList->Get(i)->StartSample <= a) a = std::max(a, cut_end(i));
    bool added = false;
    for (; i <= cuts; ++i) {
        int32_t length;
        bool last = false;
        // A cut starting at or past the end stops the walk, and what remains up to the end is the
        // last region.
        if (i < cuts && FCutList->Get(i)->StartSample < b) {
            length = FCutList->Get(i)->StartSample - a;
        } else {
            length = b - a;
            last = true;
        }
        // Adjacent cuts give a length of zero or less and add no region.
        if (length > 0) {
            add(a, length);
            added = true;
        }
        if (last) break;
        if (i < cuts) a = std::max(a, cut_end(i));
    }
    // When cuts cover the whole range, one empty region is still added, so a wave with a format
    // always has at least one region for SetPosition to find.
    if (!added) add(a, 0);
}

void TMMWave::SetCutList(TMMCutList* List) {
    // Only the pointer is kept: the list must outlive its use by this wave, and it is read again
    // on each rebuild.
    FCutList = List;
    BuildRegions();
}

void TMMWave::SetStartPos(int32_t Value) {
    if (!FIOCB) return;
    std::lock_guard lock(FLock);
    // The start is kept between 0 and the current end sample.
    FStartSample = MinMax(TimeFormatToSamples(Value), 0, FEndSample);
    BuildRegions();
}

void TMMWave::SetEndPos(int32_t Value) {
    if (!FIOCB) return;
    std::lock_guard lock(FLock);
    // The end is kept between the start and the block's sample count.
    FEndSample = MinMax(TimeFormatToSamples(Value), FStartSample, static_cast<int32_t>(FIOCB->SampleCount));
    BuildRegions();
}

// -1 when there is no block.
int32_t TMMWave::GetStartPos() const { return FIOCB ? SamplesToTimeFormat(FStartSample) : -1; }
int32_t TMMWave::GetEndPos() const { return FIOCB ? SamplesToTimeFormat(FEndSample) : -1; }

void TMMWave::SetTimeFormat(TMMTimeFormats Value) {
    if (Value == FTimeFormat) return;
    FTimeFormat = Value;
    // Regions are rebuilt when the time format changes.
    BuildRegions();
}

std::vector<TMMCutRegion> TMMWave::PlayRegions() const {
    std::lock_guard lock(FLock);
    std::vector<TMMCutRegion> v;
    auto& regions = const_cast<TMMCutList&>(FRegions);
    // Copies the regions under the lock, so the caller can walk them while reads go on.
    for (int32_t i = 0; i < regions.Count(); ++i) v.push_back(*regions.Get(i));
    return v;
}

// ---------------------------------------------------------------- open, position, read

void TMMWave::OpenFile() {
    if (!FIOCB) return;
    {
        std::lock_guard lock(FLock);
        // An open failure raises 138 and leaves FOpen false.
        if (wioWaveOpen(FIOCB) != 0) raise(138);
        if (wioSetIOBufferSize(FIOCB, FIOBufferSize) != 0) {
            // A refused buffer size closes the block again before raising 137, so the file is not
            // left open.
            wioWaveClose(FIOCB);
            raise(137);
        }
        BuildRegions();
        InitPlayFadeList(false);
        FReadFault = 0;
        // Only now do reads see the file as open.
        FOpen = true;
    }
    // Applies the kept position now that FOpen is set; this fills FBytesLeft and the region
    // cursor, which ReadDataBytes needs.
    SetPosition(GetPosition());
}

void TMMWave::CloseFile() {
    std::lock_guard lock(FLock);
    if (FIOCB) wioWaveClose(FIOCB);
    FOpen = false;
    // The position goes back to 0, so a reopen starts from the beginning.
    FPosition = 0;
    FBytesLeft = 0;
}

void TMMWave::ResetFile() {}

void TMMWave::InitPlayFadeList(bool) {}

void TMMWave::ClearPlayFadeList() {
    std::lock_guard lock(FLock);
    if (FPlayFadeList) FPlayFadeList->Clear();
}

void TMMWave::SetIgnoreFades(bool Value) {
    if (Value == FIgnoreFades) return;
    // Fades cannot be switched while the file is open.
    if (FOpen) throw EMMWaveError("Change to property while file was open");
    FIgnoreFades = Value;
}

void TMMWave::SetPosition(int32_t Value) {
    if (!FIOCB) return;
    std::lock_guard lock(FLock);
    // The position is stored even while closed, and OpenFile applies it later.
    FPosition = TimeFormatToSamples(Value);
    if (!FOpen) return;
    // The play position is held within the play length, counted across regions.
    const int32_t p = MinMax(RealSamplesToSamples(FPosition), 0, GetLengthSamples());
    FPlayLenBytes = GetLengthBytes();
    // Bytes left are the play bytes minus the bytes before p.
    FBytesLeft = FPlayLenBytes - SamplesToBytes(p);
    FRegionIndex = -1;
    FRegionBytesLeft = -1;
    InitPlayFadeList(true);
    int64_t sum = 0;
    int32_t i = 0;
    // Finds the first region whose running total reaches p. Example with regions 150+100 and
    // 300+250 and p = 180: the sum is 100, then 350, so i = 1, back = 170, and the seek goes to
    // sample 300+250-170 = 380. When p falls exactly on a region's end, back is 0 and the next
    // read moves on to the next region.
    for (;; ++i) {
        // Running past the last region raises 147.
        if (i >= FRegions.Count()) raise(147);
        sum += FRegions.Get(i)->SampleCount;
        if (sum >= p) break;
    }
    const TMMCutRegion& r = *FRegions.Get(i);
    const int32_t back = static_cast<int32_t>(sum - p);
    const int32_t filePos = SamplesToRealSamples(r.StartSample + r.SampleCount - back);
    // Tried twice. With nothing left to read (an empty play range) there is
    // nothing to seek to, and a refused seek is no error.
    if (wioWaveSetPosition(FIOCB, filePos) != 0 && wioWaveSetPosition(FIOCB, filePos) != 0 && FBytesLeft > 0)
        raise(147);
    // What remains of this region is the budget for the next read.
    FRegionBytesLeft = SamplesToBytes(back);
    FRegionIndex = i;
}

int32_t TMMWave::GetPosition() const { return FIOCB ? SamplesToTimeFormat(FPosition.load()) : -1; }

int32_t TMMWave::ReadInternal(void* Buffer, int32_t Count) { return wioWaveReadData(FIOCB, Buffer, Count); }

int32_t TMMWave::ReadDataBytes(void* Buffer, int32_t Count) {
    std::lock_guard lock(FLock);
    // -1 marks the end of the stream: there is no block, nothing left, or no buffer.
    if (!FIOCB || FBytesLeft <= 0 || !Buffer) return -1;
    if (Count <= 0) return 0;  // asked for nothing: the stream goes on
    auto* out = static_cast<uint8_t*>(Buffer);
    // Never reads past the play bytes that are left.
    int32_t n = static_cast<int32_t>(std::min<int64_t>(Count, FBytesLeft.load()));
    int32_t done = 0;
    while (n > 0) {
        if (FRegionBytesLeft > 0) {
            const int32_t k = static_cast<int32_t>(std::min<int64_t>(n, FRegionBytesLeft));
            // Taken before the read, to tell a failure while the block still had data apart from a
            // file that ran out.
            const bool block_has_more = FIOCB->BytesLeft > 0;
            errno = 0;
            const int32_t got = ReadInternal(out + done, k);
            if (got <= 0) {
                // The play range is not over: the read failed, or the file
                // holds less than it did when it was opened.
                const int e = errno;
                // errno is used only for a negative return while data remained; any other empty
                // read is recorded as WaveFileEndedShort.
                const int32_t fault = got < 0 && block_has_more && e != 0 ? e : WaveFileEndedShort;
                int32_t none = 0;
                // Only the first fault is kept: the exchange succeeds only while FReadFault is
                // still 0.
                FReadFault.compare_exchange_strong(none, fault);
                break;
            }
            n -= got;
            done += got;
            FRegionBytesLeft -= got;
        } else if (FRegionIndex >= FRegions.Count() - 1) {
            FBytesLeft = 0;
            break;
        } else {
            // Next region: its byte count becomes the budget, and the block moves to its first
            // sample.
            ++FRegionIndex;
            const TMMCutRegion& r = *FRegions.Get(FRegionIndex);
            FRegionBytesLeft = static_cast<int64_t>(r.ByteCount);
            wioWaveSetPosition(FIOCB, SamplesToRealSamples(r.StartSample));
        }
    }
    if (done <= 0) {
        // Nothing came: the caller gets one last block of (at most) four zero
        // bytes, never more than it asked for.
        const int32_t z = std::min(Count, 4);
        std::fill(out, out + z, uint8_t{0});
        FBytesLeft = 0;
        FRegionBytesLeft = 0;
        // A file that failed stays where its audio stopped.
        if (FReadFault == 0) FPosition = GetLengthSamples();
        FLastReadWasEndBlock = true;
        return z;
    }
    const WAVEFORMATEX* f = GetPWaveFormat();
    // Fades apply only to PCM data, only when the fade list has more than one entry, and only to
    // the bytes just read.
    if (FPlayFadeList && FPlayFadeList->Count() > 1 && !FIgnoreFades && f && f->wFormatTag == WAVE_FORMAT_PCM)
        pcmVolumeFade(f, out, done, FPlayFadeList.get());
    FBytesLeft -= done;
    // The position comes from the bytes consumed, so it counts the samples played across cuts.
    FPosition = SamplesToRealSamples(ReadSamples());
    return done;
}

int32_t TMMWave::ReadSamples() const {
    // Block-coded data is read in whole blocks; where a fact count ends the
    // length inside the last one, its bytes hold more samples than the length.
    return std::min(BytesToSamples(FPlayLenBytes - FBytesLeft), GetLengthSamples());
}

int32_t TMMWave::GetSamplesLeft() const {
    std::lock_guard lock(FLock);
    // -1 when there is no block or the file is closed.
    if (!FIOCB || !FOpen) return -1;
    return std::max(0, GetLengthSamples() - ReadSamples());
}

int32_t TMMWave::ReadDataSamples(void* Buffer, int32_t Count) {
    if (!FIOCB) return -1;
    const int32_t r = ReadDataBytes(
        Buffer, static_cast<int32_t>(std::clamp<int64_t>(SamplesToBytes(Count), INT32_MIN, INT32_MAX)));
    return r > 0 ? BytesToSamples(r) : -1;
}

// ---------------------------------------------------------------- writing

int32_t TMMWave::WriteDataBytes(const void* Buffer, int32_t Count) {
    if (IsMemWave()) raise(131);
    std::lock_guard lock(FLock);
    if (!FIOCB) return -1;
    const int32_t r = wioWaveWriteData(FIOCB, const_cast<void*>(Buffer), Count);
    // The end sample follows the block after each write, so the play range grows with the file.
    FEndSample = static_cast<int32_t>(FIOCB->LastSample);
    BuildRegions();
    return r;
}

int32_t TMMWave::WriteDataSamples(const void* Buffer, int32_t Count) {
    if (IsMemWave()) raise(131);
    std::lock_guard lock(FLock);
    if (!FIOCB) return -1;
    const int32_t r = wioWaveWriteSamples(FIOCB, const_cast<void*>(Buffer), Count);
    FEndSample = static_cast<int32_t>(FIOCB->LastSample);
    BuildRegions();
    return r;
}

// ---------------------------------------------------------------- descriptions

const WAVEFORMATEX* TMMWave::GetPWaveFormat() const { return FIOCB ? &FIOCB->Format : nullptr; }

uint8_t* TMMWave::GetPWaveData() {
    // A file wave has no data in memory and raises 63.
    if (!IsMemWave()) raise(63);
    // Null when the data offset lies outside the image.
    if (!FIOCB || FMemory->empty() || FIOCB->DataOffset >= FMemory->size()) return nullptr;
    return FMemory->data() + FIOCB->DataOffset;
}

int32_t TMMWave::GetDataSize() const {
    // Covers the whole block, not only the play range, in the current time format.
    return FIOCB ? SamplesToTimeFormat(static_cast<int32_t>(FIOCB->SampleCount)) : 0;
}
int64_t TMMWave::GetFileSize() const { return FIOCB ? static_cast<int64_t>(FIOCB->FileSize) : 0; }
int32_t TMMWave::GetDataOffset() const { return FIOCB ? static_cast<int32_t>(FIOCB->DataOffset) : 0; }

int32_t TMMWave::GetSampleRate() const {
    const WAVEFORMATEX* f = GetPWaveFormat();
    // 11025 is returned when there is no format.
    return f ? static_cast<int32_t>(f->nSamplesPerSec) : 11025;
}

uint16_t TMMWave::GetBits() const {
    const WAVEFORMATEX* f = GetPWaveFormat();
    return f ? f->wBitsPerSample : 0;
}

TMMMode TMMWave::GetMode() const {
    const WAVEFORMATEX* f = GetPWaveFormat();
    // Two channels are stereo, more than two multichannel, and anything else (including no format)
    // mono.
    if (f && f->nChannels == 2) return TMMMode::mStereo;
    if (f && f->nChannels > 2) return TMMMode::mMultiChannel;
    return TMMMode::mMono;
}

uint16_t TMMWave::GetFormatTag() const {
    const WAVEFORMATEX* f = GetPWaveFormat();
    return f ? f->wFormatTag : 0;
}

std::string TMMWave::GetFormatString() const {
    const WAVEFORMATEX* f = GetPWaveFormat();
    // Resource string 6 is returned when there is no format.
    if (!f) return LoadResStr(6);
    std::string s;
    wioGetFormatName(f, s);
    return s;
}

int32_t TMMWave::GetLengthSamples() const {
    std::lock_guard lock(FLock);
    if (!FIOCB) return 0;
    auto& regions = const_cast<TMMCutList&>(FRegions);
    // With no regions (there is no format) the length falls back to the raw range; otherwise it is
    // the sum of the regions, held at INT32_MAX.
    if (regions.Count() == 0) return RealSamplesToSamples(FEndSample - FStartSample);
    int64_t sum = 0;
    for (int32_t i = 0; i < regions.Count(); ++i) sum += regions.Get(i)->SampleCount;
    return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

int64_t TMMWave::GetLengthBytes() const { return SamplesToBytes(GetLengthSamples()); }
int32_t TMMWave::GetLength() const { return SamplesToTimeFormat(GetLengthSamples()); }

// ---------------------------------------------------------------- conversions

int64_t TMMWave::SamplesToBytes(int32_t Samples) const {
    const WAVEFORMATEX* f = GetPWaveFormat();
    return f ? wioSamplesToBytes(f, Samples) : 0;
}

int32_t TMMWave::BytesToSamples(int64_t Bytes) const {
    const WAVEFORMATEX* f = GetPWaveFormat();
    return f ? wioBytesToSamples(f, Bytes) : 0;
}

int32_t TMMWave::SamplesToTimeFormat(int32_t Samples) const {
    const WAVEFORMATEX* f = GetPWaveFormat();
    if (!f) return 0;
    switch (FTimeFormat) {
        case TMMTimeFormats::tfMillisecond:
            return wioSamplesToTime(f, Samples);
        case TMMTimeFormats::tfByte:
            // Byte counts are clamped into int32, since a long wave can hold more bytes than
            // samples.
            return static_cast<int32_t>(
                std::clamp<int64_t>(wioSamplesToBytes(f, Samples), INT32_MIN, INT32_MAX));
        case TMMTimeFormats::tfSample:
            break;
    }
    return Samples;
}

int32_t TMMWave::TimeFormatToSamples(int32_t Value) const {
    const WAVEFORMATEX* f = GetPWaveFormat();
    if (!f) return 0;
    switch (FTimeFormat) {
        case TMMTimeFormats::tfMillisecond:
            return wioTimeToSamples(f, Value);
        case TMMTimeFormats::tfByte:
            return wioBytesToSamples(f, Value);
        case TMMTimeFormats::tfSample:
            break;
    }
    return Value;
}

// ---------------------------------------------------------------- other settings

void TMMWave::SetFileMustExist(bool Value) {
    // Only a file wave takes the setting; a memory wave keeps its value.
    if (Value != FFileMustExist && !IsMemWave()) FFileMustExist = Value;
}

void TMMWave::SetIOBufSize(int32_t Value) {
    if (Value == FIOBufferSize) return;
    // At least 8192 bytes. The value is stored even if applying it to an open block then fails.
    Value = Max(Value, 8192);
    FIOBufferSize = Value;
    std::lock_guard lock(FLock);
    // Applied at once only to an open block; otherwise OpenFile and CreateFile apply it.
    if (block_is_open(FIOCB) && wioSetIOBufferSize(FIOCB, Value) != 0) raise(137);
}

bool TMMWave::PlaySound(TMMPlayMode Mode) {
    // An empty wave plays nothing. Loop mode also sets async, and a memory wave plays its image
    // where a file wave plays its file.
    if (GetEmpty()) return false;
    namespace snd = quelmo::platform;
    uint32_t flags = snd::kSndNoDefault;
    if (Mode == TMMPlayMode::pmAsync) flags |= snd::kSndAsync;
    if (Mode == TMMPlayMode::pmLoop) flags |= snd::kSndAsync | snd::kSndLoop;
    if (IsMemWave()) return snd::play_sound_image(*FMemory, flags);
    return snd::play_sound_file(FFileName, flags);
}

// The service plays one sound for the whole program: this stops it, whoever
// started it.
void TMMWave::StopSound() {
    quelmo::platform::stop_sound();
}

void TMMWave::Progress(int32_t CurByte, int32_t NumBytes, bool& Cancel) {
    // Forwards to OnProgress when one is set; the handler may set Cancel.
    if (OnProgress) OnProgress(this, CurByte, NumBytes, Cancel);
}

}  // namespace mm
