/*
 * Tests the base reader class through BareReader, a subclass that only supplies its class object.
 * With nothing else overridden, the class answers no or empty to every question about a file. The
 * reader takes its sample rate and channels from the wave format it is given. DoChanged fires
 * OnChange before OnChanged, with the reader as sender. Every operation a real reader must provide
 * throws EAbstractError.
 */
#include "engine/files/mmcustomfile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace mm;

namespace {

// A reader that implements nothing of its own.
class BareReader : public TMMCustomFile {
public:
    using TMMCustomFile::TMMCustomFile;
    struct Class : TMMCustomFileClassInfo {
        std::string ClassName() const override { return "BareReader"; }
        TMMCustomFile* Create(TMMComponent* Owner) const override { return new BareReader(Owner); }
    };
    // The class object is a function-local static, so every call returns the same pointer.
    // ClassDefaultsAnswerNo relies on this when it compares a created reader's FileClass with it.
    static TMMCustomFileClass ClassRef() {
        static const Class c;
        return &c;
    }
    TMMCustomFileClass FileClass() const override { return ClassRef(); }
    // Gives the tests a public way to call DoChanged.
    void Change() { DoChanged(); }
};

}  // namespace

TEST(MMCustomFile, ClassDefaultsAnswerNo) {
    TMMCustomFileClass c = BareReader::ClassRef();
    TMMAudioFileInfo info;
    info.PlayTime = 77;
    EXPECT_EQ(c->GetFileType(), TMMAudioFileType::ftNone);
    EXPECT_FALSE(c->IsValidFile("x.wav", nullptr, 0, TMMDecryptMode::dmAll));
    EXPECT_FALSE(c->GetFileInfoEx("x.wav", info, false, nullptr, 0, TMMDecryptMode::dmAll));
    // A false answer from GetFileInfoEx leaves the info as it was: PlayTime keeps the 77 set
    // before the call.
    EXPECT_EQ(info.PlayTime, 77);
    EXPECT_EQ(c->GetFilter(), "");
    EXPECT_EQ(c->GetExtensions(), "");
    auto r = ComponentPtr<TMMCustomFile>(c->Create(nullptr));
    EXPECT_EQ(r->FileClass(), c);
    EXPECT_TRUE(r->GetEnabled());
}

TEST(MMCustomFile, FormatQuestionsAndInformationWriter) {
    auto r = MakeComponent<BareReader>();
    EXPECT_EQ(r->GetSampleRate(), 0);
    EXPECT_EQ(r->GetChannels(), 0);
    // Fields in WAVEFORMATEX order: PCM tag, 2 channels, 44100 Hz, 176400 bytes per second (44100
    // × 2 × 2), block align 4, 16 bits, no extra bytes.
    WAVEFORMATEX f{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
    r->SetPWaveFormat(&f);
    EXPECT_EQ(r->GetSampleRate(), 44100);
    EXPECT_EQ(r->GetChannels(), 2);
    EXPECT_EQ(r->GetBitrate(), 0);
    // A value given through SetLongint leaves the format answers unchanged.
    r->SetLongint(12345);
    EXPECT_EQ(r->GetSampleRate(), 44100);
    r->SetEnabled(false);
    EXPECT_FALSE(r->GetEnabled());
    r->AbortReading();
}

TEST(MMCustomFile, DoChangedFiresChangeThenChanged) {
    struct Case {
        bool change, changed;
        std::string expected;
    };
    // Each case sets some of the handlers. The log shows which ones fired and in what order: 'a'
    // for OnChange before 'b' for OnChanged, so both together give "ab".
    for (const Case& c : {Case{true, true, "ab"}, Case{false, true, "b"}, Case{true, false, "a"}, Case{false, false, ""}}) {
        auto r = MakeComponent<BareReader>();
        std::string log;
        TObject* self = r.get();
        if (c.change)
            r->OnChange = [&](TObject* s) {
                log += 'a';
                EXPECT_EQ(s, self);
            };
        if (c.changed)
            r->OnChanged = [&](TObject* s) {
                log += 'b';
                EXPECT_EQ(s, self);
            };
        r->Change();
        EXPECT_EQ(log, c.expected);
    }
}

TEST(MMCustomFile, UnimplementedOperationsRaiseTheAbstractError) {
    auto r = MakeComponent<BareReader>();
    TTAGInfo tag;
    const std::vector<std::pair<const char*, std::function<void()>>> ops = {
        {"GetOptimalReadSize", [&] { r->GetOptimalReadSize(); }},
        {"SetTrailingHeader", [&] { r->SetTrailingHeader(1); }},
        {"GetTrailingHeader", [&] { r->GetTrailingHeader(); }},
        {"GetEmpty", [&] { r->GetEmpty(); }},
        {"GetPlayTime", [&] { r->GetPlayTime(); }},
        {"GetFileName", [&] { r->GetFileName(); }},
        {"SetFileName", [&] { r->SetFileName("a"); }},
        {"GetPosition", [&] { r->GetPosition(); }},
        {"SetPosition", [&] { r->SetPosition(1); }},
        {"GetPositionMs", [&] { r->GetPositionMs(); }},
        {"SetPositionMs", [&] { r->SetPositionMs(1); }},
        {"SetDecryptCallback", [&] { r->SetDecryptCallback(nullptr, 0); }},
        {"SetDecryptMode", [&] { r->SetDecryptMode(TMMDecryptMode::dmFrames); }},
        {"ScanFile", [&] { r->ScanFile(true, 0, nullptr); }},
        {"ScanFileEx", [&] { r->ScanFileEx(0, nullptr); }},
        {"EncryptFile", [&] { r->EncryptFile("b", 0, nullptr, nullptr); }},
        {"ReadID3Tag", [&] { r->ReadID3Tag(tag); }},
    };
    for (const auto& [name, op] : ops) {
        // Names the operation in any failure, since the loop alone would not show which lambda did
        // not throw.
        SCOPED_TRACE(name);
        EXPECT_THROW(op(), EAbstractError);
    }
}
