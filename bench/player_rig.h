// Pieces the player benchmarks share: a display that shows nothing, a wave
// output backend that notes when the first buffer reaches its device, and an
// event pump with a deadline.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/display.h"
#include "platform/waveout.h"

namespace bench_rig {

struct NullDisplay : quelmo::PlaybackDisplay {
    void setCart(const QString&) override {}
    void setDescription(const QString&) override {}
    void setDescriptionAutoScroll(bool) override {}
    void setAgency(const QString&) override {}
    void setBeginDate(const QString&) override {}
    void setEndDate(const QString&) override {}
    void setOwner(const QString&) override {}
    void setLength(const QString&) override {}
    void setAux(const QString&) override {}
    void setAudioType(const QString&) override {}
    void setStereo(bool) override {}
    void setSampleRate(int) override {}
    void setRunningTime(const QString&) override {}
};

// Passes everything to another backend; notes the time of the first write
// to a device opened after arm() (the old cart's device may still take a
// buffer while it stops).
class FirstWriteBackend : public quelmo::platform::WaveOutBackend {
  public:
    using Clock = std::chrono::steady_clock;
    explicit FirstWriteBackend(std::shared_ptr<quelmo::platform::WaveOutBackend> inner)
        : inner_(std::move(inner)) {}

    // Devices opened after this call get a higher number than the count stored here, so only their
    // writes are timed. For example, after two opens arm() stores 2: the device from the third
    // open has number 3 and is timed, while devices 1 and 2 pass writes straight through. The time
    // is reset to -1 so the next such write is recorded.
    void arm() {
        armed_at_.store(opens_.load());
        first_ns_.store(-1);
    }
    // Nanoseconds on the steady clock of the first write since arm(), or -1.
    int64_t first_write_ns() const { return first_ns_.load(); }

    uint32_t device_count() override { return inner_->device_count(); }
    mm::MMRESULT get_caps(int32_t id, quelmo::platform::WaveOutCaps* caps) override {
        return inner_->get_caps(id, caps);
    }
    // The wrapped device takes the next open number, counting from 1. A null out-pointer is passed
    // on as null, and a failed inner open leaves *device untouched.
    mm::MMRESULT open(int32_t id, const mm::WAVEFORMATEX* format, uint32_t flags,
                      quelmo::platform::WaveOutCallback callback, void* instance,
                      std::unique_ptr<quelmo::platform::WaveOutDevice>* device) override {
        std::unique_ptr<quelmo::platform::WaveOutDevice> inner;
        const mm::MMRESULT r = inner_->open(id, format, flags, callback, instance, device ? &inner : nullptr);
        if (device && inner) *device = std::make_unique<Device>(std::move(inner), *this, ++opens_);
        return r;
    }

  private:
    class Device : public quelmo::platform::WaveOutDevice {
      public:
        Device(std::unique_ptr<quelmo::platform::WaveOutDevice> d, FirstWriteBackend& owner, int64_t opened)
            : d_(std::move(d)), owner_(owner), opened_(opened) {}
        uint32_t handle() const override { return d_->handle(); }
        mm::MMRESULT prepare(mm::WAVEHDR* h) override { return d_->prepare(h); }
        mm::MMRESULT unprepare(mm::WAVEHDR* h) override { return d_->unprepare(h); }
        // The time is taken before the inner write, so it marks when the buffer is handed to the
        // device, not when it completes.
        mm::MMRESULT write(mm::WAVEHDR* h) override {
            if (opened_ <= owner_.armed_at_.load()) return d_->write(h);
            int64_t none = -1;
            const int64_t now =
                std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            // Storing only over -1 keeps the first write since arm(). Later writes, or a write
            // racing on another thread, leave it unchanged.
            owner_.first_ns_.compare_exchange_strong(none, now);
            return d_->write(h);
        }
        mm::MMRESULT pause() override { return d_->pause(); }
        mm::MMRESULT restart() override { return d_->restart(); }
        mm::MMRESULT drain() override { return d_->drain(); }
        mm::MMRESULT reset() override { return d_->reset(); }
        mm::MMRESULT get_position(uint32_t* frames) override { return d_->get_position(frames); }
        mm::MMRESULT close() override { return d_->close(); }

      private:
        std::unique_ptr<quelmo::platform::WaveOutDevice> d_;
        // A reference, so a device must not outlive the backend that made it.
        FirstWriteBackend& owner_;
        int64_t opened_;
    };

    std::shared_ptr<quelmo::platform::WaveOutBackend> inner_;
    std::atomic<int64_t> first_ns_{-1};
    std::atomic<int64_t> opens_{0};
    // At 0, before any arm(), every device counts, since open numbers start at 1.
    std::atomic<int64_t> armed_at_{0};
};

// Uses the same steady clock as first_write_ns(), so the two can be subtracted.
inline int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Processes events until done() or the deadline; false on the deadline.
inline bool pump_until(const std::function<bool()>& done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // done() is checked before the deadline, so a condition that already holds returns true
    // without processing any events.
    while (!done()) {
        // The deadline is seen only between rounds, so a slow done() or event handler can run past
        // it.
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        // The short sleep keeps the loop from spinning a core between rounds.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

}  // namespace bench_rig
