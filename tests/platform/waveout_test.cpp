// The wave output layer's device semantics, through the capture sink, and the
// shared format check and error texts.
#include "platform/waveout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/waveout_capture.h"
#include "tests/support/pcm_format.h"

using namespace quelmo::platform;

namespace {

// Builds a linear PCM format through the shared test fixture, so each case states only bits,
// channels and rate.
mm::WAVEFORMATEX pcm(uint16_t bits, uint16_t channels, uint32_t rate) {
    return quelmo::fixtures::pcm_format(bits, channels, rate);
}

// Collects what the device callback reports; the mutex guards the vectors because the callback can
// run on another thread, as in the clocked and cross-thread reset tests.
struct Notices {
    std::mutex mutex;
    std::vector<uint32_t> msgs;
    std::vector<mm::WAVEHDR*> done;
    // One entry per done notice, at the same index as in done: whether WHDR_DONE was already set
    // when the notice arrived.
    std::vector<bool> flag_done_at_callback;

    // The instance pointer is the Notices passed to open; the first argument is ignored.
    static void callback(uint32_t, uint32_t msg, void* instance, mm::WAVEHDR* hdr) {
        auto* self = static_cast<Notices*>(instance);
        std::lock_guard lock(self->mutex);
        self->msgs.push_back(msg);
        if (msg == mm::MM_WOM_DONE) {
            self->done.push_back(hdr);
            self->flag_done_at_callback.push_back((hdr->dwFlags & mm::WHDR_DONE) != 0);
        }
    }
    // Locks so polling loops read a consistent count while callbacks still arrive.
    size_t done_count() {
        std::lock_guard lock(mutex);
        return done.size();
    }
};

// Owns the bytes the header points into, so the Buffer must stay at one address while the device
// holds its header.
struct Buffer {
    explicit Buffer(size_t bytes, uint8_t fill) : data(bytes, fill) {
        hdr.lpData = reinterpret_cast<char*>(data.data());
        hdr.dwBufferLength = static_cast<uint32_t>(bytes);
    }
    std::vector<uint8_t> data;
    // Value-initialised, so dwFlags start clear and the header counts as unprepared.
    mm::WAVEHDR hdr{};
};

class CaptureDeviceTest : public ::testing::Test {
  protected:
    void open(CaptureCompletion mode) {
        sink = std::make_shared<CaptureSink>(mode);
        ASSERT_EQ(sink->open(kWaveMapperId, &format, 0, &Notices::callback, &notices, &dev), 0u);
    }
    // 16-bit stereo gives 4 bytes per frame: 64 bytes are 16 frames, and 10 bytes are two frames
    // and a half.
    mm::WAVEFORMATEX format = pcm(16, 2, 48000);
    std::shared_ptr<CaptureSink> sink;
    Notices notices;
    std::unique_ptr<WaveOutDevice> dev;
};

}  // namespace

TEST(WaveOutFormat, ChecksLinearPcmOnly) {
    struct Case {
        mm::WAVEFORMATEX f;
        mm::MMRESULT want;
    };
    // Each variant breaks one field of an otherwise valid 16-bit stereo format; block align should
    // be 4, and the byte rate 176400.
    auto bad_align = pcm(16, 2, 44100);
    bad_align.nBlockAlign = 3;
    auto bad_rate = pcm(16, 2, 44100);
    bad_rate.nAvgBytesPerSec += 1;
    auto adpcm = pcm(16, 2, 44100);
    adpcm.wFormatTag = mm::WAVE_FORMAT_ADPCM;
    const Case cases[] = {
        {pcm(8, 1, 22050), 0},
        {pcm(16, 2, 44100), 0},
        {pcm(24, 2, 96000), 0},
        {pcm(32, 8, 48000), 0},
        {pcm(12, 1, 8000), 32},
        {pcm(16, 0, 8000), 32},
        {pcm(16, 9, 8000), 32},
        {pcm(16, 2, 0), 32},
        {bad_align, 32},
        {bad_rate, 32},
        {adpcm, 32},
    };
    // Streaming the bit depth into the message shows which case failed.
    for (const auto& c : cases) EXPECT_EQ(check_wave_format(&c.f), c.want) << c.f.wBitsPerSample;
    EXPECT_EQ(check_wave_format(nullptr), mm::MMSYSERR_INVALPARAM);
}

