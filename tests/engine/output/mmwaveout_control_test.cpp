// The wave output's properties, opening, the state table of the control
// operations and the play position, against the capture sink.
#include <gtest/gtest.h>

#include "engine/chain/mmmessages.h"
#include "tests/engine/output/waveout_fixture.h"

using namespace wotest;

namespace {
// The text every refused property change raises while the device is open.
const std::string kChangeWhileOpen = "Change to property while device was open";

// Returns the message of an EMMWaveOutError, or an empty string when nothing is thrown; any other
// exception type passes through and fails the test.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const EMMWaveOutError& e) {
        return e.what();
    }
    return {};
}
}  // namespace

using WaveOutControl = WaveOutFixture;

TEST_F(WaveOutControl, NumBuffersAndBufferSizeRules) {
    struct Case {
        int32_t set;
        int32_t want;
    };
    wave->SetNumBuffers(10);
    // Counts below 2 are ignored (1, 0 and -5 keep 10), counts above 500 are clamped to 500, and 2
    // is accepted.
    for (const Case& c : {Case{1, 10}, Case{0, 10}, Case{-5, 10}, Case{600, 500}, Case{2, 2}}) {
        wave->SetNumBuffers(c.set);
        EXPECT_EQ(wave->GetNumBuffers(), c.want) << c.set;
    }
    // Sizes below 32 are raised to 32; 4096 is kept as it is.
    for (const Case& c : {Case{10, 32}, Case{31, 32}, Case{4096, 4096}, Case{32, 32}}) {
        wave->SetBufferSize(c.set);
        EXPECT_EQ(wave->GetBufferSize(), c.want) << c.set;
    }
    // The same value again keeps the pool's blocks; a new one empties it.
    wave->SetNumBuffers(4);
    wave->SetBufferSize(2048);
    wave->Start();
    wave->Stop();  // may meet a refill: then it completes a moment later
    // Waits up to 3 s for the stop, which may finish after a refill.
    ASSERT_TRUE(wave->WaitForStop(3000));
    wave->Close();
    // Closing keeps the pool's blocks: they are emptied only when the buffer size changes, as the
    // next steps show.
    EXPECT_GT(wave->Allocator().Count(), 0u);
    wave->SetBufferSize(2048);
    EXPECT_GT(wave->Allocator().Count(), 0u);
    wave->SetBufferSize(1024);
    EXPECT_EQ(wave->Allocator().Count(), 0u);
}

TEST_F(WaveOutControl, DeviceIdOutOfRange) {
    // The capture sink offers two devices here, so 1 is a valid id and 7 is not.
    make(CaptureCompletion::Instant, 2);
    wave->SetDeviceID(1);
    EXPECT_EQ(wave->GetDeviceID(), 1);
    EXPECT_EQ(wave->GetProductName(), "Quelmo capture sink");
    wave->SetDeviceID(7);
    // An id out of range is stored as InvalidId, and the product name changes to the no-device
    // text.
    EXPECT_EQ(wave->GetDeviceID(), InvalidId);
    EXPECT_EQ(wave->GetProductName(), "No wave audio playing device found");
    // Opening with InvalidId throws, fires OnError once and leaves the output closed.
    EXPECT_EQ(error_of([&] { wave->Open(); }), "Invalid DeviceID");
    EXPECT_EQ(events.count("error"), 1);
    EXPECT_EQ(wave->State(), wosClose);
    // The mapper id is accepted on its own, without checking against the device count.
    wave->SetDeviceID(MapperId);
    EXPECT_EQ(wave->GetDeviceID(), MapperId);
    EXPECT_EQ(WaveOutReady(InvalidId), false);
    EXPECT_EQ(WaveOutGetDeviceName(InvalidId), "");
}

