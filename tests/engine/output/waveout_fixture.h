// Shared pieces of the wave output tests: a numbered source that can block,
// run dry or misbehave on cue, an event recorder, and a fixture that installs
// the capture sink before the wave output is made.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/chain/mmdsp.h"
#include "engine/chain/mmrefill.h"
#include "engine/output/mmwaveout.h"
#include "engine/pcm/mmpcmsup.h"
#include "platform/waveout_capture.h"

namespace wotest {

using namespace mm;
using quelmo::platform::CaptureCompletion;
using quelmo::platform::CaptureSink;

// Serves the owner thread's events until pred holds or the time is up.
inline bool pump_until(const std::function<bool()>& pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A reader at the head of a chain: buffers of 16-bit samples numbered 0, 1,
// 2 ... (wrapping), `total` of them (-1: without end).
class NumberedSource : public TMMDSPComponent {
public:
    bool ExposesOutput() const override { return true; }

    void BufferLoad(TMMWaveHdr* h, bool& more) override {
        if (on_load) on_load();
        std::unique_lock lock(mutex);
        ++loads;
        load_threads.push_back(std::this_thread::get_id());
        if (block_at > 0 && loads == block_at) {
            blocked = true;
            cv.notify_all();
            if (give_up_on_cancel) {
                // A load that looks at its refill's mark while it waits.
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (!released && std::chrono::steady_clock::now() < end) {
                    if (RefillCancelled()) {
                        gave_up = true;
                        break;
                    }
                    cv.wait_for(lock, std::chrono::milliseconds(1));
                }
            } else {
                cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
            }
            blocked = false;
            if (gave_up) {
                h->WaveHdr.dwBytesRecorded = 0;
                more = false;
                return;
            }
        }
        if (total >= 0 && served >= total) {
            h->WaveHdr.dwBytesRecorded = 0;
            more = zero_keeps_more;
            return;
        }
        const uint32_t bytes = fill_bytes ? std::min(fill_bytes, h->WaveHdr.dwBufferLength)
                                          : h->WaveHdr.dwBufferLength;
        auto* s = reinterpret_cast<uint16_t*>(h->WaveHdr.lpData);
        for (uint32_t i = 0; i < bytes / 2; ++i) s[i] = counter++;
        h->WaveHdr.dwBytesRecorded = over_report ? h->WaveHdr.dwBufferLength * 2 + 7 : bytes;
        ++served;
        more = zero_keeps_more || total < 0 || served < total;
        if (loop_every > 0 && served % loop_every == 0) h->LoopRec.LoopedMark = -1;
    }

    // The samples the source handed out, in order.
    std::vector<uint8_t> expected(size_t samples) const {
        std::vector<uint8_t> out(samples * 2);
        for (size_t i = 0; i < samples; ++i) {
            const auto v = static_cast<uint16_t>(i);
            out[2 * i] = static_cast<uint8_t>(v & 0xFF);
            out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        return out;
    }

    bool wait_blocked(int ms = 5000) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return blocked; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    int load_count() {
        std::lock_guard lock(mutex);
        return loads;
    }

    std::mutex mutex;
    std::condition_variable cv;
    int total = -1;
    int served = 0;
    int loads = 0;
    int block_at = 0;  // the load number that waits for release()
    bool blocked = false;
    bool released = false;
    bool zero_keeps_more = false;  // claim more buffers even at the end
    bool over_report = false;
    uint32_t fill_bytes = 0;  // 0: the whole buffer
    int loop_every = 0;       // mark every n-th buffer as looped
    bool give_up_on_cancel = false;  // the blocked load ends when its refill is no longer wanted
    bool gave_up = false;
    std::function<void()> on_load;  // runs at the start of every load, without the lock
    uint16_t counter = 0;
    std::vector<std::thread::id> load_threads;
};

// Records the wave output's events with the thread each ran on.
struct Recorder {
    struct Entry {
        std::string name;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Entry> entries;

    void add(const std::string& name) {
        std::lock_guard lock(mutex);
        entries.push_back({name, std::this_thread::get_id()});
    }
    int count(const std::string& name) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto& e : entries) n += e.name == name;
        return n;
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& e : entries) out.push_back(e.name);
        return out;
    }
    bool all_on(std::thread::id t, const std::string& name) {
        std::lock_guard lock(mutex);
        for (auto& e : entries)
            if (e.name == name && e.thread != t) return false;
        return true;
    }
    void attach(TMMWaveOut& w) {
        w.OnError = [this](TObject*) { add("error"); };
        w.OnOpen = [this](TObject*) { add("open"); };
        w.OnStart = [this](TObject*) { add("start"); };
        w.OnPause = [this](TObject*) { add("pause"); };
        w.OnRestart = [this](TObject*) { add("restart"); };
        w.OnStop = [this](TObject*) { add("stop"); };
        w.OnClose = [this](TObject*) { add("close"); };
        w.OnLooping = [this](TObject*) { add("looping"); };
    }
};

// The samples of a run of buffers, read back as 16-bit values.
inline std::vector<uint16_t> samples_of(const std::vector<uint8_t>& bytes) {
    std::vector<uint16_t> out(bytes.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
}

// True when the values count up by one from 0 (wrapping) without a gap or a repeat.
inline bool in_order(const std::vector<uint16_t>& s) {
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] != uint16_t(i)) return false;
    return true;
}

inline WAVEFORMATEX stereo16(int32_t rate = 44100) {
    WAVEFORMATEX f{};
    pcmBuildWaveHeader(&f, 16, 2, rate);
    return f;
}

inline TMMWaveOutWaits short_waits() {
    TMMWaveOutWaits w;
    w.OpenSteps = 5;
    w.CloseSteps = 5;
    w.DrainSteps = 100;
    w.ResetSteps = 20;
    w.ThreadMs = 3000;
    w.BusyMs = 3000;
    return w;
}

// Installs a capture sink, then makes source -> wave output with a format.
class WaveOutFixture : public ::testing::Test {
protected:
    void SetUp() override { make(CaptureCompletion::Instant); }
    void TearDown() override {
        wave.reset();
        source.reset();
        SetWaveOutHooks({});
    }

    void make(CaptureCompletion mode, uint32_t devices = 1) {
        wave.reset();
        source.reset();
        sink = std::make_shared<CaptureSink>(mode, devices);
        scope = std::make_unique<quelmo::platform::ScopedWaveOutBackend>(sink);
        wave = MakeComponent<TMMWaveOut>();
        source = MakeComponent<NumberedSource>();
        wave->SetWaits(short_waits());
        wave->SetCallBackMode(TMMCBMode::cmThread);
        wave->SetNumBuffers(30);
        wave->SetBufferSize(1024);
        wave->SetInput(source.get());
        const auto f = stereo16();
        source->SetPWaveFormat(&f);
        {
            std::lock_guard lock(events.mutex);
            events.entries.clear();
        }
        events.attach(*wave);
        scope.reset();  // the wave output keeps the backend it was made with
    }

    // Start, expecting an exception with the text; "" when none is expected.
    std::string start_error() {
        try {
            wave->Start();
        } catch (const EMMWaveOutError& e) {
            return e.what();
        }
        return {};
    }

    std::shared_ptr<CaptureSink> sink;
    std::unique_ptr<quelmo::platform::ScopedWaveOutBackend> scope;
    ComponentPtr<TMMWaveOut> wave;
    ComponentPtr<NumberedSource> source;
    Recorder events;
};

}  // namespace wotest
