#include "platform/simple_sound.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/mmio.h"
#include "platform/resources.h"
#include "platform/waveout.h"

namespace quelmo::platform {
namespace {

// A sound is loaded whole, as the old service did; this bounds what a file
// may make us allocate.
constexpr size_t kMaxSoundBytes = size_t(1) << 30;
constexpr size_t kBufferBytes = 16384;
constexpr size_t kBuffers = 4;

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

struct Decoded {
    mm::WAVEFORMATEX format{};
    std::vector<uint8_t> data;
};

// The format and sample data of a RIFF WAVE image; every size is checked
// against the image, and data that runs past its end is cut there.
std::optional<Decoded> parse_wave(std::span<const unsigned char> image) {
    if (image.size() < 12 || std::memcmp(image.data(), "RIFF", 4) != 0 ||
        std::memcmp(image.data() + 8, "WAVE", 4) != 0)
        return std::nullopt;
    const size_t riff_end = std::min<size_t>(image.size(), size_t(8) + le32(image.data() + 4));
    Decoded out;
    bool have_format = false, have_data = false;
    size_t at = 12;
    while (at + 8 <= riff_end && !(have_format && have_data)) {
        const unsigned char* ck = image.data() + at;
        const size_t size = le32(ck + 4);
        const size_t body = at + 8;
        const size_t avail = std::min(size, riff_end - body);
        if (std::memcmp(ck, "fmt ", 4) == 0 && !have_format) {
            if (avail < 16) return std::nullopt;
            std::memcpy(&out.format, ck + 8, std::min<size_t>(avail, sizeof out.format));
            if (avail < sizeof out.format) out.format.cbSize = 0;
            have_format = true;
        } else if (std::memcmp(ck, "data", 4) == 0 && !have_data) {
            out.data.assign(ck + 8, ck + 8 + avail);
            have_data = true;
        }
        if (size > riff_end - body) break;
        at = body + size + (size & 1);
    }
    if (!have_format || !have_data) return std::nullopt;
    if (out.format.nBlockAlign != 0)
        out.data.resize(out.data.size() - out.data.size() % out.format.nBlockAlign);
    return out;
}

std::optional<std::vector<unsigned char>> read_file(const std::string& name) {
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    mm::HMMIO h = mm::mmioOpen(path.data(), nullptr, mm::MMIO_READ | mm::MMIO_DENYWRITE);
    if (h == nullptr) return std::nullopt;
    std::optional<std::vector<unsigned char>> out;
    const int64_t size = mm::mmioSeek(h, 0, SEEK_END);
    if (size >= 0 && uint64_t(size) <= kMaxSoundBytes && mm::mmioSeek(h, 0, SEEK_SET) == 0) {
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        if (size == 0 || mm::mmioRead(h, bytes.data(), int32_t(size)) == int32_t(size))
            out = std::move(bytes);
    }
    mm::mmioClose(h, 0);
    return out;
}

// One sound on its own device. The worker thread queues the buffers and
// requeues each as it comes back; the device callback only hands it over.
class Sound {
  public:
    Sound(Decoded decoded, bool loop)
        : format_(decoded.format), data_(std::move(decoded.data)), loop_(loop) {}

    ~Sound() { stop(); }

    bool start() {
        std::unique_ptr<WaveOutDevice> device;
        if (wave_out_backend()->open(kWaveMapperId, &format_, 0, &Sound::callback, this, &device) !=
                mm::MMSYSERR_NOERROR ||
            !device)
            return false;
        device_ = std::move(device);
        worker_ = std::thread([this] { run(); });
        return true;
    }

    // Asks the worker to end the sound and waits until the device is closed.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        if (worker_.joinable()) worker_.join();
    }

