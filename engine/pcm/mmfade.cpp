/*
 * Holds a volume envelope of fade points and applies it to 8- or 16-bit PCM buffers.
 * LocateFadePoint's binary search assumes positions ascend. It drives ordered insertion, volume
 * interpolation and the fade cursor. volume_fade starts at the list's CurrentPosition and, for
 * each point ahead, ramps the left and right gains from the cursor's gains to that point's gains
 * across the bytes up to it, writing the reached gains and position back to the cursor. Clipping
 * is both returned and kept in a per-thread flag that FadeOverflow reads.
 */
#include "engine/pcm/mmfade.h"

#include <algorithm>

#include "engine/chain/mmmath.h"

namespace mm {

namespace {
thread_local bool tlsOverflow = false;
}

bool FadeOverflow() { return tlsOverflow; }

TMMFadeList::~TMMFadeList() {
    FItems.SetCount(0);
    FItems.SetCapacity(0);
}

void TMMFadeList::Error() const { throw EListError(); }

void TMMFadeList::CheckIndex(int32_t Index) const {
    if (Index < 0 || Index >= FItems.Count()) Error();
}

int32_t TMMFadeList::Add(const TMMFadePoint& Point) {
    const TMMFadePoint copy = Point;  // the point may live in this list
    if (FItems.Count() == FItems.Capacity()) Grow();
    const int32_t index = FItems.Count();
    FItems.InsertAt(index, copy);
    return index;
}

void TMMFadeList::Insert(int32_t Index, const TMMFadePoint& Point) {
    if (Index < 0 || Index > FItems.Count()) Error();
    const TMMFadePoint copy = Point;
    if (FItems.Count() == FItems.Capacity()) Grow();
    FItems.InsertAt(Index, copy);
}

bool TMMFadeList::QueryFadePoint(const TMMFadePoint& Point) const {
    const int32_t n = FItems.Count();
    if (n == 0) return true;
    // A new point must lie strictly between the first and last points and not on an existing one.
    // With points at 0 and 1000, 500 passes while 1000 and 1500 fail. With a single point nothing
    // passes, since first and last are the same point.
    if (!(FItems.At(0).Position < Point.Position && FItems.At(n - 1).Position > Point.Position)) return false;
    return FindFadePoint(Point.Position) < 0;
}

bool TMMFadeList::AddFadePoint(const TMMFadePoint& Point, bool TakeVolume) {
    if (!QueryFadePoint(Point)) return false;
    TMMFadePoint copy = Point;
    const int32_t i = LocateFadePoint(copy.Position);
    // A non-empty list that passed QueryFadePoint gives an index from 1 to count-1, so this branch
    // inserts between neighbours. The else branch is the empty list, where TakeVolume has nothing
    // to interpolate from.
    if (i > 0 && i < FItems.Count()) {
        if (TakeVolume) copy.Volume = CalcFadeVolume(copy.Position);
        Insert(i, copy);
    } else {
        Add(copy);
    }
    return true;
}

void TMMFadeList::Delete(int32_t Index) {
    CheckIndex(Index);
    FItems.DeleteAt(Index);
}

PMMFadePoint TMMFadeList::Get(int32_t Index) {
    CheckIndex(Index);
    return &FItems.At(Index);
}

void TMMFadeList::Put(int32_t Index, const TMMFadePoint& Point) {
    CheckIndex(Index);
    FItems.At(Index) = Point;
}

void TMMFadeList::Clear() {
    SetCount(0);
    SetCapacity(0);
}

void TMMFadeList::SetCount(int32_t NewCount) {
    if (!FItems.ValidCount(NewCount)) Error();
    FItems.SetCount(NewCount);
}

void TMMFadeList::SetCapacity(int32_t NewCapacity) {
    if (!FItems.ValidCapacity(NewCapacity)) Error();
    FItems.SetCapacity(NewCapacity);
}

void TMMFadeList::Grow() { SetCapacity(FItems.Capacity() + FItems.GrowDelta()); }

TMMFadeList* TMMFadeList::Expand() {
    if (FItems.Count() == FItems.Capacity()) Grow();
    return this;
}

int32_t TMMFadeList::LocateFadePoint(int64_t Position) const {
    const int32_t n = FItems.Count();
    if (n == 0) return -1;
    if (FItems.At(n - 1).Position <= Position) return n;
    int32_t lo = 0, hi = n - 1, mid = hi / 2;
    while (hi > lo) {
        if (FItems.At(mid).Position > Position)
            hi = mid;
        else
            lo = mid + 1;
        mid = (lo + hi) / 2;
    }
    return mid;
}

int32_t TMMFadeList::FindFadePoint(int64_t Position) const {
    // Linear scan for an exact position, so it does not depend on order.
    for (int32_t i = 0; i < FItems.Count(); ++i)
        if (FItems.At(i).Position == Position) return i;
    return -1;
}

// Interpolates between the points around Position. With points (100, volume 10) and (300, volume
// 50), Position 200 gives 10 + 40 * 100 / 200 = 30. Before the first point, or with fewer than two
// points, the result is 0.
int32_t TMMFadeList::CalcFadeVolume(int64_t Position) const {
    int32_t i = LocateFadePoint(Position);
    if (i <= 0) return 0;
    // A position at or past the last point uses the last segment, whose line is carried on beyond
    // it.
    i = std::min(i, FItems.Count() - 1);
    if (i <= 0) return 0;
    const TMMFadePoint& a = FItems.At(i - 1);
    const TMMFadePoint& b = FItems.At(i);
    // Two points at one position would give a zero divisor, so that case yields 0.
    if (a.Position >= b.Position) return 0;
    return a.Volume + static_cast<int32_t>(MulDiv64(int64_t{b.Volume} - a.Volume, Position - a.Position,
                                                    b.Position - a.Position));
}

// Shell sort by Position with gaps 1, 4, 13, 40 and so on. It is not stable, so two points at one
// position may swap, changing which gain a step ends on.
void TMMFadeList::Sort() {
    const int32_t n = FItems.Count();
    int32_t gap = 1;
    while (gap <= n / 9) gap = 3 * gap + 1;
    for (; gap > 0; gap /= 3) {
        for (int32_t i = gap; i < n; ++i) {
            const TMMFadePoint item = FItems.At(i);
            int32_t j = i;
            while (j >= gap && item.Position < FItems.At(j - gap).Position) {
                FItems.At(j) = FItems.At(j - gap);
                j -= gap;
            }
            FItems.At(j) = item;
        }
    }
}

void TMMFadeList::Assign(TObject* Source) {
    if (Source == nullptr || dynamic_cast<TMMFadeList*>(Source)) {
        auto* src = static_cast<TMMFadeList*>(Source);
        if (src == this) return;
        Clear();
        if (src) {
            // Sizing to the source's count up front means the Adds that follow never grow. The
            // cursor fields are not copied.
            SetCapacity(src->Count());
            for (int32_t i = 0; i < src->Count(); ++i) {
                TMMFadePoint p = src->FItems.At(i);
                // Copies start unselected.
                p.SelectFlag = 0;
                Add(p);
            }
        }
        return;
    }
    throw EConvertError("object", "TMMFadeList");
}

namespace {

// 8-bit PCM is unsigned with silence at 128, and 16-bit is signed little-endian; both load as
// signed ints for scaling.
template <int Bits>
struct SampleTraits;
template <>
struct SampleTraits<8> {
    static constexpr int32_t Lo = -128, Hi = 127, Bytes = 1;
    static int32_t load(const uint8_t* p) { return int32_t{*p} - 128; }
    static void store(uint8_t* p, int32_t v) { *p = static_cast<uint8_t>(v + 128); }
    static void silence(uint8_t* p) { *p = 128; }
};
template <>
struct SampleTraits<16> {
    static constexpr int32_t Lo = -32768, Hi = 32767, Bytes = 2;
    static int32_t load(const uint8_t* p) { return static_cast<int16_t>(uint16_t(p[0] | (p[1] << 8))); }
    static void store(uint8_t* p, int32_t v) {
        const auto u = static_cast<uint16_t>(static_cast<int16_t>(v));
        p[0] = static_cast<uint8_t>(u & 0xFF);
        p[1] = static_cast<uint8_t>(u >> 8);
    }
    static void silence(uint8_t* p) { p[0] = p[1] = 0; }
};

template <int Bits>
void apply_gain(uint8_t* p, int32_t g, bool& clipped) {
    using S = SampleTraits<Bits>;
    // Gain is fixed point with 16384 as unity, so sample 1000 at gain 8192 becomes 500. Results
    // outside the sample range are clamped and flagged.
    int64_t v = (int64_t{S::load(p)} * g) >> 14;
    if (v > S::Hi) {
        v = S::Hi;
        clipped = true;
    } else if (v < S::Lo) {
        v = S::Lo;
        clipped = true;
    }
    S::store(p, static_cast<int32_t>(v));
}

// One channel of one chunk: n bytes from the chunk start, samples at
// 'offset' + k * frame. 'framesLeft' are the frames from the cursor to the
// target. Returns the gain reached after the chunk.
template <int Bits>
int32_t ramp_channel(uint8_t* buf, int32_t n, int32_t offset, int32_t frame, int64_t framesLeft, int32_t g0,
                     int32_t g1, bool& clipped) {
    using S = SampleTraits<Bits>;
    // Unity throughout leaves the samples untouched, and zero throughout writes silence.
    if (g0 == 16384 && g1 == 16384) return 16384;
    if (g0 == 0 && g1 == 0) {
        // The at + Bytes <= n test leaves a sample cut off at the chunk end untouched.
        for (int32_t at = offset; at + S::Bytes <= n; at += frame) S::silence(buf + at);
        return 0;
    }
    if (framesLeft <= 0) {
        // Less than one frame to the target (an unaligned position): there is
        // no ramp to spread, so these samples take the target's gain.
        for (int32_t at = offset; at + S::Bytes <= n; at += frame) apply_gain<Bits>(buf + at, g1, clipped);
        return g1;
    }
    // Spreads the gain change evenly over framesLeft frames: q is added each frame and the
    // remainder r is paid out through err. From 0 to 10 over 4 frames the applied gains are 0, 2,
    // 5 and 7, and 10 is returned. A chunk ending before the target returns a gain partway along,
    // which the next call starts from.
    const int64_t steps = framesLeft;
    const int64_t dg = g1 >= g0 ? int64_t{g1} - g0 : int64_t{g0} - g1;
    const int64_t q = dg / steps;
    const int64_t r = dg % steps;
    const int64_t dir = g1 >= g0 ? 1 : -1;
    int64_t err = steps / 2;
    int64_t g = g0;
    for (int32_t at = offset; at + S::Bytes <= n; at += frame) {
        apply_gain<Bits>(buf + at, static_cast<int32_t>(g), clipped);
        g += dir * q;
        err -= r;
        if (err < 0) {
            err += steps;
            g += dir;
        }
    }
    return static_cast<int32_t>(g);
}

template <int Bits>
bool volume_fade(const WAVEFORMATEX* pwfx, void* Buffer, int32_t Bytes, TMMFadeList* List) {
    // Cleared first so the early returns leave the flag false.
    tlsOverflow = false;
    if (!pwfx || pwfx->wFormatTag != WAVE_FORMAT_PCM) return false;
    if (!Buffer || !List || Bytes <= 0) return false;
    // A channel count of 0 is taken as one channel, and only the first two channels are scaled.
    const int32_t channels = pwfx->nChannels == 0 ? 1 : pwfx->nChannels;
    const int32_t bps = SampleTraits<Bits>::Bytes;
    const int32_t frame = channels * bps;
    bool clipped = false;

    auto* buf = static_cast<uint8_t*>(Buffer);
    int32_t remaining = Bytes;
    // Recomputed from CurrentPosition on each call as the last point at or before the cursor, or
    // 0. With points at 0, 1000 and 2000 and the cursor at 500 it is 0. That point lies behind, so
    // the loop passes it and ramps toward 1000. An empty list skips the loop.
    List->CurrentIndex = std::max(List->LocateFadePoint(List->CurrentPosition) - 1, 0);
    while (remaining > 0 && List->CurrentIndex < List->Count()) {
        const TMMFadePoint target = *List->Get(List->CurrentIndex);
        const int64_t toTarget = int64_t{target.Position} - List->CurrentPosition;
        // n stops at the buffer end, and a point behind the cursor gives a negative n, so nothing
        // is scaled.
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(remaining, toTarget));
        if (n > 0) {
            // Integer division, so bytes short of a whole frame do not count as a step.
            const int64_t framesLeft = toTarget / frame;
            List->CurrentLeft =
                ramp_channel<Bits>(buf, n, 0, frame, framesLeft, List->CurrentLeft, target.LeftGain, clipped);
            if (channels >= 2)
                List->CurrentRight = ramp_channel<Bits>(buf, n, bps, frame, framesLeft, List->CurrentRight,
                                                        target.RightGain, clipped);
            buf += n;
            remaining -= n;
            List->CurrentPosition += n;
        } else if (toTarget == 0) {
            // A point right at the cursor, as the second of two points at one
            // position (a step): its gains hold from here on, or the step
            // would be lost and the next segment start from the old gains.
            List->CurrentLeft = target.LeftGain;
            List->CurrentRight = target.RightGain;
        }
        // A point is passed only once the cursor reaches it. Past the last point the loop ends and
        // the rest of the buffer is left unchanged.
        if (List->CurrentPosition >= target.Position) ++List->CurrentIndex;
    }
    tlsOverflow = clipped;
    return clipped;
}

}  // namespace

bool pcmVolumeFade8(const WAVEFORMATEX* pwfx, void* Buffer, int32_t Bytes, TMMFadeList* List) {
    return volume_fade<8>(pwfx, Buffer, Bytes, List);
}

bool pcmVolumeFade16(const WAVEFORMATEX* pwfx, void* Buffer, int32_t Bytes, TMMFadeList* List) {
    return volume_fade<16>(pwfx, Buffer, Bytes, List);
}

bool pcmVolumeFade(const WAVEFORMATEX* pwfx, void* Buffer, int32_t Bytes, TMMFadeList* List) {
    if (!pwfx || pwfx->wFormatTag != WAVE_FORMAT_PCM) return false;
    // Any width other than 8 bits takes the 16-bit routine.
    if (pwfx->wBitsPerSample == 8) return pcmVolumeFade8(pwfx, Buffer, Bytes, List);
    return pcmVolumeFade16(pwfx, Buffer, Bytes, List);
}

}  // namespace mm
