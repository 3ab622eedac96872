// A table that hands out 32-bit handles for objects of the codec libraries.
// Their callers keep handles in 32-bit integers, so a pointer never leaves the
// library. A handle carries a slot number and a generation, so a handle that
// was freed (or never given) is refused instead of reaching another object.
//
// Thread contract: every member may be called from any thread; one mutex
// guards the slots. get() returns a shared reference, so an object stays alive
// for a call in progress even when another thread removes its handle meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace codecs {

template <class T, int Slots>
class HandleTable {
    static_assert(Slots > 0 && Slots < (1 << 12), "slot number must fit its bit field");
    static constexpr int kSlotBits = 12;
    static constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
    static constexpr uint32_t kMaxGeneration = (1u << (31 - kSlotBits)) - 1;

  public:
    // Returns a positive handle, or 0 when every slot is taken.
    int32_t add(std::shared_ptr<T> object) {
        std::lock_guard<std::mutex> guard(lock_);
        for (int i = 0; i < Slots; ++i) {
            Slot& slot = slots_[static_cast<size_t>(i)];
            if (slot.object) continue;
            slot.object = std::move(object);
            return static_cast<int32_t>((slot.generation << kSlotBits) | static_cast<uint32_t>(i + 1));
        }
        return 0;
    }

    std::shared_ptr<T> get(int32_t handle) {
        std::lock_guard<std::mutex> guard(lock_);
        Slot* slot = find(handle);
        return slot ? slot->object : nullptr;
    }

    // Frees the handle; returns the object (null for a bad handle), which the
    // caller may drop outside the table's lock.
    std::shared_ptr<T> remove(int32_t handle) {
        std::lock_guard<std::mutex> guard(lock_);
        Slot* slot = find(handle);
        if (!slot) return nullptr;
        std::shared_ptr<T> object = std::move(slot->object);
        slot->object.reset();
        slot->generation = slot->generation >= kMaxGeneration ? 1 : slot->generation + 1;
        return object;
    }

  private:
    struct Slot {
        std::shared_ptr<T> object;
        uint32_t generation = 1;
    };

    Slot* find(int32_t handle) {
        if (handle <= 0) return nullptr;
        const uint32_t value = static_cast<uint32_t>(handle);
        const uint32_t index = value & kSlotMask;
        if (index == 0 || index > static_cast<uint32_t>(Slots)) return nullptr;
        Slot& slot = slots_[index - 1];
        if (!slot.object || slot.generation != (value >> kSlotBits)) return nullptr;
        return &slot;
    }

    std::mutex lock_;
    std::array<Slot, Slots> slots_{};
};

}  // namespace codecs