    // Waits until the sound has ended by itself; false when `limit` passed first.
    bool wait_end(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return finished_; });
    }

    bool finished() {
        std::lock_guard lock(mutex_);
        return finished_;
    }

    std::chrono::milliseconds length() const {
        const uint32_t rate = std::max<uint32_t>(1, format_.nAvgBytesPerSec);
        return std::chrono::milliseconds(uint64_t(data_.size()) * 1000 / rate + 1);
    }

  private:
    static void callback(uint32_t, uint32_t msg, void* instance, mm::WAVEHDR* hdr) {
        if (msg != mm::MM_WOM_DONE || hdr == nullptr) return;
        auto* self = static_cast<Sound*>(instance);
        {
            std::lock_guard lock(self->mutex_);
            self->done_.push_back(hdr);
        }
        self->changed_.notify_all();
    }

    // Gives the header the next piece of the sound and queues it; false at
    // the end (or when the device refuses it).
    bool queue(mm::WAVEHDR* hdr) {
        if (next_ >= data_.size()) {
            if (!loop_) return false;
            next_ = 0;
        }
        size_t piece = std::min(kBufferBytes, data_.size() - next_);
        const size_t align = std::max<size_t>(1, format_.nBlockAlign);
        if (piece > align) piece -= piece % align;
        // A header is prepared for the bytes it carries.
        device_->unprepare(hdr);
        *hdr = mm::WAVEHDR{};
        hdr->lpData = reinterpret_cast<char*>(data_.data() + next_);
        hdr->dwBufferLength = uint32_t(piece);
        next_ += piece;
        if (device_->prepare(hdr) != mm::MMSYSERR_NOERROR || device_->write(hdr) != mm::MMSYSERR_NOERROR)
            return false;
        ++in_flight_;
        return true;
    }

    void run() {
        bool more = true;
        for (auto& h : headers_)
            if (more) more = queue(&h);
        for (;;) {
            std::deque<mm::WAVEHDR*> back;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stop_ || !done_.empty() || in_flight_ == 0; });
                if (stop_) break;
                back.swap(done_);
            }
            in_flight_ -= int(back.size());
            for (mm::WAVEHDR* h : back)
                if (more) more = queue(h);
            if (in_flight_ <= 0) break;
        }
        // Every queued buffer comes back before the device may close.
        device_->reset();
        for (auto& h : headers_)
            if (h.lpData != nullptr) device_->unprepare(&h);
        device_->close();
        device_.reset();
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
    }

    mm::WAVEFORMATEX format_;
    std::vector<uint8_t> data_;
    const bool loop_;
    std::unique_ptr<WaveOutDevice> device_;
    std::array<mm::WAVEHDR, kBuffers> headers_{};
    size_t next_ = 0;    // worker only
    int in_flight_ = 0;  // worker only
    std::thread worker_;

    std::mutex mutex_;  // guards the fields below
    std::condition_variable changed_;
    std::deque<mm::WAVEHDR*> done_;
    bool stop_ = false;
    bool finished_ = false;
};

std::mutex g_service;            // serialises play and stop
std::unique_ptr<Sound> g_sound;  // the sound that plays (or has played), under g_service

void stop_locked() {
    std::unique_ptr<Sound> old = std::move(g_sound);
    old.reset();  // stops and joins
}

bool play(std::span<const unsigned char> image, uint32_t flags) {
    std::unique_lock lock(g_service);
    stop_locked();
    auto decoded = parse_wave(image);
    if (!decoded || decoded->data.empty() || check_wave_format(&decoded->format) != mm::MMSYSERR_NOERROR)
        return false;
    const bool async = (flags & kSndAsync) != 0;
    auto sound = std::make_unique<Sound>(std::move(*decoded), async && (flags & kSndLoop) != 0);
    if (!sound->start()) return false;
    g_sound = std::move(sound);
    if (async) return true;
    Sound* s = g_sound.get();
    const bool ended = s->wait_end(s->length() + std::chrono::seconds(2));
    stop_locked();
    return ended;
}

}  // namespace

bool play_sound_file(const std::string& name, uint32_t flags) {
    if (name.empty()) return false;
    if (const auto id = resource_name_from_path(name)) {
        const auto bytes = lock_program_resource("WAVE", *id);
        return bytes && play(*bytes, flags);
    }
    const auto bytes = read_file(name);
    return bytes && play(*bytes, flags);
}

bool play_sound_image(std::span<const unsigned char> image, uint32_t flags) {
    return play(image, flags);
}

void stop_sound() {
    std::lock_guard lock(g_service);
    stop_locked();
}

bool sound_playing() {
    std::lock_guard lock(g_service);
    return g_sound && !g_sound->finished();
}

}  // namespace quelmo::platform
