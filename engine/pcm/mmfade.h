// TMMFadeList: a volume envelope over a PCM stream (fade points at byte
// positions, kept in position order) with a cursor that pcmVolumeFade
// advances while buffers are read; pcmVolumeFade multiplies every sample by a
// gain that moves in a straight line from point to point (16384 is unity).
//
// Thread contract: the list takes no lock; its owner guards it (the
// audio-file component with its own critical section). The fade routines
// report clipping by their result; Overflow mirrors the last result on the
// calling thread only, so two threads fading at once never see each other's.
#pragma once

#include <cstdint>

#include "engine/pcm/mmlisterror.h"
#include "engine/pcm/mmrecordarray.h"
#include "platform/mmsystem.h"

namespace mm {

struct TMMFadePoint {
    int64_t Position;  // bytes: hours of stream pass 2^31
    int32_t Volume;
    int32_t LeftGain;
    int32_t RightGain;
    int32_t SelectFlag;
};
using PMMFadePoint = TMMFadePoint*;

class TMMFadeList : public TMMObject {
public:
    TMMFadeList() = default;
    TMMFadeList(const TMMFadeList&) = delete;
    TMMFadeList& operator=(const TMMFadeList&) = delete;
    ~TMMFadeList() override;

    int32_t Add(const TMMFadePoint& Point);
    void Insert(int32_t Index, const TMMFadePoint& Point);
    bool AddFadePoint(const TMMFadePoint& Point, bool TakeVolume);
    bool QueryFadePoint(const TMMFadePoint& Point) const;
    void Delete(int32_t Index);
    PMMFadePoint Get(int32_t Index);
    void Put(int32_t Index, const TMMFadePoint& Point);
    PMMFadePoint First() { return Get(0); }
    PMMFadePoint Last() { return Get(Count() - 1); }
    bool Selected(int32_t Index) { return Get(Index)->SelectFlag != 0; }
    void Clear();
    void SetCount(int32_t NewCount);
    void SetCapacity(int32_t NewCapacity);
    virtual void Grow();
    TMMFadeList* Expand();

    int32_t LocateFadePoint(int64_t Position) const;
    int32_t FindFadePoint(int64_t Position) const;
    int32_t CalcFadeVolume(int64_t Position) const;
    void Sort();

    // A list of this class (or nil) is copied; anything else raises EConvertError.
    virtual void Assign(TObject* Source);

    int32_t Count() const { return FItems.Count(); }
    int32_t Capacity() const { return FItems.Capacity(); }

    // The fading cursor: set by the list's user, advanced by pcmVolumeFade.
    int32_t CurrentIndex = 0;
    int64_t CurrentPosition = 0;
    int32_t CurrentLeft = 0;
    int32_t CurrentRight = 0;

protected:
    [[noreturn]] virtual void Error() const;

private:
    void CheckIndex(int32_t Index) const;
    TMMRecordArray<TMMFadePoint> FItems;
};

// Clip flag of the fade routines: the last result on this thread.
bool FadeOverflow();

// False for a null or non-PCM format; else the 8- or 16-bit routine's result.
bool pcmVolumeFade(const WAVEFORMATEX* pwfx, void* Buffer, int32_t Bytes, TMMFadeList* List);
// True when at least one sample was clipped. The buffer is changed in place
// and the list's cursor advanced over the bytes processed.
bool pcmVolumeFade8(const WAVEFORMATEX* pwfx, void* Buffer, int32_t Bytes, TMMFadeList* List);
bool pcmVolumeFade16(const WAVEFORMATEX* pwfx, void* Buffer, int32_t Bytes, TMMFadeList* List);

}  // namespace mm
