/*
 * Keeps cut regions in a growable array ordered by start sample, wrapping each edit in Changing
 * and Changed calls. LocateRegion's binary search gives the insertion point for a sample.
 * FindRegion uses that search to name the region covering a sample, and AddRegion uses both to
 * insert in order. A bad index raises EListError through the virtual Error. Assign rebuilds the
 * list from another inside BeginUpdate and EndUpdate.
 */
#include "engine/pcm/mmcutlist.h"

namespace mm {

TMMCutList::~TMMCutList() {
    // Emptying the list on the way out is not a change anyone should hear of.
    OnChanging = nullptr;
    OnChange = nullptr;
    FItems.SetCount(0);
    FItems.SetCapacity(0);
}

void TMMCutList::Error() const { throw EListError(); }

void TMMCutList::CheckIndex(int32_t Index) const {
    if (Index < 0 || Index >= FItems.Count()) Error();
}

int32_t TMMCutList::Add(const TMMCutRegion& Region) {
    const TMMCutRegion copy = Region;  // the region may live in this list
    Changing();
    if (FItems.Count() == FItems.Capacity()) Grow();
    const int32_t index = FItems.Count();
    FItems.InsertAt(index, copy);
    Changed();
    return index;
}

void TMMCutList::Insert(int32_t Index, const TMMCutRegion& Region) {
    // Index may equal the count, which appends.
    if (Index < 0 || Index > FItems.Count()) Error();
    const TMMCutRegion copy = Region;
    Changing();
    if (FItems.Count() == FItems.Capacity()) Grow();
    FItems.InsertAt(Index, copy);
    Changed();
}

bool TMMCutList::AddRegion(const TMMCutRegion& Region) {
    // The only test is that the start sample lies in no existing region.
    if (!QueryRegion(Region.StartSample)) return false;
    // -1 means an empty list and the count means every region starts at or before the new one;
    // both append, and anything else inserts before the first region starting later.
    const int32_t i = LocateRegion(Region.StartSample);
    if (i < 0 || i >= FItems.Count())
        Add(Region);
    else
        Insert(i, Region);
    return true;
}

void TMMCutList::Delete(int32_t Index) {
    CheckIndex(Index);
    Changing();
    FItems.DeleteAt(Index);
    Changed();
}

// Matches by value on StartSample and SampleCount only, so any region with the same range is
// found, not just the one pointed at; the first match wins.
int32_t TMMCutList::IndexOf(const TMMCutRegion* Region) const {
    if (!Region) return -1;
    for (int32_t i = 0; i < FItems.Count(); ++i) {
        const TMMCutRegion& r = FItems.At(i);
        if (r.StartSample == Region->StartSample && r.SampleCount == Region->SampleCount) return i;
    }
    return -1;
}

int32_t TMMCutList::Remove(const TMMCutRegion* Region) {
    const int32_t i = IndexOf(Region);
    if (i >= 0) Delete(i);
    return i;
}

// The pointer is into the list's storage, so writes through it make no Changing or Changed call.
PMMCutRegion TMMCutList::Get(int32_t Index) {
    CheckIndex(Index);
    return &FItems.At(Index);
}

void TMMCutList::Put(int32_t Index, const TMMCutRegion* Region) {
    CheckIndex(Index);
    if (!Region) return;
    const TMMCutRegion copy = *Region;
    Changing();
    FItems.At(Index) = copy;
    Changed();
}

void TMMCutList::SetParams(int32_t Index, int32_t StartSample, int32_t SampleCount) {
    CheckIndex(Index);
    // Only the sample fields change, so StartByte and ByteCount keep their old values.
    BeginUpdate();
    TMMCutRegion& r = FItems.At(Index);
    r.StartSample = StartSample;
    r.SampleCount = SampleCount;
    EndUpdate();
}

void TMMCutList::Clear() {
    // One Changing and Changed pair covers both steps.
    Changing();
    SetCount(0);
    SetCapacity(0);
    Changed();
}

void TMMCutList::SetCount(int32_t NewCount) {
    if (!FItems.ValidCount(NewCount)) Error();
    FItems.SetCount(NewCount);
}

void TMMCutList::SetCapacity(int32_t NewCapacity) {
    if (!FItems.ValidCapacity(NewCapacity)) Error();
    FItems.SetCapacity(NewCapacity);
}

// Capacity grows by the array's GrowDelta, not by one.
void TMMCutList::Grow() { SetCapacity(FItems.Capacity() + FItems.GrowDelta()); }

TMMCutList* TMMCutList::Expand() {
    if (FItems.Count() == FItems.Capacity()) Grow();
    return this;
}

// Upper-bound search that assumes ascending starts: it returns the first region starting past
// SamplePos. For starts 0, 100, 200 and SamplePos 150, mid 1 holds 100, so lo becomes 2 and 2 is
// returned.
int32_t TMMCutList::LocateRegion(int32_t SamplePos) const {
    const int32_t n = FItems.Count();
    if (n == 0) return -1;
    if (FItems.At(n - 1).StartSample <= SamplePos) return n;
    int32_t lo = 0, hi = n - 1, mid = hi / 2;
    while (hi > lo) {
        if (FItems.At(mid).StartSample > SamplePos)
            hi = mid;
        else
            lo = mid + 1;
        mid = (lo + hi) / 2;
    }
    return mid;
}

int32_t TMMCutList::FindRegion(int32_t SamplePos) const {
    const int32_t i = LocateRegion(SamplePos);
    // i - 1 is the last region starting at or before SamplePos; an i of 0 or -1 means no region
    // does.
    if (i <= 0 || i > FItems.Count()) return -1;
    const TMMCutRegion& r = FItems.At(i - 1);
    // Inclusive test of the region's last sample, in 64 bits so a region
    // reaching the top of the sample range does not wrap.
    const int64_t last = int64_t{r.StartSample} + r.SampleCount - 1;
    return (r.StartSample <= SamplePos && SamplePos <= last) ? i - 1 : -1;
}

void TMMCutList::Assign(TObject* Source) {
    // A null Source passes this test and leaves the list empty.
    if (Source == nullptr || dynamic_cast<TMMCutList*>(Source)) {
        auto* src = static_cast<TMMCutList*>(Source);
        // Clear would empty the source before the copy, so assigning to itself returns at once.
        if (src == this) return;
        BeginUpdate();
        // The catch pairs EndUpdate with BeginUpdate when Clear or Add throws, then rethrows.
        try {
            Clear();
            if (src)
                for (int32_t i = 0; i < src->Count(); ++i) Add(src->FItems.At(i));
        } catch (...) {
            EndUpdate();
            throw;
        }
        EndUpdate();
        return;
    }
    throw EConvertError("object", "TMMCutList");
}

}  // namespace mm
