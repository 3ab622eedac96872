// Plays 60 seconds of 48 kHz stereo through a source -> wave output chain into
// the capture sink: once with instant completion (how fast the ring runs, and
// its cost per buffer beyond the source's own work), once on the real-time
// clock (the processor time used while playing).
//   bench_waveout_chain [seconds-for-the-real-time-run]
#include <time.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "engine/chain/mmdsp.h"
#include "engine/output/mmwaveout.h"
#include "engine/pcm/mmpcmsup.h"
#include "platform/waveout_capture.h"

using namespace mm;
using quelmo::platform::CaptureCompletion;
using quelmo::platform::CaptureSink;
using Clock = std::chrono::steady_clock;

namespace {

// Fills buffers with a byte pattern instead of audio and counts its loads and its own time, so the
// chain's cost can be told apart from the source's.
class Source : public TMMDSPComponent {
public:
    bool ExposesOutput() const override { return true; }
    void BufferLoad(TMMWaveHdr* h, bool& more) override {
        const auto t0 = Clock::now();
        const uint64_t left = total_bytes - served;
        // Example: a 5000-byte total with 2048-byte buffers loads 2048, 2048, then 904, and only
        // the third load sets more to false.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, h->WaveHdr.dwBufferLength));
        std::memset(h->WaveHdr.lpData, static_cast<int>(served & 0x7F), n);
        h->WaveHdr.dwBytesRecorded = n;
        served += n;
        more = served < total_bytes;
        ++loads;
        // Only the time inside BufferLoad counts here; waiting in the ring does not.
        source_time += Clock::now() - t0;
    }
    uint64_t total_bytes = 0;
    uint64_t served = 0;
    uint64_t loads = 0;
    Clock::duration source_time{};
};

// CPU time of all the process's threads together, including the wave output's callback thread.
double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

struct Result {
    double wall = 0, cpu = 0, source = 0;
    uint64_t buffers = 0;
    bool ok = false;
};

Result play(CaptureCompletion mode, double seconds) {
    auto sink = std::make_shared<CaptureSink>(mode);
    sink->set_recording(false);
    quelmo::platform::ScopedWaveOutBackend scope(sink);
    auto wave = MakeComponent<TMMWaveOut>();
    auto src = MakeComponent<Source>();
    wave->SetCallBackMode(TMMCBMode::cmThread);
    wave->SetNumBuffers(30);
    wave->SetInput(src.get());
    WAVEFORMATEX f{};
    pcmBuildWaveHeader(&f, 16, 2, 48000);
    src->SetPWaveFormat(&f);
    // At 16-bit stereo 48 kHz this is 192000 bytes a second, so 60 s is 11,520,000 bytes, or 5625
    // buffers of 2048 bytes.
    src->total_bytes = static_cast<uint64_t>(seconds * f.nAvgBytesPerSec);
    bool stopped = false;
    wave->OnStop = [&](TObject*) { stopped = true; };
    Result r;
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    wave->Start();
    // Twice the length plus 10 s, so a chain that never stops still ends the loop; for 10 s of
    // audio that is 30 s.
    const auto limit = t0 + std::chrono::duration<double>(seconds * 2 + 10);
    while (!stopped && Clock::now() < limit) {
        QCoreApplication::sendPostedEvents();
        // The 50 us sleep keeps wall time close to the instant chain's finish. The 20 ms sleep
        // adds little processor time of its own to the clocked run.
        std::this_thread::sleep_for(std::chrono::microseconds(mode == CaptureCompletion::Instant ? 50 : 20000));
    }
    r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    r.source = std::chrono::duration<double>(src->source_time).count();
    r.buffers = src->loads;
    // Counts as complete only if the stop was reported and the sink received every byte the source
    // served.
    r.ok = stopped && sink->written_bytes() == src->total_bytes;
    wave->Close();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const double realtime_seconds = argc > 1 ? std::atof(argv[1]) : 10.0;

    // BENCH_SKIP_FAST shortens the instant run to 1 s of audio.
    const Result fast = play(CaptureCompletion::Instant, std::getenv("BENCH_SKIP_FAST") ? 1.0 : 60.0);
    std::printf("instant sink: 60 s of audio in %.3f s wall = %.0fx real time (goal >= 500x)%s\n", fast.wall,
                60.0 / fast.wall, fast.ok ? "" : "  [INCOMPLETE]");
    // The per-buffer cost is wall time over source loads; the ring and sink share is wall time
    // minus the source's own time.
    std::printf("  %llu buffers of 2048 bytes; per buffer %.2f us total, %.2f us in the source, "
                "%.2f us ring and sink (goal < 5 us)\n",
                static_cast<unsigned long long>(fast.buffers), fast.wall * 1e6 / fast.buffers,
                fast.source * 1e6 / fast.buffers, (fast.wall - fast.source) * 1e6 / fast.buffers);

    const Result slow = play(CaptureCompletion::Clocked, realtime_seconds);
    std::printf("real-time sink: %.1f s played in %.2f s wall, %.3f s processor = %.3f%% of one core "
                "(goal < 1%%)%s\n",
                realtime_seconds, slow.wall, slow.cpu, 100.0 * slow.cpu / slow.wall,
                slow.ok ? "" : "  [INCOMPLETE]");
    return fast.ok && slow.ok ? 0 : 1;
}