// No device when the output was made (a sound server that starts after the
// player): each open counts again, and the first one with a device opens it
// under the id asked for. A count that found devices is never taken again
// (on ALSA each count makes a stream and takes it down).
TEST(WaveOutDevices, AreCountedAgainAtEachOpenOnlyWhileNoneWasFound) {
    // Forwards every call to a CaptureSink and counts only device_count() calls, so the test can
    // see when devices are counted again.
    struct Counting : quelmo::platform::WaveOutBackend {
        std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>(CaptureCompletion::Instant, 0);
        int counts = 0;
        uint32_t device_count() override {
            ++counts;
            return sink->device_count();
        }
        mm::MMRESULT get_caps(int32_t id, quelmo::platform::WaveOutCaps* caps) override {
            return sink->get_caps(id, caps);
        }
        mm::MMRESULT open(int32_t id, const WAVEFORMATEX* f, uint32_t flags,
                          quelmo::platform::WaveOutCallback cb, void* instance,
                          std::unique_ptr<quelmo::platform::WaveOutDevice>* dev) override {
            return sink->open(id, f, flags, cb, instance, dev);
        }
    };
    const std::string none = "No wave audio playing device found";
    // Four runs: the default device and device 0, each with and without a device when the
    // component is made.
    for (const int32_t id : {MapperId, 0}) {
        for (const uint32_t at_make : {0u, 1u}) {
            SCOPED_TRACE(testing::Message() << "device " << id << ", " << at_make << " at the start");
            auto backend = std::make_shared<Counting>();
            backend->sink->set_device_count(at_make);
            // The backend is installed only while the component is made; the later counts show
            // that the component keeps using it.
            auto wave = [&] {
                quelmo::platform::ScopedWaveOutBackend scope(backend);
                return MakeComponent<TMMWaveOut>();
            }();
            const auto f = stereo16();
            wave->SetPWaveFormat(&f);
            wave->SetDeviceID(id);
            // Device 0 is refused while there is none; the default device is not.
            EXPECT_EQ(wave->GetDeviceID(), at_make || id == MapperId ? id : InvalidId);
            if (!at_make) {
                EXPECT_EQ(error_of([&] { wave->Open(); }), none);
                EXPECT_EQ(wave->State(), wosClose);
                EXPECT_EQ(wave->GetProductName(), none);
                // The device appears only after the failed open, like a sound server that starts
                // late.
                backend->sink->set_device_count(1);
            }
            // The count is taken after any failed open, so only counts made during the three
            // open/close cycles below are compared.
            const int counts = backend->counts;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(error_of([&] { wave->Open(); }), "");
                EXPECT_EQ(wave->State(), wosOpen);
                wave->Close();
            }
            // The first open that finds a device restores the id asked for, even where it had been
            // stored as InvalidId.
            EXPECT_EQ(wave->GetDeviceID(), id);
            EXPECT_EQ(wave->GetProductName(), "Quelmo capture sink");
            // The open that found the device counted once more, and none since.
            EXPECT_EQ(backend->counts, counts + (at_make ? 0 : 1));
        }
    }
}

// The expected values assume the fixture's defaults of device 0, thread mode, 30 buffers and
// 1024-byte buffers.
TEST_F(WaveOutControl, PropertiesRefusedWhileOpen) {
    wave->Open();
    ASSERT_EQ(wave->State(), wosOpen);
    struct Case {
        const char* what;
        std::function<void()> set;
        std::function<bool()> kept;
    };
    const Case cases[] = {
        {"DeviceID same", [&] { wave->SetDeviceID(0); }, [&] { return wave->GetDeviceID() == 0; }},
        {"DeviceID other", [&] { wave->SetDeviceID(MapperId); }, [&] { return wave->GetDeviceID() == 0; }},
        {"CallBackMode same", [&] { wave->SetCallBackMode(TMMCBMode::cmThread); },
         [&] { return wave->GetCallBackMode() == TMMCBMode::cmThread; }},
        {"CallBackMode other", [&] { wave->SetCallBackMode(TMMCBMode::cmWindow); },
         [&] { return wave->GetCallBackMode() == TMMCBMode::cmThread; }},
        {"NumBuffers", [&] { wave->SetNumBuffers(12); }, [&] { return wave->GetNumBuffers() == 30; }},
        {"BufferSize", [&] { wave->SetBufferSize(512); }, [&] { return wave->GetBufferSize() == 1024; }},
    };
    for (const auto& c : cases) {
        // DeviceID and CallBackMode raise even when given their current value, and nothing is
        // changed in any case.
        EXPECT_EQ(error_of(c.set), kChangeWhileOpen) << c.what;
        EXPECT_TRUE(c.kept()) << c.what;
    }
    // Ignored values raise nothing.
    EXPECT_EQ(error_of([&] { wave->SetNumBuffers(30); }), "");
    EXPECT_EQ(error_of([&] { wave->SetNumBuffers(1); }), "");
    EXPECT_EQ(error_of([&] { wave->SetBufferSize(1024); }), "");
    // One OnError for each of the six refused cases, and none for the ignored values.
    EXPECT_EQ(events.count("error"), 6);
    EXPECT_EQ(wave->State(), wosOpen);
}

