// The ALSA backend, played into ALSA's own file PCM (over its null PCM) from a
// configuration the test writes, so no sound card is needed.
#include "platform/waveout_alsa.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/waveout.h"
#include "tests/support/alsa/fake_pcm.h"
#include "tests/support/pcm_format.h"

using namespace quelmo::platform;

namespace {
// This machine has no sound card: a test makes the steerable PCM pass for
// one by answering ALSA's question of its card (below) in its stead.
std::atomic<bool> g_pcm_is_a_card{false};
}  // namespace

extern "C" int snd_pcm_info_get_card(const snd_pcm_info_t* info) {
    using Real = int (*)(const snd_pcm_info_t*);
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "snd_pcm_info_get_card"));
    return g_pcm_is_a_card ? 0 : real(info);
}

namespace {

struct Done {
    std::mutex mutex;
    std::vector<mm::WAVEHDR*> hdrs;
    std::vector<uint32_t> msgs;
    static void callback(uint32_t, uint32_t msg, void* instance, mm::WAVEHDR* hdr) {
        auto* self = static_cast<Done*>(instance);
        std::lock_guard lock(self->mutex);
        self->msgs.push_back(msg);
        if (msg == mm::MM_WOM_DONE) self->hdrs.push_back(hdr);
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return hdrs.size();
    }
};

mm::WAVEFORMATEX stereo16(uint32_t rate) {
    return quelmo::fixtures::pcm_format(16, 2, rate);
}

std::string file_config(const std::string& path) {
    return "pcm.quelmotest {\n"
           "  type file\n"
           "  slave.pcm { type null }\n"
           "  file \"" +
           path +
           "\"\n"
           "  format raw\n"
           "}\n";
}

bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

TEST(AlsaBackend, PlaysIntoFilePcmInOrder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath("out.raw").toStdString();
    AlsaOptions opts;
    opts.pcm_name = "quelmotest";
    opts.config_text = file_config(path);
    auto backend = make_alsa_backend(opts);
    if (backend->device_count() == 0) GTEST_SKIP() << "ALSA cannot open its null PCM on this machine";

    const auto f = stereo16(48000);
    EXPECT_EQ(backend->open(0, &f, kWaveOpenQuery, nullptr, nullptr, nullptr), 0u);
    Done done;
    std::unique_ptr<WaveOutDevice> dev;
    ASSERT_EQ(backend->open(kWaveMapperId, &f, 0, &Done::callback, &done, &dev), 0u);
    ASSERT_EQ(done.msgs.size(), 1u);
    EXPECT_EQ(done.msgs[0], mm::MM_WOM_OPEN);

    // Numbered bytes that are never 0, so silence the backend adds can be told apart.
    constexpr int kBuffers = 12;
    constexpr size_t kBytes = 1920;  // 10 ms
    std::vector<std::vector<char>> data(kBuffers);
    std::vector<mm::WAVEHDR> hdrs(kBuffers);
    std::vector<char> expected;
    int n = 0;
    for (int i = 0; i < kBuffers; ++i) {
        data[i].resize(kBytes);
        for (auto& b : data[i]) b = static_cast<char>(1 + (n++ % 251));
        expected.insert(expected.end(), data[i].begin(), data[i].end());
        hdrs[i].lpData = data[i].data();
        hdrs[i].dwBufferLength = kBytes;
        ASSERT_EQ(dev->prepare(&hdrs[i]), 0u);
    }
    ASSERT_EQ(dev->pause(), 0u);
    for (auto& h : hdrs) ASSERT_EQ(dev->write(&h), 0u);
    ASSERT_EQ(dev->restart(), 0u);
    ASSERT_TRUE(wait_for([&] { return done.count() == kBuffers; }, std::chrono::seconds(5)));
    for (int i = 0; i < kBuffers; ++i) EXPECT_EQ(done.hdrs[i], &hdrs[i]);
    for (auto& h : hdrs) EXPECT_TRUE(h.dwFlags & mm::WHDR_DONE);
    uint32_t pos = 0;
    ASSERT_EQ(dev->get_position(&pos), 0u);
    EXPECT_EQ(pos, kBuffers * kBytes / 4);
    ASSERT_EQ(dev->close(), 0u);
    EXPECT_EQ(done.msgs.back(), mm::MM_WOM_CLOSE);
    dev.reset();

    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::vector<char> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::erase(got, 0);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(AlsaBackend, ResetAndCloseRules) {
    QTemporaryDir dir;
    AlsaOptions opts;
    opts.pcm_name = "quelmotest";
    opts.config_text = file_config(dir.filePath("r.raw").toStdString());
    auto backend = make_alsa_backend(opts);
    if (backend->device_count() == 0) GTEST_SKIP() << "ALSA cannot open its null PCM on this machine";
    const auto f = stereo16(44100);
    Done done;
    std::unique_ptr<WaveOutDevice> dev;
    ASSERT_EQ(backend->open(0, &f, 0, &Done::callback, &done, &dev), 0u);
    std::vector<char> data(4000, 3);
    std::vector<mm::WAVEHDR> hdrs(6);
    ASSERT_EQ(dev->pause(), 0u);
    for (auto& h : hdrs) {
        h.lpData = data.data();
        h.dwBufferLength = 4000;
        ASSERT_EQ(dev->prepare(&h), 0u);
        ASSERT_EQ(dev->write(&h), 0u);
    }
    EXPECT_EQ(dev->close(), mm::WAVERR_STILLPLAYING);
    ASSERT_EQ(dev->reset(), 0u);
    EXPECT_EQ(done.count(), hdrs.size());
    uint32_t pos = 1;
    ASSERT_EQ(dev->get_position(&pos), 0u);
    EXPECT_EQ(pos, 0u);
    ASSERT_EQ(dev->close(), 0u);
    // The PCM is gone with the close: nothing reaches it any more.
    EXPECT_EQ(dev->close(), mm::MMSYSERR_INVALHANDLE);
    EXPECT_EQ(dev->pause(), mm::MMSYSERR_INVALHANDLE);
    EXPECT_EQ(dev->restart(), mm::MMSYSERR_INVALHANDLE);
    EXPECT_EQ(dev->reset(), mm::MMSYSERR_INVALHANDLE);
    EXPECT_EQ(dev->write(&hdrs[0]), mm::MMSYSERR_INVALHANDLE);
}

TEST(AlsaBackend, MissingDeviceIsClear) {
    AlsaOptions opts;
    opts.pcm_name = "nosuchdevice";
    opts.config_text = "pcm.other { type null }\n";
    auto backend = make_alsa_backend(opts);
    EXPECT_EQ(backend->device_count(), 0u);
    const auto f = stereo16(44100);
    std::unique_ptr<WaveOutDevice> dev;
    EXPECT_EQ(backend->open(0, &f, 0, nullptr, nullptr, &dev), mm::MMSYSERR_BADDEVICEID);
    WaveOutCaps caps;
    EXPECT_EQ(backend->get_caps(0, &caps), mm::MMSYSERR_BADDEVICEID);
}

// A device that was not there when first counted (a sound server that starts
// after the player) is counted at the next question; one that was found is
// not asked for again. Here the PCM's plugin library comes later.
TEST(AlsaBackend, DevicesAreCountedAgainWhileNoneWasFound) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string fake = quelmo::fixtures::fake_pcm_config();
    const size_t lib = fake.find("lib \"") + 5;
    const std::string real_lib = fake.substr(lib, fake.find('"', lib) - lib);
    const QString later = dir.filePath("libquelmolater.so");
    quelmo::fixtures::fake_pcm_setup({});
    AlsaOptions opts;
    opts.pcm_name = "late";
    opts.config_text =
        "pcm_type.quelmofake { lib \"" + later.toStdString() + "\" }\npcm.late { type quelmofake }\n";
    auto backend = make_alsa_backend(opts);
    EXPECT_EQ(backend->device_count(), 0u);
    EXPECT_EQ(backend->device_count(), 0u);
    ASSERT_TRUE(QFile::link(QString::fromStdString(real_lib), later));
    EXPECT_EQ(backend->device_count(), 1u);
    WaveOutCaps caps;
    EXPECT_EQ(backend->get_caps(0, &caps), mm::MMSYSERR_NOERROR);
    // Found once, it stays found: the count is not taken again.
    const size_t opens = quelmo::fixtures::fake_pcm_opens();
    ASSERT_TRUE(QFile::remove(later));
    EXPECT_EQ(backend->device_count(), 1u);
    EXPECT_EQ(quelmo::fixtures::fake_pcm_opens(), opens);
}

namespace {

constexpr size_t kHeaderFrames = 1200;
constexpr size_t kHeaders = 4;
constexpr size_t kTotal = kHeaders * kHeaderFrames;
// What the PCM's buffer holds: 200 ms at 48 kHz.
constexpr size_t kRingFrames = 9600;

// The backend on the steerable device, set up afresh with `device`.
std::shared_ptr<WaveOutBackend> fake_backend(const quelmo::fixtures::FakePcmOptions& device,
                                             std::chrono::milliseconds keep_open = AlsaOptions{}.keep_open,
                                             unsigned buffer_us = AlsaOptions{}.buffer_us) {
    quelmo::fixtures::fake_pcm_setup(device);
    AlsaOptions opts;
    opts.keep_open = keep_open;
    opts.buffer_us = buffer_us;
    opts.pcm_name = "quelmofake";
    opts.config_text = quelmo::fixtures::fake_pcm_config();
    // The frame counts of these tests are worked out for periods of 10 ms
    // (480 frames); the writer's rules go by its period, whatever its length.
    opts.period_us = 10000;
    return make_alsa_backend(opts);
}

// The player asks before every open: a format the device took once is
// answered without opening it again (on PipeWire each open makes a stream),
// one it refused is asked of the device each time, and an open always
// opens it. No stream is kept here past the question, so none answers it.
TEST(AlsaBackend, AFormatTheDeviceTookIsAnsweredWithoutOpeningItAgain) {
    auto backend = fake_backend({}, std::chrono::milliseconds(0));
    ASSERT_EQ(backend->device_count(), 1u);
    const auto none_kept = [] {
        return wait_for([] { return quelmo::fixtures::fake_pcm_open_now() == 0; }, std::chrono::seconds(2));
    };
    const size_t before = quelmo::fixtures::fake_pcm_opens();
    const auto opened = [&] { return quelmo::fixtures::fake_pcm_opens() - before; };
    const auto query = [&](const mm::WAVEFORMATEX& f) {
        return backend->open(kWaveMapperId, &f, kWaveOpenQuery, nullptr, nullptr, nullptr);
    };
    const auto at48 = stereo16(48000), at44 = stereo16(44100);
    const auto mono = quelmo::fixtures::pcm_format(16, 1, 48000);  // the device plays stereo only
    EXPECT_EQ(query(at48), 0u);
    EXPECT_EQ(opened(), 1u);
    ASSERT_TRUE(none_kept());
    EXPECT_EQ(query(at48), 0u);
    EXPECT_EQ(opened(), 1u) << "asked the device again";
    EXPECT_EQ(query(at44), 0u);
    EXPECT_EQ(opened(), 2u);
    EXPECT_EQ(query(mono), mm::WAVERR_BADFORMAT);
    EXPECT_EQ(query(mono), mm::WAVERR_BADFORMAT);
    EXPECT_EQ(opened(), 4u) << "a refusal was remembered";
    Done done;
    std::unique_ptr<WaveOutDevice> dev;
    ASSERT_EQ(backend->open(kWaveMapperId, &at48, 0, &Done::callback, &done, &dev), 0u);
    EXPECT_EQ(opened(), 5u);
    EXPECT_EQ(dev->close(), 0u);
    ASSERT_TRUE(none_kept());
    EXPECT_EQ(query(at48), 0u);
    EXPECT_EQ(opened(), 5u) << "asked the device again after an open";
}

// A device that is gone by the time it is set up (unplugged, or its server
// gone) refused no format: the question and the open say it is missing, as
// an open that cannot reach it at all does. A format it cannot take is still
// refused as such.
TEST(AlsaBackend, ADeviceGoneAtItsSetUpIsMissingNotRefusingTheFormat) {
    for (const auto how : {quelmo::fixtures::Unplug::Server, quelmo::fixtures::Unplug::Card}) {
        auto backend = fake_backend({}, std::chrono::milliseconds(0));
        ASSERT_EQ(backend->device_count(), 1u);
        quelmo::fixtures::fake_pcm_unplug(how);
        const auto at48 = stereo16(48000);
        const auto mono = quelmo::fixtures::pcm_format(16, 1, 48000);
        EXPECT_EQ(backend->open(kWaveMapperId, &at48, kWaveOpenQuery, nullptr, nullptr, nullptr),
                  mm::MMSYSERR_NODRIVER);
        Done done;
        std::unique_ptr<WaveOutDevice> dev;
        EXPECT_EQ(backend->open(kWaveMapperId, &at48, 0, &Done::callback, &done, &dev),
                  mm::MMSYSERR_NODRIVER);
        EXPECT_EQ(dev, nullptr);
        EXPECT_EQ(backend->open(kWaveMapperId, &mono, kWaveOpenQuery, nullptr, nullptr, nullptr),
                  mm::WAVERR_BADFORMAT);
    }
}

// The player closes the device after each cart and opens it for the next:
// the closed device's stream serves the next open of its format (on a sound
// server a new stream waits to be linked before a frame is heard), as does
// the one the question before the first open set up. Another format closes
// it before the device is opened again (a device may take one stream at a
// time), and it is closed when its moment has passed.
TEST(AlsaBackend, AClosedStreamServesTheNextOpenOfItsFormatForAMoment) {
    namespace fx = quelmo::fixtures;
    auto backend = fake_backend({}, std::chrono::milliseconds(300));
    ASSERT_EQ(backend->device_count(), 1u);
    const size_t before = fx::fake_pcm_opens();
    const auto opened = [&] { return fx::fake_pcm_opens() - before; };
    const auto at48 = stereo16(48000), at44 = stereo16(44100);
    ASSERT_EQ(backend->open(kWaveMapperId, &at48, kWaveOpenQuery, nullptr, nullptr, nullptr), 0u);
    std::vector<int16_t> carts;
    for (int16_t cart = 1; cart <= 3; ++cart) {
        Done done;
        std::unique_ptr<WaveOutDevice> dev;
        ASSERT_EQ(backend->open(kWaveMapperId, &at48, 0, &Done::callback, &done, &dev), 0u);
        std::vector<int16_t> audio(kHeaderFrames * 2, static_cast<int16_t>(100 * cart));
        mm::WAVEHDR h{};
        h.lpData = reinterpret_cast<char*>(audio.data());
        h.dwBufferLength = kHeaderFrames * 4;
        ASSERT_EQ(dev->prepare(&h), 0u);
        ASSERT_EQ(dev->write(&h), 0u);
        ASSERT_TRUE(wait_for(
            [&] {
                fx::fake_pcm_play(480);
                return done.count() == 1 && fx::fake_pcm_held() == 0;
            },
            std::chrono::seconds(5)));
        ASSERT_EQ(dev->reset(), 0u);
        ASSERT_EQ(dev->close(), 0u);
        carts.insert(carts.end(), audio.begin(), audio.end());
    }
    EXPECT_EQ(opened(), 1u) << "a stream was made for a cart";
    std::vector<int16_t> heard = fx::fake_pcm_heard();
    std::erase(heard, int16_t{0});
    EXPECT_TRUE(heard == carts) << "each cart whole, in turn, on the one stream";
    EXPECT_EQ(fx::fake_pcm_open_now(), 1u);

    Done done;
    std::unique_ptr<WaveOutDevice> dev;
    ASSERT_EQ(backend->open(kWaveMapperId, &at44, 0, &Done::callback, &done, &dev), 0u);
    EXPECT_EQ(opened(), 2u);
    // (Closed on the closing thread.)
    EXPECT_TRUE(wait_for([] { return fx::fake_pcm_open_now() == 1; }, std::chrono::seconds(2)))
        << "the other format's stream was left open";
    ASSERT_EQ(dev->close(), 0u);
    EXPECT_EQ(fx::fake_pcm_open_now(), 1u);
    EXPECT_TRUE(wait_for([] { return fx::fake_pcm_open_now() == 0; }, std::chrono::seconds(3)))
        << "the stream was kept open past its moment";
}

// On a device that takes one stream at a time, an open that comes while the
// kept stream is being closed (its moment has just passed, or it is of
// another format) waits for the close instead of finding the device busy,
// whether the device answers EBUSY or EAGAIN meanwhile.
struct OneStreamCase {
    const char* name;
    int busy_error;
    bool other_format;  // the open that follows is of another format, at once
};

void PrintTo(const OneStreamCase& c, std::ostream* os) {
    *os << c.name;
}

class AlsaOneStreamDevice : public ::testing::TestWithParam<OneStreamCase> {};

TEST_P(AlsaOneStreamDevice, AnOpenWaitsForTheKeptStreamsClose) {
    namespace fx = quelmo::fixtures;
    const OneStreamCase& c = GetParam();
    fx::FakePcmOptions device;
    device.one_open = true;
    device.close_ms = 60;
    device.busy_error = c.busy_error;
    auto backend = fake_backend(device, std::chrono::milliseconds(c.other_format ? 2000 : 50));
    ASSERT_EQ(backend->device_count(), 1u);
    const auto at48 = stereo16(48000), at44 = stereo16(44100);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        Done done;
        std::unique_ptr<WaveOutDevice> dev;
        ASSERT_EQ(backend->open(kWaveMapperId, &at48, 0, &Done::callback, &done, &dev), 0u);
        ASSERT_EQ(dev->close(), 0u);
        if (!c.other_format) {
            ASSERT_TRUE(wait_for([] { return fx::fake_pcm_closing(); }, std::chrono::seconds(2)))
                << "the kept stream was never closed";
        }
        EXPECT_EQ(
            backend->open(kWaveMapperId, c.other_format ? &at44 : &at48, 0, &Done::callback, &done, &dev), 0u)
            << "the device was busy with the stream being closed";
        if (dev) {
            ASSERT_EQ(dev->close(), 0u);
        }
        // Of another format, its stream is kept, and the next open is of
        // the other format again.
        if (!c.other_format) {
            ASSERT_TRUE(wait_for([] { return fx::fake_pcm_open_now() == 0; }, std::chrono::seconds(2)));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, AlsaOneStreamDevice,
                         ::testing::Values(OneStreamCase{"BusyThenTheSameFormat", -EBUSY, false},
                                           OneStreamCase{"AgainThenTheSameFormat", -EAGAIN, false},
                                           OneStreamCase{"BusyThenAnotherFormat", -EBUSY, true},
                                           OneStreamCase{"AgainThenAnotherFormat", -EAGAIN, true}),
                         [](const ::testing::TestParamInfo<OneStreamCase>& info) {
                             return std::string(info.param.name);
                         });

// The open of another format than the kept stream's leaves its close to the
// closing thread: the open runs on the user-interface thread, and a close
// can take long (here 0.3 s). The kept stream is still open as the open
// returns, and let go of soon after.
TEST(AlsaBackend, AnOpenOfAnotherFormatLeavesTheKeptStreamsCloseToTheClosingThread) {
    namespace fx = quelmo::fixtures;
    fx::FakePcmOptions device;
    device.close_ms = 300;
    auto backend = fake_backend(device);
    ASSERT_EQ(backend->device_count(), 1u);
    const auto at48 = stereo16(48000), at44 = stereo16(44100);
    Done done;
    std::unique_ptr<WaveOutDevice> dev;
    ASSERT_EQ(backend->open(kWaveMapperId, &at48, 0, &Done::callback, &done, &dev), 0u);
    ASSERT_EQ(dev->close(), 0u);
    ASSERT_EQ(backend->open(kWaveMapperId, &at44, 0, &Done::callback, &done, &dev), 0u);
    EXPECT_EQ(fx::fake_pcm_open_now(), 2u) << "the kept stream was closed by the open";
    EXPECT_TRUE(wait_for([] { return fx::fake_pcm_open_now() == 1; }, std::chrono::seconds(2)))
        << "the kept stream was never closed";
    ASSERT_EQ(dev->reset(), 0u);
    ASSERT_EQ(dev->close(), 0u);
}

// On a device that takes many streams (a sound server), an open goes ahead
// at once while the kept stream's close is still under way: the open runs on
// the user-interface thread, and a close can take long. Here it takes a
// second, so an open that waited for it would reach the device only after.
TEST(AlsaBackend, AnOpenDoesNotWaitForACloseOnADeviceOfManyStreams) {
    namespace fx = quelmo::fixtures;
    fx::FakePcmOptions device;
    device.close_ms = 1000;
    auto backend = fake_backend(device, std::chrono::milliseconds(50));
    ASSERT_EQ(backend->device_count(), 1u);
    const auto at48 = stereo16(48000);
    Done done;
    std::unique_ptr<WaveOutDevice> dev;
    ASSERT_EQ(backend->open(kWaveMapperId, &at48, 0, &Done::callback, &done, &dev), 0u);
    ASSERT_EQ(dev->close(), 0u);
    ASSERT_TRUE(wait_for([] { return fx::fake_pcm_closing(); }, std::chrono::seconds(2)))
        << "the kept stream was never closed";
    ASSERT_EQ(backend->open(kWaveMapperId, &at48, 0, &Done::callback, &done, &dev), 0u);
    EXPECT_EQ(fx::fake_pcm_opens_while_closing(), 1u) << "the open waited for the close";
    ASSERT_EQ(dev->close(), 0u);
    ASSERT_TRUE(wait_for([] { return fx::fake_pcm_open_now() == 0; }, std::chrono::seconds(5)));
}

// A PCM that plays into a sound card directly is closed with its device and
// after the format question: another program on the card would find it busy
// while it was kept, and nothing is gained there.
TEST(AlsaBackend, AStreamOnACardIsNotKept) {
    namespace fx = quelmo::fixtures;
    struct AsACard {
        AsACard() { g_pcm_is_a_card = true; }
        ~AsACard() { g_pcm_is_a_card = false; }
    } as_a_card;
    auto backend = fake_backend({});
    ASSERT_EQ(backend->device_count(), 1u);
    const auto at48 = stereo16(48000);
    ASSERT_EQ(backend->open(kWaveMapperId, &at48, kWaveOpenQuery, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(fx::fake_pcm_open_now(), 0u) << "the question's stream was kept";
    Done done;
    std::unique_ptr<WaveOutDevice> dev;
    ASSERT_EQ(backend->open(kWaveMapperId, &at48, 0, &Done::callback, &done, &dev), 0u);
    ASSERT_EQ(dev->close(), 0u);
    EXPECT_EQ(fx::fake_pcm_open_now(), 0u) << "the closed device's stream was kept";
}

// A stream is started once it holds two periods, so that a refill that comes
// late finds it still playing; one the player sends no more for starts at
// once, and one whose player goes quiet starts a period after its first
// audio. Periods of 500 ms here keep the wait apart from a slow machine's.
TEST(AlsaStartOnAFakeDevice, AStreamStartsOnceItHoldsTwoPeriodsOrNoMoreComes) {
    namespace fx = quelmo::fixtures;
    fx::fake_pcm_setup({});
    AlsaOptions opts;
    opts.pcm_name = "quelmofake";
    opts.config_text = fx::fake_pcm_config();
    opts.period_us = 500000;
    opts.buffer_us = 2000000;
    auto backend = make_alsa_backend(opts);
    const auto f = stereo16(48000);
    constexpr size_t kPeriod = 24000, kPiece = 4800;
    std::vector<int16_t> audio(3 * kPeriod * 2, 1000);
    std::vector<mm::WAVEHDR> hdrs(audio.size() / 2 / kPiece);
    for (size_t i = 0; i < hdrs.size(); ++i) {
        hdrs[i] = mm::WAVEHDR{};
        hdrs[i].lpData = reinterpret_cast<char*>(audio.data() + i * kPiece * 2);
        hdrs[i].dwBufferLength = kPiece * 4;
    }
    enum class Then { MoreCome, NoMore, Nothing, PausedPastAPeriod };
    for (const Then then : {Then::MoreCome, Then::NoMore, Then::Nothing, Then::PausedPastAPeriod}) {
        SCOPED_TRACE(static_cast<int>(then));
        Done done;
        std::unique_ptr<WaveOutDevice> dev;
        ASSERT_EQ(backend->open(kWaveMapperId, &f, 0, &Done::callback, &done, &dev), 0u);
        for (auto& h : hdrs) ASSERT_EQ(dev->prepare(&h), 0u);
        ASSERT_EQ(dev->write(&hdrs[0]), 0u);
        ASSERT_TRUE(wait_for([] { return fx::fake_pcm_held() == kPiece; }, std::chrono::seconds(2)));
        EXPECT_FALSE(fx::fake_pcm_running()) << "started on a fifth of a period";
        auto at = std::chrono::steady_clock::now();
        if (then == Then::MoreCome) {
            for (size_t i = 1; i < 2 * kPeriod / kPiece; ++i) ASSERT_EQ(dev->write(&hdrs[i]), 0u);
            EXPECT_TRUE(wait_for([] { return fx::fake_pcm_running(); }, std::chrono::milliseconds(250)))
                << "not started with two periods in";
        } else if (then == Then::NoMore) {
            dev->no_more();
            EXPECT_TRUE(wait_for([] { return fx::fake_pcm_running(); }, std::chrono::milliseconds(250)))
                << "a short sound waited";
        } else {
            if (then == Then::PausedPastAPeriod) {
                // Paused while it waits to start, and restarted past its
                // period: it waits for its period afresh.
                ASSERT_EQ(dev->pause(), 0u);
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
                ASSERT_EQ(dev->restart(), 0u);
                at = std::chrono::steady_clock::now();
            }
            EXPECT_TRUE(wait_for([] { return fx::fake_pcm_running(); }, std::chrono::seconds(3)))
                << "a sound with no more to come never started";
            EXPECT_GE(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(400));
        }
        ASSERT_EQ(dev->reset(), 0u);
        ASSERT_EQ(dev->close(), 0u);
    }
}

// A device that plays only when the test says so, with buffers of 25 ms
// written to it (four unless said otherwise: 100 ms).
struct FakeDeviceRun {
    explicit FakeDeviceRun(const quelmo::fixtures::FakePcmOptions& device, size_t headers = kHeaders,
                           size_t written = kHeaders, size_t frames_per_header = kHeaderFrames)
        : backend(fake_backend(device)),
          header_frames(frames_per_header),
          total(headers * frames_per_header),
          first_written(written) {
        // Samples that are never 0, so the silence the backend adds is told apart.
        audio.resize(total * 2);
        for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<int16_t>(1 + (i * 7919) % 30011);
    }

    // Opens the device and prepares the buffers.
    void open() {
        ASSERT_EQ(backend->device_count(), 1u);
        const auto f = stereo16(48000);
        ASSERT_EQ(backend->open(kWaveMapperId, &f, 0, &Done::callback, &done, &dev), 0u);
        hdrs.assign(total / header_frames, mm::WAVEHDR{});
        for (size_t i = 0; i < hdrs.size(); ++i) {
            hdrs[i].lpData = reinterpret_cast<char*>(audio.data() + i * header_frames * 2);
            hdrs[i].dwBufferLength = static_cast<uint32_t>(header_frames * 4);
            ASSERT_EQ(dev->prepare(&hdrs[i]), 0u);
        }
    }

    // Opens the device and writes the first `written` buffers; the PCM then
    // holds as much of them as it can.
    void start() {
        ASSERT_NO_FATAL_FAILURE(open());
        for (size_t i = 0; i < first_written; ++i) ASSERT_EQ(dev->write(&hdrs[i]), 0u);
        // The writer starts the stream just after its write (a buffer is
        // more than two periods here). What reached the device is held, or
        // heard where the device plays by itself.
        const size_t in_pcm = std::min(first_written * header_frames, kRingFrames);
        ASSERT_TRUE(wait_for(
            [&] {
                namespace fx = quelmo::fixtures;
                return fx::fake_pcm_held() + fx::fake_pcm_heard().size() / 2 >= in_pcm &&
                       fx::fake_pcm_running();
            },
            std::chrono::seconds(5)));
    }

    // Writes the buffers not yet written.
    void write_the_rest() {
        for (size_t i = first_written; i < hdrs.size(); ++i) ASSERT_EQ(dev->write(&hdrs[i]), 0u);
    }

    uint32_t position() {
        uint32_t pos = 0;
        EXPECT_EQ(dev->get_position(&pos), 0u);
        return pos;
    }

    // The device plays on until every buffer is back.
    bool play_to_the_end() {
        return wait_for(
            [&] {
                quelmo::fixtures::fake_pcm_play(480);
                return done.count() == hdrs.size();
            },
            std::chrono::seconds(5));
    }

    // Every frame heard once, in order, and nothing else but silence.
    void expect_heard_once() {
        ASSERT_EQ(dev->reset(), 0u);
        ASSERT_EQ(dev->close(), 0u);
        std::vector<int16_t> heard = quelmo::fixtures::fake_pcm_heard();
        std::erase(heard, int16_t{0});
        ASSERT_EQ(heard.size(), audio.size()) << "frames heard: " << heard.size() / 2 << " of " << total;
        EXPECT_TRUE(heard == audio);
    }

    // Every frame heard once, in order, but for one run of at most
    // `lost_frames` frames that was never heard.
    void expect_heard_once_but_a_gap(size_t lost_frames) {
        ASSERT_EQ(dev->reset(), 0u);
        ASSERT_EQ(dev->close(), 0u);
        std::vector<int16_t> heard = quelmo::fixtures::fake_pcm_heard();
        std::erase(heard, int16_t{0});
        ASSERT_LE(heard.size(), audio.size()) << "frames heard: " << heard.size() / 2 << " of " << total;
        const size_t lost = audio.size() - heard.size();
        ASSERT_LE(lost, lost_frames * 2) << "frames heard: " << heard.size() / 2 << " of " << total;
        const auto at = std::mismatch(heard.begin(), heard.end(), audio.begin()).first - heard.begin();
        EXPECT_TRUE(std::equal(heard.begin() + at, heard.end(), audio.begin() + at + static_cast<long>(lost)))
            << "heard out of order after frame " << at / 2;
    }

    // Frames of silence heard between the first and the last frame of audio.
    static size_t silence_inside() {
        const std::vector<int16_t> heard = quelmo::fixtures::fake_pcm_heard();
        const auto first = std::find_if(heard.begin(), heard.end(), [](int16_t v) { return v != 0; });
        const auto last = std::find_if(heard.rbegin(), heard.rend(), [](int16_t v) { return v != 0; }).base();
        return first < last ? static_cast<size_t>(std::count(first, last, int16_t{0})) / 2 : 0;
    }

    std::shared_ptr<WaveOutBackend> backend;
    const size_t header_frames;
    const size_t total;
    const size_t first_written;
    Done done;
    std::unique_ptr<WaveOutDevice> dev;
    std::vector<int16_t> audio;
    std::vector<mm::WAVEHDR> hdrs;
};

// A pause: what the device played up to it is the position while paused, and
// the restart plays the rest exactly once, however the device stops.
struct PauseCase {
    const char* name;
    quelmo::fixtures::FakePcmOptions device;
    size_t played_before_pause;  // frames the device plays before the pause
};

void PrintTo(const PauseCase& c, std::ostream* os) {
    *os << c.name;
}

class AlsaPauseOnAFakeDevice : public ::testing::TestWithParam<PauseCase> {};

TEST_P(AlsaPauseOnAFakeDevice, PositionAtThePauseAndNothingPlayedTwice) {
    const PauseCase& c = GetParam();
    FakeDeviceRun run(c.device);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_EQ(quelmo::fixtures::fake_pcm_play(c.played_before_pause), c.played_before_pause);

    ASSERT_EQ(run.dev->pause(), 0u);
    const size_t back = run.done.count();
    EXPECT_LE(back, c.played_before_pause / kHeaderFrames);
    // Past a brief hold the device is held for real, and the position is
    // what it played; no buffer comes back while paused, since the player
    // moves its reader then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(run.position(), c.played_before_pause);
    EXPECT_EQ(quelmo::fixtures::fake_pcm_play(kHeaderFrames), 0u) << "the device plays on while paused";
    EXPECT_EQ(run.position(), c.played_before_pause);
    EXPECT_EQ(run.done.count(), back) << "a buffer came back while paused";

    ASSERT_EQ(run.dev->restart(), 0u);
    ASSERT_TRUE(run.play_to_the_end()) << run.done.count() << " of " << kHeaders << " done after the restart";
    EXPECT_EQ(run.position(), kTotal);
    run.expect_heard_once();
}

// Positions of the heard samples in `audio` (whose samples all differ), in
// the order heard; silence left out.
std::vector<size_t> heard_positions(const std::vector<int16_t>& audio) {
    std::vector<size_t> at(32768, SIZE_MAX);
    for (size_t i = 0; i < audio.size(); ++i) at[static_cast<size_t>(audio[i])] = i;
    std::vector<size_t> out;
    for (int16_t v : quelmo::fixtures::fake_pcm_heard())
        if (v != 0) out.push_back(at[static_cast<size_t>(v)]);
    return out;
}

// A stream suspended under the player (the machine went to sleep) and then
// paused: at the resume, nothing the device took is heard again; a gap is
// risked rather than a repeat.
TEST(AlsaPauseOnASuspendedStream, PlaysNothingTwiceAfterTheResume) {
    FakeDeviceRun run({true, 960, false});
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_EQ(quelmo::fixtures::fake_pcm_play(2000), 2000u);
    quelmo::fixtures::fake_pcm_suspend();
    ASSERT_TRUE(wait_for([] { return quelmo::fixtures::fake_pcm_suspended(); }, std::chrono::seconds(2)));
    ASSERT_EQ(run.dev->pause(), 0u);
    EXPECT_GE(run.position(), 2000u);
    ASSERT_EQ(run.dev->restart(), 0u);
    ASSERT_TRUE(run.play_to_the_end()) << run.done.count() << " of " << kHeaders << " done after the restart";
    const std::vector<size_t> heard = heard_positions(run.audio);
    for (size_t i = 1; i < heard.size(); ++i) {
        ASSERT_LT(heard[i - 1], heard[i]) << "sample " << heard[i] << " heard again after " << heard[i - 1];
    }
    ASSERT_EQ(run.dev->reset(), 0u);
    ASSERT_EQ(run.dev->close(), 0u);
}

// The player holds the output for a reader's seek (Fwd, Rew) and restarts it
// within milliseconds: such a hold never reaches the device, which plays on
// through it, so a sound server never sees the stream stop. A pause that
// lasts holds the device at once all the same, and the restart plays on from
// the very frame where it stopped.
TEST(AlsaPauseOnAFakeDevice, ABriefHoldNeverReachesTheDeviceAndARealPauseDoes) {
    FakeDeviceRun run({});
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_EQ(quelmo::fixtures::fake_pcm_play(960), 960u);
    size_t played = 960;
    int on_time = 0;
    for (int i = 0; i < 5; ++i) {
        const auto at = std::chrono::steady_clock::now();
        ASSERT_EQ(run.dev->pause(), 0u);
        const bool held = quelmo::fixtures::fake_pcm_paused();
        const size_t through = quelmo::fixtures::fake_pcm_play(96);
        // Only where the test itself was not held up past a brief hold.
        if (std::chrono::steady_clock::now() - at < std::chrono::milliseconds(10)) {
            ++on_time;
            EXPECT_FALSE(held) << "a brief hold reached the device";
            EXPECT_EQ(through, 96u) << "the device stopped in a brief hold";
        }
        played += through;
        ASSERT_EQ(run.dev->restart(), 0u);
        ASSERT_EQ(quelmo::fixtures::fake_pcm_play(96), 96u);
        played += 96;
    }
    EXPECT_GT(on_time, 0) << "the machine was too busy to time a brief hold";
    EXPECT_EQ(quelmo::fixtures::fake_pcm_drops(), 0u);

    // The device takes the rest of the second buffer in the moment before it
    // is held: that buffer still waits for the restart, since the player
    // moves its reader while paused.
    // (A round the test was held up in played less: the device plays up to there.)
    ASSERT_LE(played, 2 * kHeaderFrames - 480);
    played += quelmo::fixtures::fake_pcm_play(2 * kHeaderFrames - 480 - played);
    ASSERT_EQ(played, 2 * kHeaderFrames - 480);
    ASSERT_EQ(run.dev->pause(), 0u);
    const size_t back = run.done.count();
    played += quelmo::fixtures::fake_pcm_play(480);
    EXPECT_TRUE(wait_for([] { return quelmo::fixtures::fake_pcm_paused(); }, std::chrono::milliseconds(100)))
        << "a pause that lasts did not hold the device";
    EXPECT_EQ(quelmo::fixtures::fake_pcm_play(kHeaderFrames), 0u) << "the device plays on while paused";
    EXPECT_EQ(run.position(), played);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(run.done.count(), back) << "a buffer came back while paused";
    ASSERT_EQ(run.dev->restart(), 0u);
    ASSERT_TRUE(run.play_to_the_end()) << run.done.count() << " of " << kHeaders << " done after the restart";
    EXPECT_EQ(run.position(), kTotal);
    run.expect_heard_once();
}

// The end of a playback: with every header done, the device still holds the
// silence that kept it running (a sound server, what it had not yet played).
// A drain waits until it has played out, ends at once on a reset, and gives
// up on a device that never plays, after what it held plus its margin.
TEST(AlsaDrainOnAFakeDevice, WaitsForThePlayOutEndsOnAResetAndIsBounded) {
    auto backend = fake_backend({});
    ASSERT_EQ(backend->device_count(), 1u);
    const auto f = stereo16(48000);
    Done done;
    std::unique_ptr<WaveOutDevice> dev;
    ASSERT_EQ(backend->open(kWaveMapperId, &f, 0, &Done::callback, &done, &dev), 0u);
    std::vector<int16_t> audio(kHeaderFrames * 2, 1000);
    mm::WAVEHDR h{};
    h.lpData = reinterpret_cast<char*>(audio.data());
    h.dwBufferLength = kHeaderFrames * 4;
    ASSERT_EQ(dev->prepare(&h), 0u);

    enum class End { PlayedOut, Reset, NeverPlayed };
    for (End end : {End::PlayedOut, End::Reset, End::NeverPlayed}) {
        SCOPED_TRACE(static_cast<int>(end));
        const size_t before = done.count();
        ASSERT_EQ(dev->write(&h), 0u);
        ASSERT_TRUE(wait_for(
            [&] {
                quelmo::fixtures::fake_pcm_play(480);
                return done.count() == before + 1;
            },
            std::chrono::seconds(5)));
        ASSERT_TRUE(wait_for([] { return quelmo::fixtures::fake_pcm_held() > 0; }, std::chrono::seconds(2)))
            << "no silence after the last header";
        const uint64_t timeouts = alsa_counters().drain_timeouts;
        std::atomic<bool> returned{false};
        std::thread drain([&] {
            EXPECT_EQ(dev->drain(), 0u);
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(returned.load()) << "the drain ended while the device still held frames";
        const auto at = std::chrono::steady_clock::now();
        if (end == End::PlayedOut) {
            EXPECT_TRUE(wait_for(
                [&] {
                    quelmo::fixtures::fake_pcm_play(480);
                    return returned.load();
                },
                std::chrono::seconds(1)));
            EXPECT_EQ(alsa_counters().drain_timeouts, timeouts);
        } else if (end == End::Reset) {
            ASSERT_EQ(dev->reset(), 0u);
            EXPECT_TRUE(wait_for([&] { return returned.load(); }, std::chrono::milliseconds(50)));
            EXPECT_EQ(alsa_counters().drain_timeouts, timeouts);
        } else {
            // What it held (a few periods) and 100 ms.
            EXPECT_TRUE(wait_for([&] { return returned.load(); }, std::chrono::milliseconds(400)));
            EXPECT_GE(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(30));
            EXPECT_EQ(alsa_counters().drain_timeouts, timeouts + 1);
        }
        drain.join();
        ASSERT_EQ(dev->reset(), 0u);
    }
    ASSERT_EQ(dev->close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, AlsaPauseOnAFakeDevice,
                         ::testing::Values(
                             // A sound server whose estimate of what it still holds runs ahead of
                             // the truth on a busy machine, and is exact once the stream is held.
                             PauseCase{"HeldWithALaggingReport", {true, 960, false}, 2000},
                             PauseCase{"DroppedAndWrittenAgain", {false, 0, false}, 2000},
                             // A device that cannot pause, whose running report lags: what it
                             // took is not written again.
                             PauseCase{"DroppedWithALaggingReport", {false, 960, false}, 2000},
                             // The stream had played everything as it was paused.
                             PauseCase{"RunDryAsItIsPaused", {true, 960, true}, kHeaders* kHeaderFrames}),
                         [](const ::testing::TestParamInfo<PauseCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

namespace {

// A stream that stops moving (a sound server starved of time) is started
// afresh from the first frame it did not take: nothing it held is skipped,
// and nothing it took is written again, though a lagging report says it was
// not played. With more audio than the PCM holds, the stall is met while
// audio waits for room, before anything could count the stream played out.
struct StallCase {
    const char* name;
    quelmo::fixtures::FakePcmOptions device;
    size_t headers = kHeaders;
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class AlsaStalledStreamOnAFakeDevice : public ::testing::TestWithParam<StallCase> {};

TEST_P(AlsaStalledStreamOnAFakeDevice, StartsAfreshFromTheFirstFrameNotTakenAndPlaysNothingTwice) {
    namespace fx = quelmo::fixtures;
    // The device plays in the writer's own rounds, so that no hold-up of the
    // test's thread (a busy machine) stalls the stream where the test does
    // not mean it to: 1000 frames once it runs, then nothing until it is
    // started afresh, then a period at each round.
    fx::FakePcmOptions device = GetParam().device;
    device.play_when_read_after_drop = 480;
    FakeDeviceRun run(device, GetParam().headers, GetParam().headers);
    fx::fake_pcm_play_when_read(1000, 1000);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(wait_for([] { return fx::fake_pcm_drops() > 0; }, std::chrono::seconds(3)))
        << "the stalled stream was never started afresh";
    EXPECT_EQ(fx::fake_pcm_drops(), 1u);
    EXPECT_GE(run.position(), 1000u);
    ASSERT_TRUE(run.play_to_the_end()) << run.done.count() << " of " << run.hdrs.size() << " done";
    EXPECT_EQ(run.position(), run.total);
    run.expect_heard_once();
}

INSTANTIATE_TEST_SUITE_P(
    Reports, AlsaStalledStreamOnAFakeDevice,
    ::testing::Values(StallCase{"Exact", {}},
                      // The report says 20 ms more are still to play than
                      // the device holds.
                      StallCase{"Lagging", {true, 960, false}},
                      StallCase{"LaggingWithMoreThanThePcmHolds", {true, 960, false}, 12}),
    [](const ::testing::TestParamInfo<StallCase>& info) { return std::string(info.param.name); });

// The end of a playback on a server that stops updating its report once the
// stream has run out (pipewire-pulse does): the last buffer still comes
// back, a drain ends, and nothing is written again, even long after.
TEST(AlsaStalledStream, AReportThatStopsMovingAtTheEndHasPlayedOut) {
    quelmo::fixtures::FakePcmOptions device;
    device.dry_delay = 960;
    FakeDeviceRun run(device);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(run.play_to_the_end()) << run.done.count() << " of " << kHeaders << " done";
    const uint64_t timeouts = alsa_counters().drain_timeouts;
    std::atomic<bool> returned{false};
    std::thread drain([&] {
        EXPECT_EQ(run.dev->drain(), 0u);
        returned = true;
    });
    // The device plays at about its rate from here on, whatever it is given:
    // through the drain and past the stall limit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    while (std::chrono::steady_clock::now() < end) {
        quelmo::fixtures::fake_pcm_play(480);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(returned.load());
    drain.join();
    EXPECT_EQ(alsa_counters().drain_timeouts, timeouts);
    EXPECT_EQ(run.position(), kTotal);
    EXPECT_EQ(quelmo::fixtures::fake_pcm_drops(), 0u);
    run.expect_heard_once();
}

// The end of a playback on a server whose report runs 20 ms behind while it
// plays and stops moving once it has run out: with everything written, what
// the device took is counted played once the report has rested for longer
// than the rest takes to play, well before the stall limit would start the
// stream afresh.
TEST(AlsaStalledStream, WhatTheDeviceTookCountsPlayedOnceTheReportRestsLongEnough) {
    quelmo::fixtures::FakePcmOptions device;
    device.running_delay_excess = 960;
    device.dry_delay = 960;
    FakeDeviceRun run(device);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(run.play_to_the_end()) << run.done.count() << " of " << kHeaders << " done";
    // The device stands still from here on.
    EXPECT_TRUE(wait_for([&] { return run.position() == kTotal; }, std::chrono::milliseconds(450)))
        << "position " << run.position() << " of " << kTotal;
    EXPECT_EQ(quelmo::fixtures::fake_pcm_drops(), 0u) << "counted only by a fresh start";
    run.expect_heard_once();
}

// A device that never moves again does not hold its buffers for ever.
TEST(AlsaStalledStream, ADeviceThatStaysStillIsGivenUpOn) {
    FakeDeviceRun run({});
    ASSERT_NO_FATAL_FAILURE(run.start());
    EXPECT_TRUE(wait_for([&] { return run.done.count() == kHeaders; }, std::chrono::seconds(6)))
        << run.done.count() << " of " << kHeaders << " done";
    ASSERT_EQ(run.dev->reset(), 0u);
    ASSERT_EQ(run.dev->close(), 0u);
}

// A device that is gone (unplugged) while it plays: its PCM fails however
// it is recovered, through a sound server's plugin or as a card opened
// directly (whose pointer still answers). Every buffer comes back, and the
// next write and the drain fail, so the player stops with an error; reset
// and close still work.
class AlsaGoneDevice : public ::testing::TestWithParam<quelmo::fixtures::Unplug> {};

TEST_P(AlsaGoneDevice, BuffersComeBackAndTheNextWriteFails) {
    FakeDeviceRun run({}, kHeaders + 1);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_EQ(quelmo::fixtures::fake_pcm_play(1000), 1000u);
    ASSERT_EQ(run.dev->write(&run.hdrs[kHeaders]), 0u);
    quelmo::fixtures::fake_pcm_unplug(GetParam());
    EXPECT_TRUE(wait_for([&] { return run.done.count() == kHeaders + 1; }, std::chrono::seconds(3)))
        << run.done.count() << " of " << kHeaders + 1 << " done";
    EXPECT_EQ(run.dev->write(&run.hdrs[0]), mm::MMSYSERR_NODRIVER);
    EXPECT_EQ(run.dev->drain(), mm::MMSYSERR_NODRIVER);
    EXPECT_EQ(run.dev->reset(), 0u);
    EXPECT_EQ(run.dev->close(), 0u);
    EXPECT_EQ(quelmo::fixtures::fake_pcm_open_now(), 0u)
        << "a failed device's PCM was kept for the next open";
}

// A device that says it is gone (ENODEV) is given up on in the round that
// meets it, not after the second of failures that a device which does not
// say so is given: here one unplugged while paused, with a buffer waiting,
// at the restart.
TEST_P(AlsaGoneDevice, OneThatSaysSoIsGivenUpOnAtOnce) {
    FakeDeviceRun run({}, kHeaders + 1);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_EQ(quelmo::fixtures::fake_pcm_play(1000), 1000u);
    ASSERT_EQ(run.dev->pause(), 0u);
    ASSERT_TRUE(wait_for([] { return quelmo::fixtures::fake_pcm_paused(); }, std::chrono::seconds(2)));
    ASSERT_EQ(run.dev->write(&run.hdrs[kHeaders]), 0u);
    quelmo::fixtures::fake_pcm_unplug(GetParam());
    const uint64_t rounds = alsa_counters().writer_wakeups;
    ASSERT_EQ(run.dev->restart(), 0u);
    ASSERT_TRUE(wait_for([&] { return run.done.count() == kHeaders + 1; }, std::chrono::seconds(3)))
        << run.done.count() << " of " << kHeaders + 1 << " done";
    EXPECT_LE(alsa_counters().writer_wakeups - rounds, 3u) << "rounds before the device was taken for gone";
    EXPECT_EQ(run.dev->write(&run.hdrs[0]), mm::MMSYSERR_NODRIVER);
    EXPECT_EQ(run.dev->reset(), 0u);
    EXPECT_EQ(run.dev->close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Unplugged, AlsaGoneDevice,
                         ::testing::Values(quelmo::fixtures::Unplug::Server, quelmo::fixtures::Unplug::Card,
                                           quelmo::fixtures::Unplug::Disconnected),
                         [](const ::testing::TestParamInfo<quelmo::fixtures::Unplug>& info) {
                             switch (info.param) {
                                 case quelmo::fixtures::Unplug::Server:
                                     return "ThroughAServer";
                                 case quelmo::fixtures::Unplug::Card:
                                     return "ACard";
                                 default:
                                     return "ACardThatSaysSoInItsState";
                             }
                         });

}  // namespace

namespace {

// One buffer played to its last frame, with the silence that keeps the stream
// running after it still in the device.
struct DrainRun {
    explicit DrainRun(const quelmo::fixtures::FakePcmOptions& device)
        : backend(fake_backend(device)), audio(kHeaderFrames * 2, 1000) {}
    void open() {
        ASSERT_EQ(backend->device_count(), 1u);
        const auto f = stereo16(48000);
        ASSERT_EQ(backend->open(kWaveMapperId, &f, 0, &Done::callback, &done, &dev), 0u);
        for (auto& h : hdrs) {
            h.lpData = reinterpret_cast<char*>(audio.data());
            h.dwBufferLength = kHeaderFrames * 4;
            ASSERT_EQ(dev->prepare(&h), 0u);
        }
    }
    void start() {
        ASSERT_NO_FATAL_FAILURE(open());
        ASSERT_EQ(dev->write(&hdrs[0]), 0u);
        ASSERT_TRUE(wait_for(
            [&] {
                quelmo::fixtures::fake_pcm_play(480);
                return done.count() == 1;
            },
            std::chrono::seconds(5)));
        ASSERT_TRUE(wait_for([] { return quelmo::fixtures::fake_pcm_held() > 0; }, std::chrono::seconds(2)))
            << "no silence after the last header";
    }
    std::shared_ptr<WaveOutBackend> backend;
    Done done;
    std::unique_ptr<WaveOutDevice> dev;
    std::vector<int16_t> audio;
    mm::WAVEHDR hdrs[2]{};
};

// A close or a write that comes while a drain waits on a device that does
// not play: the drain ends at once rather than at its bound, and a new
// buffer is played.
TEST(AlsaDrainOnAFakeDevice, ACloseOrAWriteWhileItWaitsEndsIt) {
    for (const bool close : {true, false}) {
        SCOPED_TRACE(close ? "close" : "write");
        DrainRun run({});
        ASSERT_NO_FATAL_FAILURE(run.start());
        const uint64_t timeouts = alsa_counters().drain_timeouts;
        std::atomic<bool> returned{false};
        std::thread drain([&] {
            run.dev->drain();
            returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(returned.load()) << "the drain did not wait";
        const auto at = std::chrono::steady_clock::now();
        if (close) {
            EXPECT_EQ(run.dev->close(), 0u);
        } else {
            ASSERT_EQ(run.dev->write(&run.hdrs[1]), 0u);
        }
        drain.join();
        // Its bound is what the device holds and 100 ms more.
        EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(100));
        EXPECT_EQ(alsa_counters().drain_timeouts, timeouts) << "the drain waited for its bound";
        if (!close) {
            EXPECT_TRUE(wait_for(
                [&] {
                    quelmo::fixtures::fake_pcm_play(480);
                    return run.done.count() == 2;
                },
                std::chrono::seconds(2)))
                << "the buffer written during the drain was not played";
            ASSERT_EQ(run.dev->reset(), 0u);
            ASSERT_EQ(run.dev->close(), 0u);
        }
    }
}

// Behind the very last buffer silence follows as soon as the device has
// taken most of it, whatever the report says: a server that plays whole
// quanta only then plays the tail (pipewire-pulse held back a cart's last
// 2.7 ms until more came). Behind a buffer that more may follow, silence
// waits for the report: here one that moves at every query, and says 20 ms
// more are still to play than the device holds.
TEST(AlsaDrainOnAFakeDevice, SilenceFollowsTheLastBufferAtOnce) {
    for (const bool last : {false, true}) {
        SCOPED_TRACE(last ? "last" : "more may follow");
        DrainRun run({true, 960, false});
        ASSERT_NO_FATAL_FAILURE(run.open());
        auto& dev = run.dev;
        ASSERT_EQ(dev->write(&run.hdrs[0]), 0u);
        ASSERT_TRUE(wait_for(
            [] {
                return quelmo::fixtures::fake_pcm_held() == kHeaderFrames &&
                       quelmo::fixtures::fake_pcm_running();
            },
            std::chrono::seconds(2)));
        if (last) dev->no_more();
        const uint64_t silence = alsa_counters().silence_frames;
        ASSERT_EQ(quelmo::fixtures::fake_pcm_play(1000), 1000u);
        // A frame at each round of the writer: the report never rests, and
        // the 200 frames left outlast the wait.
        quelmo::fixtures::fake_pcm_play_when_read(1);
        const auto fed = [&] { return alsa_counters().silence_frames > silence; };
        if (last) {
            EXPECT_TRUE(wait_for(fed, std::chrono::seconds(2))) << "no silence behind the last buffer";
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ASSERT_GT(quelmo::fixtures::fake_pcm_held(), 0u) << "the buffer ran out while waiting";
            EXPECT_FALSE(fed()) << "silence behind a buffer that more may follow";
        }
        ASSERT_EQ(dev->reset(), 0u);
        ASSERT_EQ(dev->close(), 0u);
    }
}

// Silence is fed behind audio only where the PCM's own buffer runs low, and
// never before the report has moved since a start or a resume: anywhere else
// it would land inside the stream, between two buffers.
struct FillCase {
    const char* name;
    // Brings the device where the writer must not feed silence; returns the
    // frames the PCM then holds.
    size_t (*arrange)(FakeDeviceRun& run);
    size_t headers_first;  // buffers written before
};

void PrintTo(const FillCase& c, std::ostream* os) {
    *os << c.name;
}

class AlsaFillOnAFakeDevice : public ::testing::TestWithParam<FillCase> {};

TEST_P(AlsaFillOnAFakeDevice, NoSilenceInsideTheStream) {
    const FillCase& c = GetParam();
    FakeDeviceRun run({}, c.headers_first + 1, c.headers_first);
    ASSERT_NO_FATAL_FAILURE(run.start());
    const size_t held = c.arrange(run);
    // Longer than any rest of the report the writer waits for, well short of
    // the stall limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(quelmo::fixtures::fake_pcm_held(), held) << "silence was fed behind the audio";
    // The engine's next buffer comes late, but in time.
    ASSERT_NO_FATAL_FAILURE(run.write_the_rest());
    ASSERT_TRUE(run.play_to_the_end()) << run.done.count() << " of " << run.hdrs.size() << " done";
    EXPECT_EQ(FakeDeviceRun::silence_inside(), 0u);
    run.expect_heard_once();
}

INSTANTIATE_TEST_SUITE_P(Rules, AlsaFillOnAFakeDevice,
                         ::testing::Values(
                             // 100 ms of audio in the PCM, its report moved a few times and then
                             // rests: the PCM has plenty to play.
                             FillCase{"AReportThatRestsWithAudioInThePcm",
                                      [](FakeDeviceRun&) {
                                          for (int i = 0; i < 4; ++i) {
                                              quelmo::fixtures::fake_pcm_play(250);
                                              std::this_thread::sleep_for(std::chrono::milliseconds(15));
                                          }
                                          return kTotal - 1000;
                                      },
                                      kHeaders},
                             // Little left in the PCM: a server starting up has taken most of it
                             // into its own buffer, and its report stays where it was.
                             FillCase{"AReportThatHasNotMovedSinceTheStart",
                                      [](FakeDeviceRun&) {
                                          EXPECT_EQ(quelmo::fixtures::fake_pcm_take(1000), 1000u);
                                          return kHeaderFrames;
                                      },
                                      1},
                             // The same after a pause and a resume, behind a stream that had
                             // played a little.
                             FillCase{"AReportThatHasNotMovedSinceTheResume",
                                      [](FakeDeviceRun& run) {
                                          EXPECT_EQ(quelmo::fixtures::fake_pcm_play(200), 200u);
                                          EXPECT_EQ(quelmo::fixtures::fake_pcm_take(800), 800u);
                                          EXPECT_EQ(run.dev->pause(), 0u);
                                          EXPECT_EQ(run.dev->restart(), 0u);
                                          return kHeaderFrames - 200;
                                      },
                                      1},
                             // The same where the writer saw the report move before the pause,
                             // and the pause held the stream in the device: it rests afresh from
                             // the resume.
                             FillCase{"AReportThatHasNotMovedSinceTheResumeOfAHeldStream",
                                      [](FakeDeviceRun& run) {
                                          EXPECT_EQ(quelmo::fixtures::fake_pcm_play(200), 200u);
                                          std::this_thread::sleep_for(std::chrono::milliseconds(60));
                                          EXPECT_EQ(quelmo::fixtures::fake_pcm_take(800), 800u);
                                          EXPECT_EQ(run.dev->pause(), 0u);
                                          std::this_thread::sleep_for(std::chrono::milliseconds(60));
                                          EXPECT_TRUE(quelmo::fixtures::fake_pcm_paused());
                                          EXPECT_EQ(run.dev->restart(), 0u);
                                          return kHeaderFrames - 200;
                                      },
                                      1}),
                         [](const ::testing::TestParamInfo<FillCase>& info) {
                             return std::string(info.param.name);
                         });

// A header is done once the device has taken its last frame, before it is
// heard (a sound server's own buffer holds it then); the position counts
// only what was heard.
TEST(AlsaDoneOnAFakeDevice, AHeaderIsDoneWhenTakenAndCountedWhenPlayed) {
    FakeDeviceRun run({}, 12, 12);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_EQ(quelmo::fixtures::fake_pcm_take(kHeaderFrames + 100), kHeaderFrames + 100);
    EXPECT_TRUE(wait_for([&] { return run.done.count() == 1; }, std::chrono::milliseconds(300)))
        << run.done.count() << " done";
    EXPECT_EQ(run.position(), 0u);
    EXPECT_EQ(quelmo::fixtures::fake_pcm_play(kHeaderFrames), kHeaderFrames);
    EXPECT_TRUE(wait_for([&] { return run.position() == kHeaderFrames; }, std::chrono::milliseconds(300)))
        << "position " << run.position();
    EXPECT_EQ(run.done.count(), 1u);
    ASSERT_TRUE(run.play_to_the_end()) << run.done.count() << " of " << run.hdrs.size() << " done";
    run.expect_heard_once();
}

// A report of ten seconds still to play does not hold a drain for ten
// seconds: the bound is what the writer itself wrote.
TEST(AlsaDrainOnAFakeDevice, IsBoundedByWhatWasWrittenNotByTheReport) {
    DrainRun run({true, 480000, false});
    ASSERT_NO_FATAL_FAILURE(run.start());
    const uint64_t timeouts = alsa_counters().drain_timeouts;
    std::atomic<bool> returned{false};
    std::thread drain([&] {
        EXPECT_EQ(run.dev->drain(), 0u);
        returned = true;
    });
    EXPECT_TRUE(wait_for([&] { return returned.load(); }, std::chrono::seconds(2)));
    drain.join();
    EXPECT_EQ(alsa_counters().drain_timeouts, timeouts + 1);
    ASSERT_EQ(run.dev->reset(), 0u);
    ASSERT_EQ(run.dev->close(), 0u);
}

// The silence that keeps a running stream going is counted apart where more
// buffers were to follow: heard between two buffers, it is the player's own
// gap, where behind the last one nothing follows it.
TEST(AlsaDrainOnAFakeDevice, SilenceBetweenBuffersIsCountedApartFromSilenceBehindTheLast) {
    for (const bool last : {false, true}) {
        SCOPED_TRACE(last ? "last" : "more may follow");
        DrainRun run({});
        ASSERT_NO_FATAL_FAILURE(run.open());
        const AlsaCounters before = alsa_counters();
        ASSERT_EQ(run.dev->write(&run.hdrs[0]), 0u);
        if (last) run.dev->no_more();
        ASSERT_TRUE(wait_for(
            [&] {
                quelmo::fixtures::fake_pcm_play(480);
                return run.done.count() == 1;
            },
            std::chrono::seconds(5)));
        ASSERT_TRUE(wait_for([] { return quelmo::fixtures::fake_pcm_held() > 0; }, std::chrono::seconds(2)))
            << "no silence after the header";
        const AlsaCounters after = alsa_counters();
        EXPECT_GT(after.silence_frames, before.silence_frames);
        if (last)
            EXPECT_EQ(after.silence_between_frames, before.silence_between_frames);
        else
            EXPECT_EQ(after.silence_between_frames - before.silence_between_frames,
                      after.silence_frames - before.silence_frames);
        ASSERT_EQ(run.dev->reset(), 0u);
        ASSERT_EQ(run.dev->close(), 0u);
    }
}

}  // namespace

namespace {

namespace fx = quelmo::fixtures;

// What a device that fails on demand plays: 48 kHz, buffers of 50 ms.
constexpr size_t kLongHeaderFrames = 2400;

// A healthy server that starts a new stream late: PulseAudio's null sink
// (its "Dummy Output" where a machine has no card) plays a stream that comes
// while it is idle only at its next render, up to 2 s after the start. The
// stream is waited on: a second of audio is heard whole and once, nothing is
// counted played before it is, the stream is never started afresh (it would
// wait anew), and the device is not taken for gone.
TEST(AlsaStalledStream, AStreamTheServerStartsLateIsWaitedOnAndPlaysWhole) {
    fx::FakePcmOptions device;
    device.plays_in_real_time = true;
    device.starts_after_ms = 2000;
    FakeDeviceRun run(device, 20, 20, kLongHeaderFrames);
    ASSERT_NO_FATAL_FAILURE(run.open());
    const auto at = std::chrono::steady_clock::now();
    for (auto& h : run.hdrs) ASSERT_EQ(run.dev->write(&h), 0u);
    ASSERT_TRUE(wait_for([] { return fx::fake_pcm_running(); }, std::chrono::seconds(1))) << "never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    EXPECT_EQ(run.position(), 0u) << "counted played while the device played nothing";
    EXPECT_EQ(run.done.count(), 0u) << "buffers back while the device played nothing";
    ASSERT_TRUE(wait_for([&] { return run.done.count() == run.hdrs.size(); }, std::chrono::seconds(4)))
        << run.done.count() << " of " << run.hdrs.size() << " done";
    // The device took its last buffer no sooner than it can play a second.
    EXPECT_GE(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(2700));
    EXPECT_EQ(run.dev->drain(), 0u);
    EXPECT_EQ(run.position(), run.total);
    EXPECT_EQ(fx::fake_pcm_drops(), 0u) << "started afresh";
    run.expect_heard_once();
}

// A start that fails once is tried again: what the PCM held when it failed
// is heard, every frame of it, and once.
TEST(AlsaFailingStartOnAFakeDevice, OneThatFailsOnceLosesNoFrame) {
    FakeDeviceRun run({}, 4, 4, kLongHeaderFrames);
    ASSERT_NO_FATAL_FAILURE(run.open());
    fx::fake_pcm_fail_starts(1, -EIO);
    for (auto& h : run.hdrs) ASSERT_EQ(run.dev->write(&h), 0u);
    ASSERT_TRUE(wait_for([] { return fx::fake_pcm_running(); }, std::chrono::seconds(2))) << "never started";
    EXPECT_EQ(fx::fake_pcm_failures(), 1u);
    EXPECT_EQ(fx::fake_pcm_drops(), 0u) << "the stream was dropped for one failed start";
    ASSERT_TRUE(run.play_to_the_end()) << run.done.count() << " of " << run.hdrs.size() << " done";
    EXPECT_EQ(run.position(), run.total);
    run.expect_heard_once();
}

// A device that makes its stream anew only at a prepare (ALSA's pulse
// plugin does): its starts fail until the next one. From the second failed
// start in a row the stream is prepared again and what the PCM held is
// written again, so a second of audio is heard whole, and once.
TEST(AlsaFailingStartOnAFakeDevice, OneThatFailsUntilItsNextPrepareLosesNoFrame) {
    FakeDeviceRun run({}, 20, 20, kLongHeaderFrames);
    ASSERT_NO_FATAL_FAILURE(run.open());
    fx::fake_pcm_fail_starts_until_prepare(-EIO);
    for (auto& h : run.hdrs) ASSERT_EQ(run.dev->write(&h), 0u);
    ASSERT_TRUE(run.play_to_the_end()) << run.done.count() << " of " << run.hdrs.size() << " done";
    EXPECT_EQ(fx::fake_pcm_failures(), 2u);
    EXPECT_EQ(run.position(), run.total);
    run.expect_heard_once();
}

// A device that fails for ever without saying it is gone (no ENODEV) is
// given up on once it has failed for a second with no round between in
// which it did all it was asked, or, where it takes every call and runs dry
// at every start, a second after the start since which it has played
// nothing; one whose stream starts and never moves, 3 s after that start
// (a healthy server may start a stream 2 s late). Every buffer comes back,
// none counted as played, and the next write and the drain fail, so the
// player shows its error. Not sooner: what fails once may work when tried
// again.
struct ForeverCase {
    const char* name;
    size_t headers;
    size_t header_frames;
    void (*fail)();
    unsigned buffer_us = AlsaOptions{}.buffer_us;
    std::chrono::milliseconds after{1000};  // given up on this long after the first write
};

void PrintTo(const ForeverCase& c, std::ostream* os) {
    *os << c.name;
}

class AlsaFailingForEverOnAFakeDevice : public ::testing::TestWithParam<ForeverCase> {};

TEST_P(AlsaFailingForEverOnAFakeDevice, IsGivenUpOnInTime) {
    const ForeverCase& c = GetParam();
    FakeDeviceRun run({}, c.headers, c.headers, c.header_frames);
    run.backend = fake_backend({}, AlsaOptions{}.keep_open, c.buffer_us);
    ASSERT_NO_FATAL_FAILURE(run.open());
    c.fail();
    const auto at = std::chrono::steady_clock::now();
    for (auto& h : run.hdrs) ASSERT_EQ(run.dev->write(&h), 0u);
    ASSERT_TRUE(
        wait_for([&] { return run.done.count() == run.hdrs.size(); }, c.after + std::chrono::seconds(3)))
        << run.done.count() << " of " << run.hdrs.size() << " done";
    const auto took = std::chrono::steady_clock::now() - at;
    EXPECT_GE(took, c.after - std::chrono::milliseconds(100)) << "given up on too soon";
    // Well short of what a count that started afresh at each write the
    // device took would come to where its PCM takes writes for two seconds.
    EXPECT_LT(took, c.after + std::chrono::milliseconds(1500)) << "given up on too late";
    EXPECT_EQ(run.dev->write(&run.hdrs[0]), mm::MMSYSERR_NODRIVER);
    EXPECT_EQ(run.dev->drain(), mm::MMSYSERR_NODRIVER);
    EXPECT_EQ(run.position(), 0u) << "counted as played";
    EXPECT_TRUE(fx::fake_pcm_heard().empty());
    EXPECT_EQ(run.dev->reset(), 0u);
    EXPECT_EQ(run.dev->close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AlsaFailingForEverOnAFakeDevice,
    ::testing::Values(
        // Two seconds of audio: the writes go in, and the PCM fills.
        ForeverCase{"EveryStart", 40, kLongHeaderFrames, [] { fx::fake_pcm_fail_starts(SIZE_MAX, -EIO); }},
        // Less than two periods, so each start waits a period first.
        ForeverCase{"EveryStartOfAShortSound", 1, 400, [] { fx::fake_pcm_fail_starts(SIZE_MAX, -EIO); }},
        // A PCM of two seconds, in buffers of a period: each round writes one
        // and its start fails, for two seconds before the PCM is full.
        ForeverCase{"EveryStartWhileAPcmOfTwoSecondsFills", 200, 480,
                    [] { fx::fake_pcm_fail_starts(SIZE_MAX, -EIO); }, 2000000},
        ForeverCase{"EveryWrite", 4, kLongHeaderFrames, [] { fx::fake_pcm_fail_writes(SIZE_MAX, -EIO); }},
        // Prepare, write and start all work, and the stream runs dry at once,
        // having played nothing.
        ForeverCase{"AnUnderrunAtEveryStart", 40, kLongHeaderFrames,
                    [] { fx::fake_pcm_underrun_at_starts(SIZE_MAX); }},
        // The same with one buffer: nothing more is written after the start,
        // and the writer meets the underrun at the pointer, not at a write.
        ForeverCase{"AnUnderrunAtEveryStartOfOneBuffer", 1, kLongHeaderFrames,
                    [] { fx::fake_pcm_underrun_at_starts(SIZE_MAX); }},
        // The stream starts, and its position never moves.
        ForeverCase{"AStreamThatNeverMoves", 40, kLongHeaderFrames, [] {}, AlsaOptions{}.buffer_us,
                    std::chrono::seconds(3)}),
    [](const ::testing::TestParamInfo<ForeverCase>& info) { return std::string(info.param.name); });

// A restart or a reset starts the count afresh: a device that fails for
// ever is given up on a second after it, not a second after its first
// failure. Here its writes fail for 0.3 s before a pause of 0.5 s (the
// writer does nothing while paused) and its restart, or for 0.7 s before a
// reset and the same buffers written again.
class AlsaFailingForEverAcross : public ::testing::TestWithParam<bool> {};

TEST_P(AlsaFailingForEverAcross, ARestartOrAResetCountsAfresh) {
    const bool reset = GetParam();
    FakeDeviceRun run({}, 4, 4, kLongHeaderFrames);
    ASSERT_NO_FATAL_FAILURE(run.open());
    fx::fake_pcm_fail_writes(SIZE_MAX, -EIO);
    for (auto& h : run.hdrs) ASSERT_EQ(run.dev->write(&h), 0u);
    ASSERT_TRUE(wait_for([] { return fx::fake_pcm_failures() > 0; }, std::chrono::seconds(2)));
    std::this_thread::sleep_for(std::chrono::milliseconds(reset ? 700 : 300));
    if (!reset) {
        ASSERT_EQ(run.dev->pause(), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto at = std::chrono::steady_clock::now();
    if (reset) {
        ASSERT_EQ(run.dev->reset(), 0u);
        ASSERT_EQ(run.done.count(), run.hdrs.size());
        for (auto& h : run.hdrs) ASSERT_EQ(run.dev->write(&h), 0u);
    } else {
        ASSERT_EQ(run.dev->restart(), 0u);
    }
    const size_t all = reset ? 2 * run.hdrs.size() : run.hdrs.size();
    ASSERT_TRUE(wait_for([&] { return run.done.count() == all; }, std::chrono::seconds(3)))
        << run.done.count() << " of " << all << " done";
    EXPECT_GE(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(900))
        << "the failures before were counted";
    EXPECT_EQ(run.dev->write(&run.hdrs[0]), mm::MMSYSERR_NODRIVER);
    EXPECT_EQ(run.dev->reset(), 0u);
    EXPECT_EQ(run.dev->close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, AlsaFailingForEverAcross, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "AReset" : "APauseAndARestart";
                         });

// A healthy device, playing in real time, with one error and another one a
// while later: it plays on, however long the time between them, and a pause
// between them starts the count afresh.
struct TransientCase {
    const char* name;
    enum class First { None, Start, SilenceWrite } first;
    unsigned gap_ms;  // between the first error and the second
    bool paused;      // through the gap: the second comes at the restart
    int second;       // the error of the write after the gap
    // Instead: the stream runs dry at the end of the gap, and the write
    // follows its recovery; and then it may run dry again at once as it
    // is started, before it plays anything.
    enum class Second { Write, Underrun, UnderrunThenAtTheStart } how = Second::Write;
};

void PrintTo(const TransientCase& c, std::ostream* os) {
    *os << c.name;
}

class AlsaTransientErrorsOnAFakeDevice : public ::testing::TestWithParam<TransientCase> {};

TEST_P(AlsaTransientErrorsOnAFakeDevice, TwoErrorsApartNeverEndThePlay) {
    using First = TransientCase::First;
    const TransientCase& c = GetParam();
    fx::FakePcmOptions device;
    device.plays_in_real_time = true;
    // Long enough for the pause to come while the writer is still in the
    // failed call, so that no round passes between them.
    device.failure_takes_ms = 50;
    FakeDeviceRun run(device, 3, 1, kLongHeaderFrames);
    if (c.first == First::Start) fx::fake_pcm_fail_starts(1, -EIO);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(wait_for([&] { return run.done.count() == 1; }, std::chrono::seconds(2)));
    if (c.first == First::SilenceWrite) {
        // The stream runs on silence behind the buffer; the player is late,
        // and it underruns at a write of silence.
        fx::fake_pcm_fail_writes(1, -EPIPE);
        ASSERT_TRUE(wait_for([] { return fx::fake_pcm_failures() == 1; }, std::chrono::seconds(2)));
    }
    if (c.paused) {
        ASSERT_EQ(run.dev->pause(), 0u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.gap_ms));
    if (c.how != TransientCase::Second::Write) {
        const size_t before = fx::fake_pcm_failures();
        if (c.how == TransientCase::Second::UnderrunThenAtTheStart) fx::fake_pcm_underrun_at_starts(1);
        fx::fake_pcm_underrun();
        // Written once the writer has met it, so that nothing of the buffer
        // goes into a PCM that has run dry.
        ASSERT_TRUE(wait_for([&] { return fx::fake_pcm_failures() > before; }, std::chrono::seconds(2)));
    } else {
        fx::fake_pcm_fail_writes(1, c.second);
    }
    ASSERT_EQ(run.dev->write(&run.hdrs[1]), 0u);
    if (c.paused) {
        ASSERT_EQ(run.dev->restart(), 0u);
    }
    const size_t errors =
        (c.first == First::None ? 1 : 2) + (c.how == TransientCase::Second::UnderrunThenAtTheStart);
    ASSERT_TRUE(wait_for([&] { return fx::fake_pcm_failures() == errors; }, std::chrono::seconds(2)));
    ASSERT_TRUE(wait_for([&] { return run.done.count() == 2; }, std::chrono::seconds(2)));
    EXPECT_EQ(run.dev->write(&run.hdrs[2]), 0u) << "taken for gone";
    // A stream that runs dry as it is started tells only that it did: the
    // writer passes over what the time since the start let it play (the
    // moment until the writer looked), so as never to write it again. On a
    // slow thread (a sanitizer's) that is a few frames, lost unheard.
    const size_t passed_over =
        c.how == TransientCase::Second::UnderrunThenAtTheStart ? kLongHeaderFrames / 5 : 0;
    ASSERT_TRUE(wait_for([&] { return run.position() + passed_over >= 3 * kLongHeaderFrames; },
                         std::chrono::seconds(2)))
        << "the buffers were not heard: position " << run.position();
    ASSERT_TRUE(wait_for([&] { return run.done.count() == 3; }, std::chrono::seconds(2)));
    // Every frame of audio, and once: the errors cost silence at most.
    if (passed_over == 0)
        run.expect_heard_once();
    else
        run.expect_heard_once_but_a_gap(passed_over);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AlsaTransientErrorsOnAFakeDevice,
    ::testing::Values(TransientCase{"AFailedStartThenAFailedWriteASecondAndAHalfOn",
                                    TransientCase::First::Start, 1500, false, -EPIPE},
                      TransientCase{"AFailedStartThenAFailedWriteAMomentOn", TransientCase::First::Start, 300,
                                    false, -EPIPE},
                      TransientCase{"OneFailedWrite", TransientCase::First::None, 1500, false, -EPIPE},
                      // The machine slept while paused: the first write after the restart
                      // fails.
                      TransientCase{"AnUnderrunThenAPauseOfASecondAndAHalfThenASuspend",
                                    TransientCase::First::SilenceWrite, 1500, true, -ESTRPIPE},
                      TransientCase{"AnUnderrunThenABriefPauseThenASuspend",
                                    TransientCase::First::SilenceWrite, 600, true, -ESTRPIPE},
                      // The stream has played, and runs on silence for a second.
                      TransientCase{"AnUnderrunAfterAQuietSecond", TransientCase::First::None, 1000, false, 0,
                                    TransientCase::Second::Underrun},
                      TransientCase{"AnUnderrunAfterAQuietSecondThenAnotherAtTheStart",
                                    TransientCase::First::None, 1000, false, 0,
                                    TransientCase::Second::UnderrunThenAtTheStart}),
    [](const ::testing::TestParamInfo<TransientCase>& info) { return std::string(info.param.name); });

// An underrun of a device that took frames out of the PCM's buffer before
// its report moved (a server's estimate that lags) is a busy machine's: the
// device has played what it took, so none of it is written again.
TEST(AlsaUnderrunOnAFakeDevice, OneAfterTheDeviceTookFramesRepeatsNothing) {
    FakeDeviceRun run({}, 4, 2, kLongHeaderFrames);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_EQ(fx::fake_pcm_take(3000), 3000u);
    // The writer has seen the first buffer taken.
    ASSERT_TRUE(wait_for([&] { return run.done.count() == 1; }, std::chrono::seconds(2)));
    fx::fake_pcm_underrun();
    ASSERT_TRUE(wait_for([] { return fx::fake_pcm_failures() == 1; }, std::chrono::seconds(2)));
    ASSERT_NO_FATAL_FAILURE(run.write_the_rest());
    ASSERT_TRUE(run.play_to_the_end()) << run.done.count() << " of " << run.hdrs.size() << " done";
    EXPECT_EQ(run.position(), run.total);
    run.expect_heard_once();
}

// Errors spread out while audio plays, with writes the device takes between
// them: a write fails every 300 ms for three seconds, while the player writes
// each buffer again as it comes back. The play never ends.
TEST(AlsaTransientErrorsOnAFakeDevice, ErrorsSpreadOutNeverEndThePlay) {
    fx::FakePcmOptions device;
    device.plays_in_real_time = true;
    FakeDeviceRun run(device, 10, 10, kLongHeaderFrames);
    ASSERT_NO_FATAL_FAILURE(run.start());
    fx::fake_pcm_fail_writes_every(300, -EPIPE);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t back = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::vector<mm::WAVEHDR*> again;
        {
            std::lock_guard lock(run.done.mutex);
            again.assign(run.done.hdrs.begin() + static_cast<long>(back), run.done.hdrs.end());
            back = run.done.hdrs.size();
        }
        for (mm::WAVEHDR* h : again)
            ASSERT_EQ(run.dev->write(h), 0u)
                << "taken for gone after " << fx::fake_pcm_failures() << " errors";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(fx::fake_pcm_failures(), 5u) << "the errors were not made";
    EXPECT_GT(run.position(), 0u);
    ASSERT_EQ(run.dev->reset(), 0u);
    ASSERT_EQ(run.dev->close(), 0u);
}

}  // namespace

namespace {

// A second of audio on a device that plays in real time and runs dry when it
// has played everything written, as the pulse plugin and a card do (its
// status then has the pointer where the writer last read it), while the
// machine is busy: the whole process stands still for a moment, also while
// the server starts the stream late, or the player holds or pauses it.
// Every frame is heard, and once; the device is never taken for gone, and
// nothing is counted played while the device plays nothing.
struct BusyCase {
    const char* name;
    unsigned late_ms = 0;  // the device starts each stream this late
    bool can_pause = true;
    unsigned stop_at_start_ms = 0;  // the process stands still this long just after the start
    // Then, from the first write on: what the test does while it plays.
    void (*meanwhile)(FakeDeviceRun& run) = nullptr;
};

void PrintTo(const BusyCase& c, std::ostream* os) {
    *os << c.name;
}

class AlsaOnABusyMachine : public ::testing::TestWithParam<BusyCase> {};

TEST_P(AlsaOnABusyMachine, EveryFrameIsHeardOnceAndTheDeviceIsNotGone) {
    const BusyCase& c = GetParam();
    fx::FakePcmOptions device;
    device.plays_in_real_time = true;
    device.underrun_when_dry = true;
    device.starts_after_ms = c.late_ms;
    device.can_pause = c.can_pause;
    FakeDeviceRun run(device, 20, 20, kLongHeaderFrames);
    ASSERT_NO_FATAL_FAILURE(run.open());
    fx::fake_pcm_stop_process_at_start(c.stop_at_start_ms);
    for (auto& h : run.hdrs) ASSERT_EQ(run.dev->write(&h), 0u);
    if (c.meanwhile) c.meanwhile(run);
    ASSERT_TRUE(wait_for([&] { return run.done.count() == run.hdrs.size(); }, std::chrono::seconds(6)))
        << run.done.count() << " of " << run.hdrs.size() << " done";
    EXPECT_EQ(run.dev->drain(), 0u) << "taken for gone";
    EXPECT_EQ(run.position(), run.total);
    run.expect_heard_once();
}

// The first sound is heard no later than `by` from `since` (a stream
// started afresh would wait on the late server anew).
void first_sound_by(std::chrono::steady_clock::time_point since, std::chrono::milliseconds by) {
    EXPECT_TRUE(wait_for(
        [] { return !fx::fake_pcm_heard().empty(); },
        std::chrono::duration_cast<std::chrono::milliseconds>(since + by - std::chrono::steady_clock::now())))
        << "the first sound came late";
}

// While the device has played nothing, nothing is counted played.
void nothing_counted_for(FakeDeviceRun& run, std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        if (fx::fake_pcm_heard().empty()) {
            EXPECT_EQ(run.position(), 0u) << "counted played while the device played nothing";
            EXPECT_EQ(run.done.count(), 0u) << "buffers back while the device played nothing";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, AlsaOnABusyMachine,
    ::testing::Values(
        // The healthy cases beside the others.
        BusyCase{"Idle"},
        BusyCase{"IdleWhileTheServerStartsLate", 800, true, 0,
                 [](FakeDeviceRun& run) { nothing_counted_for(run, std::chrono::milliseconds(700)); }},
        // Longer than the PCM holds: the device runs dry meanwhile.
        BusyCase{"StoppedAtTheStart", 0, true, 600},
        BusyCase{"StoppedAtTheStartWhileTheServerStartsLate", 300, true, 600},
        BusyCase{"StoppedLongAtTheStartWhileTheServerStartsLate", 500, true, 1800},
        BusyCase{"StoppedInMidPlay", 0, true, 0,
                 [](FakeDeviceRun&) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                     fx::fake_pcm_stop_process(600);
                 }},
        // Around the moment a late server plays the stream at last.
        BusyCase{"StoppedAsALateServerBeginsToPlay", 750, true, 0,
                 [](FakeDeviceRun&) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(700));
                     fx::fake_pcm_stop_process(250);
                 }},
        BusyCase{"StoppedAgainAndAgain", 0, true, 0,
                 [](FakeDeviceRun&) {
                     for (int i = 0; i < 5; ++i) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(80));
                         fx::fake_pcm_stop_process(120);
                     }
                 }},
        BusyCase{"StoppedAgainAndAgainWhileTheServerStartsLate", 400, true, 0,
                 [](FakeDeviceRun&) {
                     for (int i = 0; i < 5; ++i) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(80));
                         fx::fake_pcm_stop_process(120);
                     }
                 }},
        // A seek's holds while the server has not started the stream yet:
        // the stream never stops, and is still waited on.
        BusyCase{"HeldBrieflyFourTimesWhileTheServerStartsLate", 1500, true, 0,
                 [](FakeDeviceRun& run) {
                     const auto at = std::chrono::steady_clock::now();
                     for (int i = 0; i < 4; ++i) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(100));
                         EXPECT_EQ(run.dev->pause(), 0u);
                         std::this_thread::sleep_for(std::chrono::milliseconds(10));
                         EXPECT_EQ(run.dev->restart(), 0u);
                     }
                     nothing_counted_for(run, std::chrono::milliseconds(300));
                     first_sound_by(at, std::chrono::milliseconds(1500 + 200));
                 }},
        // A pause while the server has not started the stream yet, on a
        // device that holds its stream: the late start goes on after it.
        BusyCase{"PausedWhileTheServerStartsLate", 1500, true, 0,
                 [](FakeDeviceRun& run) {
                     const auto at = std::chrono::steady_clock::now();
                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                     EXPECT_EQ(run.dev->pause(), 0u);
                     std::this_thread::sleep_for(std::chrono::milliseconds(500));
                     EXPECT_EQ(run.dev->restart(), 0u);
                     nothing_counted_for(run, std::chrono::milliseconds(400));
                     first_sound_by(at, std::chrono::milliseconds(1500 + 500 + 200));
                 }},
        // The same pause, longer than the wait for a late server: the time it
        // stood held is no part of that wait.
        BusyCase{"PausedLongWhileTheServerStartsLate", 1500, true, 0,
                 [](FakeDeviceRun& run) {
                     const auto at = std::chrono::steady_clock::now();
                     std::this_thread::sleep_for(std::chrono::milliseconds(300));
                     EXPECT_EQ(run.dev->pause(), 0u);
                     std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                     EXPECT_EQ(run.dev->restart(), 0u);
                     first_sound_by(at, std::chrono::milliseconds(1500 + 2500 + 200));
                 }},
        // A pause in mid-play on a device that cannot hold its stream, which
        // then starts the stream anew late.
        BusyCase{"PausedOnADeviceThatCannotPauseAndStartsLate", 300, false, 0,
                 [](FakeDeviceRun& run) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(600));
                     EXPECT_EQ(run.dev->pause(), 0u);
                     std::this_thread::sleep_for(std::chrono::milliseconds(200));
                     EXPECT_EQ(run.dev->restart(), 0u);
                 }}),
    [](const ::testing::TestParamInfo<BusyCase>& info) { return std::string(info.param.name); });

// A device that runs dry after a few frames at every start, before the
// writer has seen its pointer move: whatever it is given, no frame is heard
// twice. (It plays on, a few frames of each start heard, or is given up on:
// either way every buffer comes back in about the time it takes to play.)
class AlsaRunningDryAfterAFewFrames : public ::testing::TestWithParam<size_t> {};

TEST_P(AlsaRunningDryAfterAFewFrames, HearsNoFrameTwice) {
    fx::FakePcmOptions device;
    device.plays_in_real_time = true;
    device.underrun_after_frames = GetParam();
    // (Samples that all differ: fewer than heard_positions() tells apart.)
    FakeDeviceRun run(device, 6, 6, kLongHeaderFrames);
    ASSERT_NO_FATAL_FAILURE(run.open());
    for (auto& h : run.hdrs) ASSERT_EQ(run.dev->write(&h), 0u);
    ASSERT_TRUE(wait_for([&] { return run.done.count() == run.hdrs.size(); }, std::chrono::seconds(4)))
        << run.done.count() << " of " << run.hdrs.size() << " done";
    const std::vector<size_t> at = heard_positions(run.audio);
    ASSERT_FALSE(at.empty());
    for (size_t i = 1; i < at.size(); ++i) ASSERT_GT(at[i], at[i - 1]) << "heard twice at sample " << at[i];
    EXPECT_EQ(run.dev->reset(), 0u);
    EXPECT_EQ(run.dev->close(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Devices, AlsaRunningDryAfterAFewFrames, ::testing::Values(size_t{480}, size_t{32}),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             return std::to_string(info.param) + "Frames";
                         });

}  // namespace

namespace {

// A card that tells it is gone only by its state (DISCONNECTED) while its
// PCM is full, so that no write is made to fail: it is given up on in a
// round or two, not when its stream would be found standing still.
TEST(AlsaGoneDeviceByItsState, AFullPcmIsGivenUpOnAtOnce) {
    FakeDeviceRun run({}, 8, 8, kHeaderFrames * 2);
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(wait_for([] { return fx::fake_pcm_held() == kRingFrames; }, std::chrono::seconds(2)));
    const auto at = std::chrono::steady_clock::now();
    fx::fake_pcm_unplug(fx::Unplug::Disconnected);
    ASSERT_TRUE(wait_for([&] { return run.done.count() == run.hdrs.size(); }, std::chrono::seconds(3)))
        << run.done.count() << " of " << run.hdrs.size() << " done";
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(100));
    EXPECT_EQ(run.dev->write(&run.hdrs[0]), mm::MMSYSERR_NODRIVER);
    EXPECT_EQ(run.dev->reset(), 0u);
    EXPECT_EQ(run.dev->close(), 0u);
}

// The writer wakes a few times per buffer of the device, not for every
// buffer the player writes: a second of audio in buffers of 10 ms, each
// written again as it comes back, on a device that plays in real time and
// whose descriptor wakes when room comes.
TEST(AlsaWriterWakeUps, AFewPerBufferOfTheDeviceNotOnePerWrite) {
    fx::FakePcmOptions device;
    device.plays_in_real_time = true;
    FakeDeviceRun run(device, 30, 30, 480);
    ASSERT_NO_FATAL_FAILURE(run.open());
    for (auto& h : run.hdrs) ASSERT_EQ(run.dev->write(&h), 0u);
    ASSERT_TRUE(wait_for([] { return !fx::fake_pcm_heard().empty(); }, std::chrono::seconds(2)));
    const uint64_t rounds = alsa_counters().writer_wakeups;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    size_t back = run.done.count();
    while (std::chrono::steady_clock::now() < end) {
        std::vector<mm::WAVEHDR*> again;
        {
            std::lock_guard lock(run.done.mutex);
            again.assign(run.done.hdrs.begin() + static_cast<long>(back), run.done.hdrs.end());
            back = run.done.hdrs.size();
        }
        for (mm::WAVEHDR* h : again) ASSERT_EQ(run.dev->write(h), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const uint64_t woke = alsa_counters().writer_wakeups - rounds;
    // 100 writes in the second; the PCM's room of 40 ms comes 25 times.
    EXPECT_LE(woke, 50u) << "rounds in a second";
    EXPECT_GE(woke, 10u) << "rounds in a second";
    ASSERT_EQ(run.dev->reset(), 0u);
    ASSERT_EQ(run.dev->close(), 0u);
}

}  // namespace
