// Pieces of the playback tests: stand-in readers for the PCM and MPEG roads,
// a display that records what it is told, and a fixture with the capture
// sink installed before the player makes its wave output.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/aptx_codec.h"
#include "app/display.h"
#include "app/message_service.h"
#include "app/playback.h"
#include "app/player_state.h"
#include "platform/waveout.h"
#include "platform/waveout_capture.h"
#include "tests/support/cart_fixtures.h"

namespace quelmo::playtest {

using platform::CaptureCompletion;
using platform::CaptureSink;

// Checks the predicate before the deadline, so a predicate that turns true on the last pass still
// returns true. Between checks it delivers posted Qt events, processes pending events and sleeps
// 50 µs. With the default of 5000 ms it gives up and returns false about five seconds after the
// call.
inline bool pump_until(const std::function<bool()>& pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

// Reads the raw region of the control block it is handed, as the wave file
// reader does: bytes as they stand, positions in ms, an optional end.
class RawPcmRoad : public mm::TMMDSPComponent, public PcmRoad {
  public:
    // The road takes ownership of each control block handed to it, so the last one is freed here.
    ~RawPcmRoad() override {
        if (cb_) mm::wioFreeFileInfo(cb_);
    }
    bool ExposesOutput() const override { return true; }
    mm::TMMDSPComponent* component() override { return this; }

    // Frees any earlier control block, then reloads the data from the block's file. If the file
    // cannot be opened, the data stays empty. The position goes back to 0 and the end to the whole
    // data. The block's format is passed on to the component, which is the format the output opens
    // with.
    void SetPWaveIOCB(mm::PWAVEIOCB cb) override {
        std::lock_guard lock(mutex_);
        if (cb_) mm::wioFreeFileInfo(cb_);
        cb_ = cb;
        data_.clear();
        if (FILE* f = std::fopen(cb->FileName, "rb")) {
            std::fseek(f, static_cast<long>(cb->DataOffset), SEEK_SET);
            data_.resize(cb->DataBytes);
            // Shrinks the buffer to the bytes actually read, so a file shorter than DataBytes
            // gives a shorter region, not zero padding.
            data_.resize(std::fread(data_.data(), 1, data_.size(), f));
            std::fclose(f);
        }
        pos_ = 0;
        end_ = data_.size();
        ++iocbs;
        mm::TMMDSPComponent::SetPWaveFormat(&cb->Format);
    }
    void SetEnabled(bool) override {}
    int32_t GetLength() override {
        std::lock_guard lock(mutex_);
        return to_ms(data_.size());
    }
    int32_t GetPosition() override {
        std::lock_guard lock(mutex_);
        return to_ms(pos_);
    }
    // Records only the player's own calls. A position past the data clamps to its end, and a
    // negative position becomes 0 through to_bytes.
    void SetPosition(int32_t ms) override {
        std::lock_guard lock(mutex_);
        set_positions.push_back(ms);
        pos_ = std::min(to_bytes(ms), data_.size());
    }
    void SetEndPos(int32_t ms) override {
        std::lock_guard lock(mutex_);
        end_ = std::min(to_bytes(ms), data_.size());
    }
    int32_t GetSampleRate() override { return cb_ ? static_cast<int32_t>(cb_->Format.nSamplesPerSec) : 0; }

    // Moves the read position without being one of the player's calls.
    void place(int32_t ms) {
        std::lock_guard lock(mutex_);
        pos_ = std::min(to_bytes(ms), data_.size());
    }

    // The hook runs before the mutex is taken, so a hook that blocks does not hold the reader's
    // lock while the test waits.
    void BufferLoad(mm::TMMWaveHdr* h, bool& more) override {
        if (on_load) on_load();
        std::lock_guard lock(mutex_);
        // Copies no more than the bytes left before the end, and nothing once pos has reached or
        // passed the end. For example, a 2048-byte buffer with pos 1000 and end 1500 gets 500
        // bytes, and more becomes false.
        const size_t n = std::min<size_t>(h->WaveHdr.dwBufferLength, end_ > pos_ ? end_ - pos_ : 0);
        std::memcpy(h->WaveHdr.lpData, data_.data() + pos_, n);
        pos_ += n;
        h->WaveHdr.dwBytesRecorded = static_cast<uint32_t>(n);
        more = pos_ < end_;
        if (getenv("PBDEBUG")) fprintf(stderr, "load n=%zu more=%d pos=%zu end=%zu\n", n, more, pos_, end_);
    }

    // Filled by SetPosition only, so positions set with place are not listed.
    std::vector<int32_t> set_positions;
    // Counts control blocks received. A resume that reuses the open file leaves it unchanged.
    int iocbs = 0;
    // Runs at the start of every buffer load, on the loading thread; set it
    // only while no refill can run (the output held, or stopped).
    std::function<void()> on_load;

  private:
    // Falls back to 1 before any block is set, so the conversions never divide by zero.
    uint64_t bps() const { return cb_ ? cb_->Format.nAvgBytesPerSec : 1; }
    // For 16 kHz mono 16-bit audio the rate is 32000 bytes/s, so 64000 bytes read as 2000 ms.
    int32_t to_ms(size_t bytes) const { return static_cast<int32_t>(bytes * 1000 / bps()); }
    // Rounds down to whole blocks, so a position never splits a frame. For example, 55000 ms at
    // 32000 bytes/s and a block align of 2 gives 1760000 bytes.
    size_t to_bytes(int32_t ms) const {
        const uint64_t align = cb_ ? cb_->Format.nBlockAlign : 1;
        return static_cast<size_t>(static_cast<uint64_t>(std::max(ms, 0)) * bps() / 1000 / align * align);
    }
    std::mutex mutex_;
    mm::PWAVEIOCB cb_ = nullptr;
    std::vector<uint8_t> data_;
    size_t pos_ = 0, end_ = 0;
};

// An MPEG reader stand-in: endless silence at 44100 Hz stereo, with a play
// time and a position the test sets.
class FakeMpegRoad : public mm::TMMDSPComponent, public MpegRoad {
  public:
    // The format is set at construction, so the output's format is known before any file is given.
    FakeMpegRoad() {
        mm::WAVEFORMATEX f{};
        f.wFormatTag = 1;
        f.nChannels = 2;
        f.nSamplesPerSec = 44100;
        f.wBitsPerSample = 16;
        f.nBlockAlign = 4;
        f.nAvgBytesPerSec = 44100 * 4;
        mm::TMMDSPComponent::SetPWaveFormat(&f);
    }
    bool ExposesOutput() const override { return true; }
    mm::TMMDSPComponent* component() override { return this; }
    // Keeps the start offset only; the second argument is ignored.
    void SetFileOffset(int32_t start, int32_t) override { offset = start; }
    // Resets the bytes fed, so a set end is measured from the start of the new file.
    void SetFileName(const std::string& p) override {
        path = p;
        fed = 0;
    }
    void LoadFromFile(const std::string& p) override {
        path = p;
        fed = 0;
    }
    void SetEnabled(bool) override {}
    int32_t GetPlayTime() override { return play_time; }
    int32_t GetPositionMs() override { return position.load(); }
    // Also moves the feed. For example, 55000 ms becomes 55000 × 44100 / 1000 × 4 = 9702000 bytes.
    void SetPositionMs(int32_t ms) override {
        set_positions.push_back(ms);
        position = ms;
        fed = int64_t{ms} * 44100 / 1000 * 4;
    }
    int32_t GetSampleRate() override { return 44100; }
    int32_t GetChannels() override { return 2; }
    // A negative time clears the end, giving endless silence. 5000 ms becomes 882000 bytes.
    void SetEndMs(int32_t ms) override { end_bytes = ms < 0 ? -1 : int64_t{ms} * 44100 / 1000 * 4; }
    // Silence, up to the end position when one is set.
    void BufferLoad(mm::TMMWaveHdr* h, bool& more) override {
        // The whole buffer is zeroed, but only n bytes are reported. Reaching the end exactly also
        // ends the feed: with the end at 882000, fed at 881000 and a 2048-byte buffer, n is 1000
        // and more is false.
        int64_t n = h->WaveHdr.dwBufferLength;
        const int64_t end = end_bytes.load();
        more = true;
        if (end >= 0 && fed + n >= end) {
            n = std::max<int64_t>(0, end - fed);
            more = false;
        }
        std::memset(h->WaveHdr.lpData, 0, h->WaveHdr.dwBufferLength);
        h->WaveHdr.dwBytesRecorded = static_cast<uint32_t>(n);
        fed += n;
    }
    // Stays -1 until SetFileOffset is called.
    int32_t offset = -1;
    std::string path;
    int32_t play_time = 60000;
    // These three are atomic because the loading thread reads them while the test thread writes
    // them.
    std::atomic<int32_t> position{0};
    std::atomic<int64_t> end_bytes{-1};
    std::atomic<int64_t> fed{0};
    std::vector<int32_t> set_positions;
};

// Keeps the last value given to each setter. scroll_sets counts the calls to
// setDescriptionAutoScroll, and khz stays -1 until a rate is set.
struct RecordingDisplay : PlaybackDisplay {
    void setCart(const QString& t) override { cart = t; }
    void setDescription(const QString& t) override { description = t; }
    void setDescriptionAutoScroll(bool on) override {
        scroll = on;
        ++scroll_sets;
    }
    void setAgency(const QString& t) override { agency = t; }
    void setBeginDate(const QString& t) override { begin = t; }
    void setEndDate(const QString& t) override { end = t; }
    void setOwner(const QString& t) override { owner = t; }
    void setLength(const QString& t) override { length = t; }
    void setAux(const QString& t) override { aux = t; }
    void setAudioType(const QString& t) override { audio_type = t; }
    void setStereo(bool s) override { stereo = s; }
    void setSampleRate(int k) override { khz = k; }
    void setRunningTime(const QString& t) override { time = t; }
    QString cart, description, agency, begin, end, owner, length, aux, audio_type, time;
    bool scroll = false, stereo = false;
    int scroll_sets = 0, khz = -1;
};

struct PlaybackFixture : ::testing::Test {
    // The sink and backend are members declared ahead of player, so the capture backend is in
    // place before the player makes its wave output. The state is filled first, because the player
    // is built from it.
    explicit PlaybackFixture(CaptureCompletion mode = CaptureCompletion::Manual)
        : sink(std::make_shared<CaptureSink>(mode)), backend(sink) {
        state.CurrentAudioType = CartAudioCode::AptX;
        state.OutroText = QStringLiteral("5");
        // The result of loading the library is kept, so tests can require or skip the apt-X cases.
        state.AptxLoaded = LoadAptxLibrary(codec);
        if (getenv("PBDEBUG"))
            mm::SetWaveOutHooks(
                {[](const std::string& c, const std::string& t) {
                     fprintf(stderr, "BOX %s %s\n", c.c_str(), t.c_str());
                 },
                 [](mm::TObject*, const std::string& t) { fprintf(stderr, "EXC %s\n", t.c_str()); },
                 {}});
        player = std::make_unique<CartPlayback>(state, display);
        player->setAptxCodec(codec);
        player->setPcmRoad(&pcm);
        player->setMpegRoad(&mpeg);
    }
    // Releases the player before any member destructor runs, while everything it was handed still
    // exists.
    ~PlaybackFixture() override { player.reset(); }

    std::string cart(const std::string& name, const fixtures::CartSpec& cart_spec) {
        const std::string path = folder.file(name);
        fixtures::write_cart_file(path, cart_spec);
        return path;
    }
    // Only sets the current cart path; a transport press is needed to play it.
    void select(const std::string& path) { state.CurrentCartPath = QString::fromStdString(path); }
    // Waits until the playback that is going on has ended by itself. Buffers
    // are completed one at a time and only while the ring is full (or has
    // stopped moving, at the end of the data): completing them faster than
    // the refills come makes the output see an empty ring.
    bool ends(int stops_before = 0, int ms = 10000) {
        // last and changed track the queue length and the time it last changed, across calls to
        // the predicate.
        size_t last = 0;
        auto changed = std::chrono::steady_clock::now();
        return pump_until(
            [&] {
                const size_t q = sink->queued();
                const auto now = std::chrono::steady_clock::now();
                if (q != last) {
                    last = q;
                    changed = now;
                }
                // Completes one buffer when 30 or more are queued, or when the count has not moved
                // for over 5 ms. Resetting changed makes the next completion wait again.
                if (q > 0 && (q >= 30 || now - changed > std::chrono::milliseconds(5))) {
                    sink->complete(1);
                    changed = now;
                }
                // Done only once a new stop has been handled and the output reports the close
                // state bit.
                return player->stopsHandled() > stops_before && (player->WaveOut().State() & mm::wosClose);
            },
            ms);
    }
    // Tests the single state bit, so playing() and paused() can both be read from one call to
    // State.
    bool playing() const { return (player->WaveOut().State() & mm::wosPlay) != 0; }
    bool paused() const { return (player->WaveOut().State() & mm::wosPause) != 0; }

    // Declaration order is construction order: the folder is built first and destroyed last, so
    // cart files outlive the player reading them.
    fixtures::TempFolder folder;
    std::shared_ptr<CaptureSink> sink;
    platform::ScopedWaveOutBackend backend;
    ScopedMessageRecorder messages;
    PlayerState state;
    RecordingDisplay display;
    AptxCodec codec;
    RawPcmRoad pcm;
    FakeMpegRoad mpeg;
    std::unique_ptr<CartPlayback> player;
};

}  // namespace quelmo::playtest
