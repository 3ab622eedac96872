// The MPEG decoder binding and TMMMpeg: the loader against stand-in
// libraries, then the decoder object over the real library.
#include "engine/files/mmmpegdecoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/files/mmmpegdll.h"
#include "engine/files/mmmpegtypes.h"
#include "tests/support/fake_codecs.h"
#include "tests/support/mpeg_fixtures.h"

namespace mm {
namespace {

// Binds the named library with the loader's messages recorded; the default
// library is bound again afterwards.
class LoaderTest : public ::testing::Test {
  protected:
    // Unloading first makes every test start unbound. The message proc records each text the
    // loader would show, so a test can count how often a failure is reported.
    void SetUp() override {
        MpegUnload();
        SetMpegMessageProc([this](const std::string& text) { shown.push_back(text); });
    }
    // The default library name is restored so later tests in the binary bind the real decoder. The
    // proc is dropped so the lambda that captures this is never called after the fixture is gone.
    void TearDown() override {
        MpegUnload();
        SetMpegLibraryName(MMMPEG_LIBRARY_NAME);
        SetMpegMessageProc(nullptr);
    }
    // Loader messages in the order they were shown; the table test clears it for each case.
    std::vector<std::string> shown;
};

// Each case names a library file, whether binding must succeed, and the single message expected
// when it fails, where a null message means silent success. The cases are a file that cannot be
// opened, a version that is too old, a library lacking an entry point (reported as a version
// error), the lowest version accepted, and the real library.
TEST_F(LoaderTest, RefusesMissingOldAndIncompleteLibraries) {
    struct Case {
        std::string file;
        bool bound;
        const char* message;
    };
    const Case cases[] = {
        {"libmmmpeg32_missing.so", false, "Unable to load MMMPEG32.DLL"},
        {fixtures::fake_codec("libmmmpeg32_fake_v24.so"), false, "Invalid Mpeg Decoder DLL version"},
        {fixtures::fake_codec("libmmmpeg32_fake_noclear.so"), false, "Invalid Mpeg Decoder DLL version"},
        {fixtures::fake_codec("libmmmpeg32_fake_v25.so"), true, nullptr},
        {MMMPEG_LIBRARY_NAME, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Unloading and clearing for each case keeps an earlier successful bind or message from
        // satisfying the next case.
        MpegUnload();
        shown.clear();
        SetMpegLibraryName(c.file);
        // MpegLoaded is the call that attempts the bind here: on failure a second call adds a
        // second message, as checked below.
        EXPECT_EQ(MpegLoaded(), c.bound);
        if (c.message) {
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(shown[0], c.message);
            // After a failed bind the function table has no entry points, checked through
            // mpeg_Version.
            EXPECT_EQ(MpegDLL().mpeg_Version, nullptr);
            // Not remembered: the next use tries again and tells again.
            EXPECT_FALSE(MpegLoaded());
            EXPECT_EQ(shown.size(), 2u);
        } else {
            EXPECT_TRUE(shown.empty());
            // A successful bind fills the function table; mpeg_GetErrorText is one entry that must
            // then be set.
            EXPECT_NE(MpegDLL().mpeg_GetErrorText, nullptr);
            EXPECT_TRUE(MpegLoaded());  // bound once, then kept
        }
    }
}

// Constructing TMMMpeg binds the library and throws EMMMpegError with the loader's text when it
// cannot. The failure is not kept, so once the name is restored a fresh object constructs and
// starts empty.
TEST_F(LoaderTest, DecoderCannotBeCreatedWithoutTheLibrary) {
    SetMpegLibraryName("libmmmpeg32_missing.so");
    try {
        TMMMpeg m;
        FAIL() << "created";
    } catch (const EMMMpegError& e) {
        EXPECT_STREQ(e.what(), "Unable to load MMMPEG32.DLL");
    }
    SetMpegLibraryName(MMMPEG_LIBRARY_NAME);
    TMMMpeg m;  // a later try binds
    EXPECT_TRUE(m.GetEmpty());
}

// The genre table is indexed by genre number. The test pins its length of 126 and sample entries,
// including the same name at indices 30 and 84, and requires every entry to be non-empty.
TEST(MpegGenres, TableHasTheListedNames) {
    EXPECT_EQ(Genres.size(), 126u);
    EXPECT_EQ(Genres[0], "Blues");
    EXPECT_EQ(Genres[30], "Fusion");
    EXPECT_EQ(Genres[84], "Fusion");
    EXPECT_EQ(Genres[67], "Psychadelic");
    EXPECT_EQ(Genres[125], "Dance Hall");
    for (const auto& g : Genres) EXPECT_FALSE(g.empty());
}

class DecoderTest : public ::testing::Test {
  protected:
    // Each fixture instance gets its own temporary directory named from the process id and a
    // running counter, so parallel test processes and successive tests never share files.
    DecoderTest() {
        dir_ = std::filesystem::temp_directory_path() /
               ("quelmo_mpeg_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
        std::filesystem::create_directories(dir_);
    }
    // The error_code overload is used so a failed cleanup cannot throw out of a destructor.
    ~DecoderTest() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A failed write is recorded as a test failure, but the path is still returned so the test can
    // carry on.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = (dir_ / name).string();
        EXPECT_TRUE(fixtures::write_file(path, bytes));
        return path;
    }
    // A cart: 256 bytes of header, then the MPEG data.
    std::string cart(const std::string& name, const std::vector<uint8_t>& mp2) {
        return write(name, fixtures::concat(fixtures::filler_header(), mp2));
    }
    // Each read asks for 4608 bytes, one stereo frame of 1152 samples times 2 channels times 2
    // bytes, into a 2304-sample buffer. ReadDataBytes returns bytes, so n / 2 samples are kept,
    // and the loop stops at the first return of 0 or less.
    static std::vector<int16_t> read_all(TMMMpeg& m) {
        std::vector<int16_t> out;
        std::vector<int16_t> buf(2304);
        for (int32_t n; (n = m.ReadDataBytes(buf.data(), 4608)) > 0;)
            out.insert(out.end(), buf.begin(), buf.begin() + n / 2);
        return out;
    }

    std::filesystem::path dir_;
    // One counter is shared by all DecoderTest instances, so directory names stay distinct within
    // a process.
    static inline int counter_ = 0;
};

// Before a file is selected there is no wave format and the bytes per frame are 0. The offset of
// 256 is set before the name so the cart header is skipped. Selecting fires OnChange once and
// yields 44.1 kHz stereo 16-bit Layer II at 192 kbps. A frame is 1152 / 44100 s, about 26.12 ms,
// reported as 26, and 1152 × 2 × 2 = 4608 bytes.
TEST_F(DecoderTest, SelectingACartFillsInfoAndTheOutputFormat) {
    const std::string path = cart("tone.daf", fixtures::make_mp2_tone({}, 1.0));
    TMMMpeg m;
    int changes = 0;
    m.OnChange = [&](TObject*) { ++changes; };
    EXPECT_EQ(m.GetPWaveFormat(), nullptr);
    EXPECT_EQ(m.GetVersion(), TMpegVersion::v1);
    EXPECT_EQ(m.GetBytesPerFrame(), 0);
    m.SetFileOffset(256, 0);
    m.SetFileName(path);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(m.GetEmpty());
    EXPECT_EQ(m.GetFileName(), path);
    ASSERT_NE(m.GetPWaveFormat(), nullptr);
    EXPECT_EQ(+m.WaveFormat.nSamplesPerSec, 44100u);
    EXPECT_EQ(+m.WaveFormat.nChannels, 2);
    EXPECT_EQ(+m.WaveFormat.wBitsPerSample, 16);
    EXPECT_EQ(m.GetLayer(), 2);
    EXPECT_EQ(m.GetMode(), TSampleMode::smStereo);
    EXPECT_EQ(m.GetBitRate(), 192);
    EXPECT_EQ(m.GetSampleRate(), 44100);
    EXPECT_EQ(m.GetTimePerFrame(), 26);
    EXPECT_EQ(m.GetBytesPerFrame(), 4608);
    // Total time is frames × 1152 samples × 1000 / 44100 ms, rounded to the nearest millisecond.
    EXPECT_EQ(m.GetTime(), static_cast<int32_t>(std::lround(m.GetFrames() * 1152000.0 / 44100)));
    m.OpenFile();
    EXPECT_TRUE(m.StreamOpen);
    // The decoded output is exactly GetFrames frames of 2304 samples each, and GetDone is true
    // after the final empty read.
    EXPECT_EQ(read_all(m).size(), static_cast<size_t>(m.GetFrames()) * 2304);
    EXPECT_TRUE(m.GetDone());
}

// A file that cannot be opened throws with the library's text and leaves the object empty. A
// negative offset throws. Reading or opening with nothing selected does nothing, and an unknown
// error code gives an empty text.
TEST_F(DecoderTest, LibraryFailuresRaiseWithTheLibrarysText) {
    TMMMpeg m;
    try {
        m.SetFileName((dir_ / "missing.mp2").string());
        FAIL();
    } catch (const EMMMpegError& e) {
        EXPECT_STREQ(e.what(), "The file cannot be opened");
    }
    EXPECT_TRUE(m.GetEmpty());
    EXPECT_THROW(m.SetFileOffset(-1, 0), EMMMpegError);
    char buf[16];
    EXPECT_EQ(m.ReadDataBytes(buf, sizeof buf), 0);  // not open
    m.OpenFile();                                    // empty: nothing happens
    EXPECT_FALSE(m.StreamOpen);
    EXPECT_EQ(m.GetErrorText(9999), "");
}

// A read that meets the end of a stream that changes format announces the
// new length on the decoding thread, inside the library's read; what the
// announcement raises stays there, and the read hands out its bytes.
TEST_F(DecoderTest, AFailingChangeNoticeDuringAReadKeepsTheReadsBytes) {
    fixtures::Mp2Options o;
    o.rate = 48000;
    o.channels = 1;
    o.kbps = 64;
    const std::string path = write("changed.mp2", fixtures::concat(fixtures::silent_layer_one_frames(20),
                                                                   fixtures::make_mp2_tone(o, 1.0)));
    TMMMpeg m;
    m.SetFileName(path);
    ASSERT_GT(m.GetFrames(), 20);  // estimated from the size
    int notices = 0;
    m.OnChange = [&](TObject*) {
        ++notices;
        throw EMMMpegError("No file selected");
    };
    m.OpenFile();
    std::vector<int16_t> got;
    EXPECT_NO_THROW(got = read_all(m));
    EXPECT_EQ(got.size(), 20u * 384);
    EXPECT_EQ(notices, 1);
    EXPECT_EQ(m.GetFrames(), 20);
}

TEST_F(DecoderTest, PositionInMillisecondsGoesTwoFramesBackAndDecodesForward) {
    fixtures::Mp2Options o;
    o.channels = 1;
    o.kbps = 64;
    // An 11 s mono tone at 64 kbps is stored both as a cart with a 256-byte header and as a bare
    // file used for reference decoding.
    const std::vector<uint8_t> mp2 = fixtures::make_mp2_tone(o, 11.0);
    const std::string path = cart("long.daf", mp2);
    const std::string bare = write("long.mp2", mp2);

    TMMMpeg m;
    m.SetPositionMs(10000);  // empty: ignored, no division by zero
    EXPECT_EQ(m.GetPosition(), 0);
    EXPECT_EQ(m.GetPositionMs(), 0);
    m.SetFileOffset(256, 0);
    m.SetFileName(path);
    // 1152 samples / 44100 Hz × 1000 = 26.122449 ms per frame.
    EXPECT_NEAR(m.Info.TimePerFrame, 26.122449, 1e-6);
    // 10000 / 26.122449 ≈ 382.8, which lands on frame 383.
    m.SetPositionMs(10000);
    EXPECT_EQ(m.GetPosition(), 383);  // closed: only told
    // Going back, 383 × 26.122449 ≈ 10004.9, so the position reads as 10005 ms.
    EXPECT_EQ(m.GetPositionMs(), static_cast<int32_t>(std::lround(383 * +m.Info.TimePerFrame)));
    m.OpenFile();
    EXPECT_EQ(m.GetPosition(), 383);  // kept through the open
    m.SetPosition(0);
    m.SetPositionMs(10000);  // open: 381, then two frames decoded forward
    EXPECT_EQ(m.GetPosition(), 383);
    std::vector<int16_t> frame(1152);
    // A mono frame is 1152 samples, or 2304 bytes. It must match frame 383 of a straight decode of
    // the bare file, which shows that the two forward-decoded frames leave the output at the
    // requested frame.
    ASSERT_EQ(m.ReadDataBytes(frame.data(), 2304), 2304);

    TMMMpeg ref;
    ref.SetFileName(bare);
    ref.OpenFile();
    const std::vector<int16_t> all = read_all(ref);
    // The reference decode must be long enough to contain frame 383.
    ASSERT_GT(all.size(), 384u * 1152);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), all.begin() + 383 * 1152));