TEST_F(WaveOutControl, CallbackModeIsRefusedWithAMessage) {
    std::vector<std::pair<std::string, std::string>> boxes;
    // Only the message-box hook is given; the other two slots are left empty.
    SetWaveOutHooks({[&](const std::string& caption, const std::string& text) { boxes.emplace_back(caption, text); },
                     nullptr, nullptr});
    wave->SetCallBackMode(TMMCBMode::cmCallback);
    // The mode stays cmThread, and exactly one message is shown, with the component's class name
    // as caption.
    EXPECT_EQ(wave->GetCallBackMode(), TMMCBMode::cmThread);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, "TMMWaveOut");
    EXPECT_EQ(boxes[0].second,
              "\"CallBacks\" are called at interrupt time !\n\rThis is currently only supported under Windows 95");
}

TEST_F(WaveOutControl, OpenFailuresAndTheirTexts) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string text;
        int errors;  // OnError count
    };
    // Each failure text starts with this prefix except the no-device case, which is caught before
    // the open call.
    const std::string prefix = "WaveOutOpen:\n\r";
    const Case cases[] = {
        {"no devices", [&] { make(CaptureCompletion::Instant, 0); }, "No wave audio playing device found", 1},
        {"no format", [&] { wave->SetPWaveFormat(nullptr); }, prefix + "Invalid wave format", 1},
        {"refused format", [&] { sink->refuse_formats(true); },
         prefix + "The actual device can''t play this format", 2},
        {"busy device", [&] { sink->fail("open", mm::MMSYSERR_ALLOCATED); },
         prefix + "The sound device is busy: another program is using it.", 2},
        // A question refused for another reason than the format says why.
        {"gone at the question", [&] { sink->fail("query", mm::MMSYSERR_NODRIVER); },
         prefix + "No sound device was found, or its driver is missing.", 2},
        {"busy at the question", [&] { sink->fail("query", mm::MMSYSERR_ALLOCATED); },
         prefix + "The sound device is busy: another program is using it.", 2},
        {"unknown code", [&] { sink->fail("open", 1234); },
         prefix + "Specified error number is out of range (unknown error)", 2},
        {"no open notice", [&] { sink->withhold_notices(true, false); }, prefix + "Unable to open device", 2},
    };
    // The errors column expects one OnError for the no-device and no-format cases and two for the
    // rest.
    for (const auto& c : cases) {
        // A fresh component for each case keeps the error counts apart; the no-device case then
        // replaces it with one that has no devices.
        make(CaptureCompletion::Instant);
        c.arrange();
        EXPECT_EQ(error_of([&] { wave->Open(); }), c.text) << c.name;
        EXPECT_EQ(events.count("error"), c.errors) << c.name;
        EXPECT_EQ(wave->State(), wosClose) << c.name;
        // After every failure the output is closed and the sink holds no open device.
        EXPECT_FALSE(sink->is_open()) << c.name;
    }
}

TEST_F(WaveOutControl, OpenAndCloseNotices) {
    wave->Open();
    EXPECT_EQ(wave->State(), wosOpen);
    EXPECT_TRUE(sink->is_open());
    // A callback thread exists only while the device is open; after Close its id returns to the
    // default value.
    EXPECT_NE(wave->CallbackThreadId(), std::thread::id());
    wave->Close();
    EXPECT_EQ(wave->State(), wosClose);
    EXPECT_EQ(wave->CallbackThreadId(), std::thread::id());
    EXPECT_EQ(events.names(), (std::vector<std::string>{"open", "close"}));
}

TEST_F(WaveOutControl, EmptySourceFailsStartAndClosesOnce) {
    // With an empty source, Start opens the device but has nothing to queue, so it fails and then
    // stops and closes once.
    source->total = 0;
    EXPECT_EQ(start_error(), "WaveOutStart:\n\rUnable to start device");
    EXPECT_EQ(events.names(), (std::vector<std::string>{"open", "error", "error", "stop", "close"}));
    EXPECT_EQ(wave->State(), wosClose);
    EXPECT_FALSE(sink->is_open());
}

