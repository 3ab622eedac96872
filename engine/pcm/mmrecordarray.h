// The growable array of plain records shared by the cut list and the fade
// list: capacity grows by 4 while at most 4, by 8 while at most 8, then by
// 16; at most MaxItems records. Range checks are the owner's (it raises its
// own list error); this only stores. Not locked: the owner serialises access.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace mm {

template <class T>
class TMMRecordArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    static constexpr int32_t MaxItems = 134217727;

    int32_t Count() const { return FCount; }
    int32_t Capacity() const { return FCapacity; }
    T* Data() { return FItems.get(); }
    const T* Data() const { return FItems.get(); }
    T& At(int32_t i) { return FItems[static_cast<size_t>(i)]; }
    const T& At(int32_t i) const { return FItems[static_cast<size_t>(i)]; }

    static bool ValidCount(int32_t n) { return n >= 0 && n <= MaxItems; }
    bool ValidCapacity(int32_t n) const { return n >= FCount && n <= MaxItems; }

    int32_t GrowDelta() const { return FCapacity > 8 ? 16 : (FCapacity > 4 ? 8 : 4); }

    // Caller has checked ValidCapacity.
    void SetCapacity(int32_t n) {
        if (n == FCapacity) return;
        if (n == 0) {
            FItems.reset();
        } else {
            std::unique_ptr<T[]> items(new T[static_cast<size_t>(n)]());
            if (FCount > 0) std::memcpy(items.get(), FItems.get(), sizeof(T) * static_cast<size_t>(FCount));
            FItems = std::move(items);
        }
        FCapacity = n;
    }

    // Caller has checked ValidCount; new records are zero-filled.
    void SetCount(int32_t n) {
        if (n > FCapacity) SetCapacity(n);
        if (n > FCount) std::memset(static_cast<void*>(&FItems[static_cast<size_t>(FCount)]), 0,
                                    sizeof(T) * static_cast<size_t>(n - FCount));
        FCount = n;
    }

    // Caller has made room (Count < Capacity) and checked 0 <= i <= Count.
    void InsertAt(int32_t i, const T& item) {
        if (i < FCount)
            std::memmove(static_cast<void*>(&FItems[static_cast<size_t>(i) + 1]), &FItems[static_cast<size_t>(i)],
                         sizeof(T) * static_cast<size_t>(FCount - i));
        FItems[static_cast<size_t>(i)] = item;
        ++FCount;
    }

    // Caller has checked 0 <= i < Count.
    void DeleteAt(int32_t i) {
        --FCount;
        if (i < FCount)
            std::memmove(static_cast<void*>(&FItems[static_cast<size_t>(i)]), &FItems[static_cast<size_t>(i) + 1],
                         sizeof(T) * static_cast<size_t>(FCount - i));
    }

private:
    std::unique_ptr<T[]> FItems;
    int32_t FCount = 0;
    int32_t FCapacity = 0;
};

}  // namespace mm