// Codes in the first list must yield a non-empty text; those in the second must be refused.
TEST(WaveOutErrors, TextsForKnownCodesOnly) {
    std::string text;
    for (mm::MMRESULT code : {0u, 1u, 2u, 4u, 6u, 11u, 32u, 33u, 34u}) {
        // Cleared so that text left over from the previous code cannot satisfy the non-empty
        // check.
        text.clear();
        EXPECT_TRUE(wave_out_error_text(code, &text)) << code;
        EXPECT_FALSE(text.empty()) << code;
    }
    for (mm::MMRESULT code : {12u, 31u, 36u, 86u, 1000u})
        EXPECT_FALSE(wave_out_error_text(code, &text)) << code;
    ASSERT_TRUE(wave_out_error_text(mm::MMSYSERR_ALLOCATED, &text));
    // The text for an allocated device must say it is busy.
    EXPECT_NE(text.find("busy"), std::string::npos);
}

// Five open and close rounds; strictly rising, non-zero handles show that no closed handle is
// handed out again.
TEST(WaveOutHandles, NeverReused) {
    auto sink = std::make_shared<CaptureSink>();
    auto f = pcm(16, 2, 44100);
    std::vector<uint32_t> seen;
    for (int i = 0; i < 5; ++i) {
        std::unique_ptr<WaveOutDevice> dev;
        ASSERT_EQ(sink->open(0, &f, 0, nullptr, nullptr, &dev), 0u);
        seen.push_back(dev->handle());
        EXPECT_NE(dev->handle(), 0u);
        ASSERT_EQ(dev->close(), 0u);
    }
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

// The scope installs the sink and, on leaving, puts back whatever backend was there before,
// compared by shared_ptr identity.
TEST(WaveOutBackendChoice, ScopedInstallRestores) {
    auto before = wave_out_backend();
    auto sink = std::make_shared<CaptureSink>();
    {
        ScopedWaveOutBackend scope(sink);
        EXPECT_EQ(wave_out_backend(), sink);
    }
    EXPECT_EQ(wave_out_backend(), before);
}

TEST(CaptureSinkOpen, QueryDeviceIdsAndRefusals) {
    auto sink = std::make_shared<CaptureSink>(CaptureCompletion::Instant, 2);
    auto f = pcm(16, 2, 44100);
    std::unique_ptr<WaveOutDevice> dev;
    // A query with no device pointer only checks the id and format; it leaves nothing open.
    EXPECT_EQ(sink->open(1, &f, kWaveOpenQuery, nullptr, nullptr, nullptr), 0u);
    EXPECT_FALSE(sink->is_open());
    EXPECT_EQ(sink->open(2, &f, kWaveOpenQuery, nullptr, nullptr, nullptr), mm::MMSYSERR_BADDEVICEID);
    EXPECT_EQ(sink->open(-2, &f, 0, nullptr, nullptr, &dev), mm::MMSYSERR_BADDEVICEID);
    sink->refuse_formats(true);
    EXPECT_EQ(sink->open(0, &f, kWaveOpenQuery, nullptr, nullptr, nullptr), mm::WAVERR_BADFORMAT);
    EXPECT_EQ(sink->open(0, &f, 0, nullptr, nullptr, &dev), mm::WAVERR_BADFORMAT);
    // A refused open leaves the device pointer empty.
    EXPECT_EQ(dev, nullptr);
    sink->refuse_formats(false);
    // An injected failure hits the next open only; the open after it succeeds.
    sink->fail("open", mm::MMSYSERR_ALLOCATED);
    EXPECT_EQ(sink->open(0, &f, 0, nullptr, nullptr, &dev), mm::MMSYSERR_ALLOCATED);
    EXPECT_EQ(sink->open(0, &f, 0, nullptr, nullptr, &dev), 0u);  // once only
    WaveOutCaps caps;
    // Id -1 is accepted for caps, while 5 is refused like the out-of-range open ids above.
    EXPECT_EQ(sink->get_caps(-1, &caps), 0u);
    EXPECT_FALSE(caps.product_name.empty());
    EXPECT_EQ(sink->get_caps(5, &caps), mm::MMSYSERR_BADDEVICEID);
}

// Manual completion finishes buffers only when complete() is called, so the queue can be inspected
// in between.
TEST_F(CaptureDeviceTest, HeaderRulesAndFifoOrder) {
    open(CaptureCompletion::Manual);
    Buffer a(64, 1), b(64, 2), c(64, 3);
    EXPECT_EQ(dev->write(&a.hdr), mm::WAVERR_UNPREPARED);
    for (auto* buf : {&a, &b, &c}) ASSERT_EQ(dev->prepare(&buf->hdr), 0u);
    ASSERT_EQ(dev->write(&a.hdr), 0u);
    EXPECT_EQ(dev->write(&a.hdr), mm::WAVERR_STILLPLAYING);
    EXPECT_EQ(dev->unprepare(&a.hdr), mm::WAVERR_STILLPLAYING);
    ASSERT_EQ(dev->write(&b.hdr), 0u);
    ASSERT_EQ(dev->write(&c.hdr), 0u);
    EXPECT_EQ(dev->close(), mm::WAVERR_STILLPLAYING);
    EXPECT_EQ(sink->queued(), 3u);
    EXPECT_EQ(sink->complete(2), 2u);
    ASSERT_EQ(notices.done.size(), 2u);
    EXPECT_EQ(notices.done[0], &a.hdr);
    EXPECT_EQ(notices.done[1], &b.hdr);
    // WHDR_DONE is already set when the done notice runs, so the callback may reuse the header.
    EXPECT_TRUE(notices.flag_done_at_callback[0]);
    EXPECT_EQ(a.hdr.dwFlags & mm::WHDR_INQUEUE, 0u);
    uint32_t pos = 0;
    ASSERT_EQ(dev->get_position(&pos), 0u);
    EXPECT_EQ(pos, 32u);  // two buffers of 16 frames
    EXPECT_EQ(dev->unprepare(&a.hdr), 0u);
    EXPECT_EQ(a.hdr.dwFlags & mm::WHDR_PREPARED, 0u);
    // Reset hands back the rest before it returns, and the position restarts.
    ASSERT_EQ(dev->reset(), 0u);
    EXPECT_EQ(notices.done.size(), 3u);
    ASSERT_EQ(dev->get_position(&pos), 0u);
    EXPECT_EQ(pos, 0u);
    // Played counts only completed buffers, a and b (2 × 64 bytes); written also counts c, which
    // reset returned unplayed (3 × 64).
    EXPECT_EQ(sink->played().size(), 128u);
    EXPECT_EQ(sink->written().size(), 192u);
    ASSERT_EQ(dev->close(), 0u);
    // The open notice comes first and the close notice last, with every done notice between them.
    EXPECT_EQ(notices.msgs.front(), mm::MM_WOM_OPEN);
    EXPECT_EQ(notices.msgs.back(), mm::MM_WOM_CLOSE);
}

// Instant completion finishes a buffer at its write, unless the device is paused: then it waits
// for restart.
TEST_F(CaptureDeviceTest, InstantHoldsBuffersWhilePaused) {
    open(CaptureCompletion::Instant);
    Buffer a(40, 7), b(40, 8);
    ASSERT_EQ(dev->prepare(&a.hdr), 0u);
    ASSERT_EQ(dev->prepare(&b.hdr), 0u);
    ASSERT_EQ(dev->write(&a.hdr), 0u);
    EXPECT_EQ(notices.done_count(), 1u);
    ASSERT_EQ(dev->pause(), 0u);
    ASSERT_EQ(dev->write(&b.hdr), 0u);
    EXPECT_EQ(notices.done_count(), 1u);
    ASSERT_EQ(dev->restart(), 0u);
    EXPECT_EQ(notices.done_count(), 2u);
    std::vector<uint8_t> want(40, 7);
    want.insert(want.end(), 40, 8);
    // Written bytes keep submission order: forty 7s, then forty 8s.
    EXPECT_EQ(sink->written(), want);
    ASSERT_EQ(dev->close(), 0u);
}

// 10 bytes at 4 per frame: only the 2 whole frames (8 bytes) are written and counted in the
// position; the last 2 bytes are dropped.
TEST_F(CaptureDeviceTest, PartialFrameIsNotPlayed) {
    open(CaptureCompletion::Instant);
    Buffer a(10, 5);  // two frames and a half
    ASSERT_EQ(dev->prepare(&a.hdr), 0u);
    ASSERT_EQ(dev->write(&a.hdr), 0u);
    uint32_t pos = 0;
    ASSERT_EQ(dev->get_position(&pos), 0u);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(sink->written().size(), 8u);
    ASSERT_EQ(dev->close(), 0u);
}

TEST_F(CaptureDeviceTest, InjectedFailuresAndWithheldNotices) {
    sink = std::make_shared<CaptureSink>(CaptureCompletion::Manual);
    // With notices withheld, not even open and close reach the callback, as checked at the end.
    sink->withhold_notices(true, true);
    ASSERT_EQ(sink->open(0, &format, 0, &Notices::callback, &notices, &dev), 0u);
    Buffer a(16, 1);
    ASSERT_EQ(dev->prepare(&a.hdr), 0u);
    sink->fail("write", mm::MMSYSERR_NOMEM);
    EXPECT_EQ(dev->write(&a.hdr), mm::MMSYSERR_NOMEM);
    // A failed write must leave the header out of the queue.
    EXPECT_EQ(a.hdr.dwFlags & mm::WHDR_INQUEUE, 0u);
    // A count of -1 keeps the failure in place until clear_failures, so both position calls fail.
    sink->fail("position", mm::MMSYSERR_NODRIVER, -1);
    uint32_t pos;
    EXPECT_EQ(dev->get_position(&pos), mm::MMSYSERR_NODRIVER);
    EXPECT_EQ(dev->get_position(&pos), mm::MMSYSERR_NODRIVER);
    sink->clear_failures();
    EXPECT_EQ(dev->get_position(&pos), 0u);
    ASSERT_EQ(dev->close(), 0u);
    EXPECT_TRUE(notices.msgs.empty());
    // Close was still counted once, even though its notice was withheld.
    EXPECT_EQ(sink->count("close"), 1u);
}

TEST_F(CaptureDeviceTest, ClockedPlaysInRealTime) {
    // At 8000 Hz and 4 bytes per frame, 160 bytes are 40 frames, 5 ms.
    format = pcm(16, 2, 8000);
    open(CaptureCompletion::Clocked);
    Buffer a(160, 1), b(160, 2);  // 5 ms each
    ASSERT_EQ(dev->prepare(&a.hdr), 0u);
    ASSERT_EQ(dev->prepare(&b.hdr), 0u);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(dev->write(&a.hdr), 0u);
    ASSERT_EQ(dev->write(&b.hdr), 0u);
    const auto deadline = start + std::chrono::seconds(5);
    // Polls for up to 5 s, so a slow machine fails the count check instead of hanging.
    while (notices.done_count() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(notices.done_count(), 2u);
    EXPECT_EQ(sink->played().size(), 320u);
    ASSERT_EQ(dev->close(), 0u);
}

TEST_F(CaptureDeviceTest, ResetFromAnotherThreadLosesNothing) {
    open(CaptureCompletion::Clocked);
    // Buffers are held through unique_ptr so their headers keep their addresses as the vector
    // grows.
    std::vector<std::unique_ptr<Buffer>> bufs;
    for (int i = 0; i < 8; ++i) {
        // 192 bytes at 4 per frame are 48 frames, 1 ms at 48000 Hz.
        bufs.push_back(std::make_unique<Buffer>(192, static_cast<uint8_t>(i)));
        ASSERT_EQ(dev->prepare(&bufs.back()->hdr), 0u);
        ASSERT_EQ(dev->write(&bufs.back()->hdr), 0u);
    }
    std::thread other([&] { EXPECT_EQ(dev->reset(), 0u); });
    other.join();
    EXPECT_EQ(notices.done_count(), 8u);
    // Whether a buffer played out or was returned by reset, all eight come back once each, in
    // write order.
    for (size_t i = 0; i < notices.done.size(); ++i) EXPECT_EQ(notices.done[i], &bufs[i]->hdr);
    ASSERT_EQ(dev->close(), 0u);
}

// A held drain waits for what the device holds, as a sound server's would,
// and a reset, pause or close from another thread ends it; the log says how.
TEST_F(CaptureDeviceTest, HeldDrainsEndByACutOrTheirBound) {
    open(CaptureCompletion::Manual);
    // Holds every drain for up to 20 s unless something ends it sooner.
    sink->hold_drains(std::chrono::seconds(20));
    Buffer a(64, 1);
    ASSERT_EQ(dev->prepare(&a.hdr), 0u);
    // Nothing written yet, then a buffer still queued: nothing to wait for.
    EXPECT_EQ(dev->drain(), 0u);
    ASSERT_EQ(dev->write(&a.hdr), 0u);
    EXPECT_EQ(dev->drain(), 0u);
    EXPECT_FALSE(sink->draining());

    // Completes the one queued buffer so the device holds played audio, drains on a second thread,
    // waits until the sink reports it draining, then cuts; the drainer is joined before returning
    // because it captures by reference.
    const auto cut_by = [&](const std::function<void()>& cut) {
        ASSERT_EQ(sink->complete(1), 1u);
        std::thread drainer([&] { EXPECT_EQ(dev->drain(), 0u); });
        EXPECT_TRUE(sink->wait_draining(std::chrono::seconds(5)));
        cut();
        drainer.join();
        EXPECT_FALSE(sink->draining());
    };
    cut_by([&] { EXPECT_EQ(dev->reset(), 0u); });
    // A reset leaves nothing behind.
    EXPECT_EQ(dev->drain(), 0u);
    ASSERT_EQ(dev->write(&a.hdr), 0u);
    cut_by([&] { EXPECT_EQ(dev->pause(), 0u); });
    EXPECT_EQ(dev->drain(), 0u);  // paused
    ASSERT_EQ(dev->restart(), 0u);
    ASSERT_EQ(dev->write(&a.hdr), 0u);
    // A 1 ms bound lets this drain end by its bound instead of a cut.
    sink->hold_drains(std::chrono::milliseconds(1));
    ASSERT_EQ(sink->complete(1), 1u);
    EXPECT_EQ(dev->drain(), 0u);
    // Once run out, nothing is held any more.
    EXPECT_EQ(dev->drain(), 0u);
    sink->hold_drains(std::chrono::seconds(20));
    ASSERT_EQ(dev->write(&a.hdr), 0u);
    cut_by([&] { EXPECT_EQ(dev->close(), 0u); });
    using End = CaptureDrainEnd;
    // The log in call order: two at-once drains, the reset's cut, at once after it, the pause's
    // cut, at once while paused, the 1 ms bound, at once after it, and the close's cut.
    EXPECT_EQ(sink->drain_ends(), (std::vector<End>{End::AtOnce, End::AtOnce, End::Cut, End::AtOnce, End::Cut,
                                                    End::AtOnce, End::Bound, End::AtOnce, End::Cut}));
}