    // Before the start of the stream: the first frame.
    m.SetPositionMs(-5000);
    EXPECT_EQ(m.GetPosition(), 0);
}

// Choosing cmLeft from a 44.1 kHz stereo file gives 1 channel, 44100 × 2 = 88200 average bytes per
// second, and 1152 × 2 = 2304 bytes per frame. While the stream is open a mode change throws but
// the stream stays readable; after CloseFile the change is accepted again.
TEST_F(DecoderTest, ChannelModeShapesTheFormatAndIsRefusedWhileOpen) {
    const std::string path = write("tone.mp2", fixtures::make_mp2_tone({}, 0.5));
    TMMMpeg m;
    m.SetFileName(path);
    int changes = 0;
    m.OnChange = [&](TObject*) { ++changes; };
    EXPECT_EQ(m.GetChannelMode(), TChannelMode::cmBoth);
    m.SetChannelMode(TChannelMode::cmLeft);
    EXPECT_EQ(m.GetChannelMode(), TChannelMode::cmLeft);
    EXPECT_EQ(+m.WaveFormat.nChannels, 1);
    EXPECT_EQ(+m.WaveFormat.nAvgBytesPerSec, 88200u);
    EXPECT_EQ(changes, 1);  // the format change is announced
    EXPECT_EQ(m.GetBytesPerFrame(), 2304);
    m.OpenFile();
    try {
        m.SetChannelMode(TChannelMode::cmBoth);
        FAIL();
    } catch (const EMMMpegError& e) {
        EXPECT_STREQ(e.what(), "Change to property while device was open");
    }
    std::vector<int16_t> buf(1152);
    EXPECT_EQ(m.ReadDataBytes(buf.data(), 2304), 2304);
    m.CloseFile();
    m.SetChannelMode(TChannelMode::cmBoth);
    EXPECT_EQ(+m.WaveFormat.nChannels, 2);
}