TEST_F(WaveOutControl, FailingDeviceCloseStillCompletes) {
    wave->Open();
    sink->fail("close", mm::MMSYSERR_NODRIVER);
    // A failing device close is reported through OnError after the close notice, not thrown, and
    // the output still ends closed.
    EXPECT_NO_THROW(wave->Close());
    EXPECT_EQ(events.names(), (std::vector<std::string>{"open", "close", "error"}));
    EXPECT_EQ(wave->State(), wosClose);
    EXPECT_EQ(wave->CallbackThreadId(), std::thread::id());
    // And the component opens again afterwards.
    wave->Open();
    EXPECT_EQ(wave->State(), wosOpen);
}

TEST_F(WaveOutControl, MissingCloseNoticeIsReportedNotRaised) {
    wave->Open();
    sink->withhold_notices(false, true);
    // A missing close notice still gives one close event and adds one OnError.
    EXPECT_NO_THROW(wave->Close());
    EXPECT_EQ(events.count("close"), 1);
    EXPECT_EQ(events.count("error"), 1);
    EXPECT_EQ(wave->State(), wosClose);
}

// From every state, each control operation: the state it leaves.
TEST_F(WaveOutControl, StateTable) {
    // With manual completion no buffer finishes on its own, so each state stays put while an
    // operation is applied.
    make(CaptureCompletion::Manual);
    using Op = void (TMMWaveOut::*)();
    struct Case {
        const char* from;
        std::function<void()> arrange;
        const char* op_name;
        Op op;
        TMMWaveOutState want;
    };
    auto closed = [] {};
    auto open = [&] { wave->Open(); };
    auto playing = [&] { wave->Start(); };
    auto paused_playing = [&] {
        wave->Start();
        wave->Pause();
    };
    auto open_paused = [&] {
        wave->Open();
        wave->Pause();
    };
    // The states are bit flags: O open, P playing and Z paused, combined with | in the expected
    // values.
    const uint8_t O = wosOpen, P = wosPlay, Z = wosPause;
    // Pause and Start open a closed output themselves; Reset keeps a pause, and Start on an open
    // paused output plays but stays paused.
    const Case cases[] = {
        {"closed", closed, "Pause", &TMMWaveOut::Pause, TMMWaveOutState(O | Z)},
        {"closed", closed, "Restart", &TMMWaveOut::Restart, wosClose},
        {"closed", closed, "Reset", &TMMWaveOut::Reset, wosClose},
        {"closed", closed, "Stop", &TMMWaveOut::Stop, wosClose},
        {"closed", closed, "Start", &TMMWaveOut::Start, TMMWaveOutState(O | P)},
        {"open", open, "Pause", &TMMWaveOut::Pause, TMMWaveOutState(O | Z)},
        {"open", open, "Restart", &TMMWaveOut::Restart, O},
        {"open", open, "Reset", &TMMWaveOut::Reset, O},
        {"open", open, "Stop", &TMMWaveOut::Stop, O},
        {"open", open, "Close", &TMMWaveOut::Close, wosClose},
        {"playing", playing, "Pause", &TMMWaveOut::Pause, TMMWaveOutState(O | P | Z)},
        {"playing", playing, "Restart", &TMMWaveOut::Restart, TMMWaveOutState(O | P)},
        {"playing", playing, "Reset", &TMMWaveOut::Reset, TMMWaveOutState(O | P)},
        {"playing", playing, "Stop", &TMMWaveOut::Stop, O},
        {"playing", playing, "Start", &TMMWaveOut::Start, TMMWaveOutState(O | P)},
        {"playing", playing, "Close", &TMMWaveOut::Close, wosClose},
        {"paused", paused_playing, "Pause", &TMMWaveOut::Pause, TMMWaveOutState(O | P | Z)},
        {"paused", paused_playing, "Restart", &TMMWaveOut::Restart, TMMWaveOutState(O | P)},
        {"paused", paused_playing, "Reset", &TMMWaveOut::Reset, TMMWaveOutState(O | P | Z)},
        {"paused", paused_playing, "Stop", &TMMWaveOut::Stop, O},
        {"paused", paused_playing, "Close", &TMMWaveOut::Close, wosClose},
        {"open paused", open_paused, "Start", &TMMWaveOut::Start, TMMWaveOutState(O | P | Z)},
        {"open paused", open_paused, "Restart", &TMMWaveOut::Restart, TMMWaveOutState(O | Z)},
        {"open paused", open_paused, "Stop", &TMMWaveOut::Stop, O},
    };
    for (const auto& c : cases) {
        make(CaptureCompletion::Manual);
        c.arrange();
        (wave.get()->*c.op)();
        EXPECT_EQ(int(wave->State()), int(c.want)) << c.from << " + " << c.op_name;
        // Close must lead back to closed from every state, without any OnError.
        wave->Close();
        EXPECT_EQ(wave->State(), wosClose) << c.from << " + " << c.op_name;
        EXPECT_EQ(events.count("error"), 0) << c.from << " + " << c.op_name;
    }
}

