// Plays a two-second 440 Hz tone through the system's default sound device,
// with the program's own wave output layer (ALSA "default"), and reports each
// buffer as the device says it has played it.
//   play_tone [seconds]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/waveout.h"

namespace {

// Counts the buffers the device has reported as played; it is atomic because the callback adds to
// it while main's wait loop reads it.
std::atomic<int> g_done{0};

// Only MM_WOM_DONE notices count, and other messages are ignored.
void on_notice(uint32_t, uint32_t msg, void*, mm::WAVEHDR*) {
    if (msg == mm::MM_WOM_DONE) g_done.fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    constexpr int kRate = 48000, kChannels = 2, kBufferFrames = 4800;
    // This is 16-bit stereo PCM at 48000 Hz, so there are 48000 × 2 × 2 = 192000 bytes a second
    // and 4-byte frames.
    const mm::WAVEFORMATEX fmt{mm::WAVE_FORMAT_PCM, kChannels, kRate, kRate * kChannels * 2, kChannels * 2, 16, 0};
    auto backend = quelmo::platform::wave_out_backend();
    std::unique_ptr<quelmo::platform::WaveOutDevice> dev;
    const mm::MMRESULT r = backend->open(-1, &fmt, 0, on_notice, nullptr, &dev);
    if (r != mm::MMSYSERR_NOERROR) {
        std::string text = "error " + std::to_string(r);
        quelmo::platform::wave_out_error_text(r, &text);
        std::fprintf(stderr, "play_tone: the sound device could not be opened: %s\n", text.c_str());
        return 1;
    }
    // For example, 2 seconds gives 2 × 48000 / 4800 = 20 buffers of 0.1 s each; a zero or
    // unreadable argument still plays one buffer.
    const int buffers = std::max(1, static_cast<int>(seconds * kRate / kBufferFrames));
    std::vector<std::vector<int16_t>> data(static_cast<size_t>(buffers));
    std::vector<mm::WAVEHDR> hdrs(static_cast<size_t>(buffers));
    // The frame count carries on across buffers, so the sine has no jump where one buffer meets
    // the next.
    long frame = 0;
    for (int b = 0; b < buffers; ++b) {
        auto& d = data[static_cast<size_t>(b)];
        d.resize(kBufferFrames * kChannels);
        for (int i = 0; i < kBufferFrames; ++i, ++frame) {
            const auto s = static_cast<int16_t>(std::lround(std::sin(2 * M_PI * 440.0 * frame / kRate) * 8000));
            d[static_cast<size_t>(i) * 2] = d[static_cast<size_t>(i) * 2 + 1] = s;
        }
        auto& h = hdrs[static_cast<size_t>(b)];
        h = {};
        h.lpData = reinterpret_cast<char*>(d.data());
        // The length is in bytes: 4800 frames × 2 samples × 2 bytes = 19200.
        h.dwBufferLength = static_cast<uint32_t>(d.size() * 2);
        dev->prepare(&h);
        dev->write(&h);
    }
    // This allows 3 seconds past the playing time before giving up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 3.0);
    while (g_done.load() < buffers && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int done = g_done.load();
    // Stops any buffers still queued before they are unprepared and their data freed.
    if (done < buffers) dev->reset();
    for (auto& h : hdrs) dev->unprepare(&h);
    dev->close();
    std::printf("play_tone: %d of %d buffers played\n", done, buffers);
    return done == buffers ? 0 : 1;
}
