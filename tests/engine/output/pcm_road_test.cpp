// The player's PCM road before the player exists: a PCM cart (256-byte header,
// big-endian samples) described by a raw control block, read by a wave file
// reader, byte-swapped in the processing stage's buffer-filled event and
// played by the wave output into the capture sink.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/chain/mmdspinterface.h"
#include "engine/files/mmwavefile.h"
#include "engine/output/mmwaveout.h"
#include "platform/waveout_capture.h"
#include "tests/support/cart_fixtures.h"
#include "tests/support/wave_fixtures.h"

using namespace mm;
using quelmo::platform::CaptureCompletion;
using quelmo::platform::CaptureSink;

namespace {

// Polls pred and, between checks, delivers posted events and runs the event loop on the calling
// thread, sleeping 200 µs each round. This lets handlers queued for this thread run while it
// waits. It returns false once the deadline has passed with pred still false.
bool pump_until(const std::function<bool()>& pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

}  // namespace

// Each case writes a cart, plays it through file reader, processing stage and wave output, then
// compares every captured byte with the numbered samples. The three cases cover many buffers, a
// partial last buffer and a file shorter than one buffer.
TEST(PcmRoad, CartPlaysExactlyItsSamplesByteSwapped) {
    struct Case {
        const char* name;
        int frames;
        int channels;
        int32_t buffer;
    };
    const Case cases[] = {
        {"mono, many buffers", 40000, 1, 2048},
        {"stereo, last buffer partial", 12345, 2, 4096},
        {"shorter than one buffer", 100, 1, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mm::fixtures::TempDir dir;
        // Big-endian samples numbered 1, 2, 3 ... so that a lost or repeated
        // buffer shows.
        quelmo::fixtures::CartSpec cart_spec;
        for (int i = 0; i < c.frames * c.channels; ++i) {
            // Sample i holds i * 3 + 1, high byte first. For example, i = 2 gives 7, stored as
            // 0x00 0x07.
            const auto v = static_cast<uint16_t>(i * 3 + 1);
            cart_spec.audio.push_back(static_cast<uint8_t>(v >> 8));
            cart_spec.audio.push_back(static_cast<uint8_t>(v & 0xFF));
        }
        const std::string path = dir.file("0001.daf");
        quelmo::fixtures::write_cart_file(path, cart_spec);

        // Buffers complete in real time, as a device plays them.
        auto sink = std::make_shared<CaptureSink>(CaptureCompletion::Clocked);
        quelmo::platform::ScopedWaveOutBackend scope(sink);
        auto file = MakeComponent<TMMWaveFile>();
        auto dsp = MakeComponent<TMMDSPInterface>();
        auto out = MakeComponent<TMMWaveOut>();
        file->Wave()->SetTimeFormat(TMMTimeFormats::tfMillisecond);
        // Swaps each byte pair in the filled part of the buffer, so 0x00 0x07 becomes 0x07 0x00.
        // The i + 1 < dwBytesRecorded bound leaves an odd trailing byte untouched.
        dsp->OnBufferFilled = [](TObject*, TMMWaveHdr* h) {
            char* p = h->WaveHdr.lpData;
            for (uint32_t i = 0; i + 1 < h->WaveHdr.dwBytesRecorded; i += 2) std::swap(p[i], p[i + 1]);
        };
        int stops = 0;
        out->OnStop = [&](TObject*) { ++stops; };
        out->SetNumBuffers(30);
        out->SetBufferSize(c.buffer);
        out->SetCallBackMode(TMMCBMode::cmThread);

        PWAVEIOCB cb = nullptr;
        // Builds the control block for the raw file; a return of 0 means it was built. It must be
        // handed to the reader's wave object before the reader is enabled and the chain is wired.
        ASSERT_EQ(wioBuildFileInfoFromRAW(cb, path.c_str(), 256, 16, static_cast<uint16_t>(c.channels), 48000), 0u);
        file->Wave()->SetPWaveIOCB(cb);
        file->SetEnabled(true);
        dsp->SetInput(file.get());
        out->SetInput(dsp.get());
        out->Start();
        // Exactly one stop with the play bit cleared means the output ran the file dry and ended
        // by itself.
        ASSERT_TRUE(pump_until([&] { return stops == 1 && (out->State() & wosPlay) == 0; }));
        out->Close();

        std::vector<uint8_t> expect;
        // Writes the same numbers through put16; the swapped captured bytes must match them
        // exactly.
        for (int i = 0; i < c.frames * c.channels; ++i) mm::fixtures::put16(expect, static_cast<uint16_t>(i * 3 + 1));
        const std::vector<uint8_t> got = sink->written();
        EXPECT_EQ(got.size(), expect.size());
        // The four-iterator mismatch copes with unequal lengths and yields the first differing
        // byte for the message.
        const auto diff = std::mismatch(got.begin(), got.end(), expect.begin(), expect.end());
        EXPECT_TRUE(diff.first == got.end() && diff.second == expect.end())
            << "first difference at byte " << (diff.first - got.begin());
        // After playback and Close, the reader must have closed its file.
        EXPECT_FALSE(file->Wave()->IsOpen());
    }
}