TEST_F(WaveOutControl, PauseBeforeStartQueuesWithoutRestarting) {
    make(CaptureCompletion::Manual);
    wave->Open();
    wave->Pause();
    sink->clear_record();
    wave->Start();
    // Start queues all 30 buffers but sends no restart, because the pause was set before it.
    EXPECT_EQ(sink->count("write"), 30u);
    EXPECT_EQ(sink->count("restart"), 0u);
    wave->Restart();
    EXPECT_EQ(sink->count("restart"), 1u);
    // Completing five buffers makes the output refill them, which brings the writes from 30 to 35.
    EXPECT_EQ(sink->complete(5), 5u);
    ASSERT_TRUE(pump_until([&] { return sink->count("write") >= 35; }));
}

TEST_F(WaveOutControl, ResetKeepsReadPositionAndPause) {
    make(CaptureCompletion::Manual);
    // With 40 blocks and 30 buffers, Start loads 30 and the reset loads the remaining 10, without
    // rewinding the source.
    source->total = 40;
    wave->Start();
    wave->Pause();
    const int loads = source->load_count();
    wave->Reset();
    EXPECT_EQ(int(wave->State()), int(wosOpen | wosPlay | wosPause));
    EXPECT_EQ(source->load_count(), loads + 10);  // the last ten of the source, no rewind
    EXPECT_EQ(sink->queued(), 10u);
    // A reset whose refill yields nothing ends in a stop.
    wave->Reset();
    EXPECT_EQ(wave->State(), wosOpen);
    EXPECT_EQ(events.count("stop"), 1);
    EXPECT_EQ(events.count("error"), 0);
}

TEST_F(WaveOutControl, PositionInEveryUnit) {
    make(CaptureCompletion::Manual);
    EXPECT_EQ(wave->GetPosition(), 0);
    wave->Start();
    // 44100 samples of the default stereo 16-bit format: at 44100 Hz that is 1000 ms, and at 4
    // bytes per frame it is 176400 bytes.
    sink->set_position(44100);
    struct Case {
        TMMTimeFormats format;
        int64_t want;
    };
    for (const Case& c : {Case{TMMTimeFormats::tfMillisecond, 1000}, Case{TMMTimeFormats::tfByte, 176400},
                          Case{TMMTimeFormats::tfSample, 44100}}) {
        wave->TimeFormat = c.format;
        EXPECT_EQ(wave->GetPosition(), c.want);
    }
    // The high part is 0, since these positions fit in the low part.
    EXPECT_EQ(wave->GetPositionHigh(), 0u);
    // A failing position query raises with the WaveOutGetPosition prefix.
    sink->fail("position", mm::MMSYSERR_NODRIVER);
    EXPECT_EQ(error_of([&] { wave->GetPosition(); }),
              "WaveOutGetPosition:\n\rNo sound device was found, or its driver is missing.");
    wave->Close();
    // A closed output reports 0 in every unit.
    EXPECT_EQ(wave->GetPosition(), 0);
    EXPECT_EQ(wave->GetSamplePosition(), 0u);
}

TEST_F(WaveOutControl, SettingTheFormatCloses) {
    wave->Open();
    const auto f = stereo16(22050);
    wave->SetPWaveFormat(&f);
    // Setting a format while the device is open closes it, and the new rate of 22050 Hz is kept.
    EXPECT_EQ(wave->State(), wosClose);
    EXPECT_EQ(wave->GetPWaveFormat()->nSamplesPerSec, 22050u);
}
