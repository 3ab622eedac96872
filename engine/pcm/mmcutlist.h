// TMMCutList: an ordered, growable list of cut regions (sample ranges of a
// wave). The wave data object keeps two: the regions its user wants left out
// and the play regions it builds from its play range less those cuts. The
// list knows nothing of wave formats; its user fills the byte fields.
//
// Thread contract: no lock; the owner serialises access.
#pragma once

#include <cstdint>

#include "engine/pcm/mmlisterror.h"
#include "engine/pcm/mmrecordarray.h"

namespace mm {

struct TMMCutRegion {
    int32_t StartSample;
    uint64_t StartByte;
    int32_t SampleCount;
    uint64_t ByteCount;
};
using PMMCutRegion = TMMCutRegion*;

class TMMCutList : public TMMObject {
public:
    TMMCutList() = default;
    TMMCutList(const TMMCutList&) = delete;
    TMMCutList& operator=(const TMMCutList&) = delete;
    ~TMMCutList() override;

    int32_t Add(const TMMCutRegion& Region);
    void Insert(int32_t Index, const TMMCutRegion& Region);
    bool AddRegion(const TMMCutRegion& Region);
    void Delete(int32_t Index);
    int32_t Remove(const TMMCutRegion* Region);
    int32_t IndexOf(const TMMCutRegion* Region) const;
    PMMCutRegion Get(int32_t Index);
    void Put(int32_t Index, const TMMCutRegion* Region);
    PMMCutRegion First() { return Get(0); }
    PMMCutRegion Last() { return Get(Count() - 1); }
    void SetParams(int32_t Index, int32_t StartSample, int32_t SampleCount);
    virtual void Clear();
    void SetCount(int32_t NewCount);
    void SetCapacity(int32_t NewCapacity);
    virtual void Grow();
    TMMCutList* Expand();

    int32_t LocateRegion(int32_t SamplePos) const;
    int32_t FindRegion(int32_t SamplePos) const;
    bool QueryRegion(int32_t SamplePos) const { return FindRegion(SamplePos) == -1; }

    // A list of this class (or nil) is copied; anything else raises EConvertError.
    virtual void Assign(TObject* Source);

    int32_t Count() const { return FItems.Count(); }
    int32_t Capacity() const { return FItems.Capacity(); }

protected:
    [[noreturn]] virtual void Error() const;

private:
    void CheckIndex(int32_t Index) const;
    TMMRecordArray<TMMCutRegion> FItems;
};

}  // namespace mm