// ResetFile returns an open stream to frame 0 after a read. Assign then copies the file name,
// channel mode and position, and the derived one-channel format, into an object given the same
// 256-byte offset. Assign(nullptr) empties the target and fires OnChange once.
TEST_F(DecoderTest, ResetGoesBackToTheFirstFrameAndAssignCopiesTheSelection) {
    const std::string path = cart("tone.daf", fixtures::make_mp2_tone({}, 0.5));
    TMMMpeg m;
    m.SetFileOffset(256, 0);
    m.SetTrailingHeader(0);
    m.SetFileName(path);
    m.SetChannelMode(TChannelMode::cmRight);
    m.SetPosition(4);
    m.OpenFile();
    std::vector<int16_t> buf(1152);
    m.ReadDataBytes(buf.data(), 2304);
    m.ResetFile();
    EXPECT_EQ(m.GetPosition(), 0);
    m.CloseFile();
    m.SetPosition(7);

    TMMMpeg copy;
    copy.SetFileOffset(256, 0);
    copy.Assign(&m);
    EXPECT_EQ(copy.GetFileName(), path);
    EXPECT_EQ(copy.GetChannelMode(), TChannelMode::cmRight);
    EXPECT_EQ(copy.GetPosition(), 7);
    EXPECT_EQ(+copy.WaveFormat.nChannels, 1);

    int changes = 0;
    copy.OnChange = [&](TObject*) { ++changes; };
    copy.Assign(nullptr);
    EXPECT_TRUE(copy.GetEmpty());
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace mm
