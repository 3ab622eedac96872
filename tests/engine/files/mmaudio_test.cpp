// The audio-file class registry: order and uniqueness of registrations, the
// filter texts, supported extensions, and which class is asked about a file
// (spy classes first, then the engine's two readers over real files).
#include "engine/files/mmaudio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/files/mmaudreg.h"
#include "engine/files/mmmpeg.h"
#include "engine/files/mmwavefile.h"
#include "tests/resources/resource_waves.h"
#include "tests/support/mpeg_fixtures.h"
#include "tests/support/wave_fixtures.h"

namespace mm {
namespace {

using mm::fixtures::TempDir;

// A reader class that answers as told and counts what it is asked.
struct Spy : TMMCustomFileClassInfo {
    // valid and info are what IsValidFile and GetFileInfoEx answer; both default to false, so a
    // spy takes no file unless told to.
    Spy(std::string name, TMMAudioFileType type, bool valid = false, bool info = false,
        std::string filter = {})
        : name(std::move(name)), type(type), valid(valid), info(info), filter(std::move(filter)) {}
    std::string ClassName() const override { return name; }
    TMMAudioFileType GetFileType() const override { return type; }
    // Each call is counted, so a test can see which classes the registry asked and how often.
    bool IsValidFile(const std::string&, TMMDecryptCallback, uint32_t, TMMDecryptMode) const override {
        ++valid_calls;
        return valid;
    }
    // Writes PlayTime 4321 whatever it answers, so a caller's info showing 4321 proves this spy
    // was asked, and a value left alone proves no spy was.
    bool GetFileInfoEx(const std::string&, TMMAudioFileInfo& Info, bool Scan, TMMDecryptCallback, uint32_t,
                       TMMDecryptMode) const override {
        ++info_calls;
        scanned = Scan;
        Info.PlayTime = 4321;
        return info;
    }
    std::string GetFilter() const override { return filter; }
    // The registry tests never open a file through a spy, so no file object is made.
    TMMCustomFile* Create(TMMComponent*) const override { return nullptr; }

    std::string name;
    TMMAudioFileType type;
    bool valid, info;
    std::string filter;
    // Mutable so the const overrides can count and record.
    mutable int valid_calls = 0, info_calls = 0;
    mutable bool scanned = false;
};

// The registry's entries as name and number, in its own order; empty when RegisteredAudioFiles
// returns null, as it does with nothing registered.
std::vector<std::pair<std::string, uint32_t>> contents() {
    std::vector<std::pair<std::string, uint32_t>> r;
    if (const TAudioFileRegistry* reg = RegisteredAudioFiles())
        for (const auto& e : *reg) r.emplace_back(e.Name, e.Rec.Number);
    return r;
}

using Contents = std::vector<std::pair<std::string, uint32_t>>;

// With both standard classes registered: an all-files entry joining every class's extensions, then
// each class's own filter, MPEG (number 1) before Wave (number 5).
const char kAllFilters[] =
    "All Audio Files (*.mpx;*.mp2;*.mp3;*.atx;*.wav)|*.mpx;*.mp2;*.mp3;*.atx;*.wav|MPEG Files "
    "(*.mp?;*.atx)|*.mpx;*.mp2;*.mp3;*.atx|Antex Files (*.atx)|*.atx|Wave Files(*.wav)|*.wav";

// Entries sort by number, and equal numbers keep registration order; a name already present,
// compared in any capitals, is not added again, even with a lower number.
TEST(AudioRegistry, OrderByNumberFirstRegistrationWins) {
    ScopedAudioFileRegistry scoped;
    EXPECT_EQ(RegisteredAudioFiles(), nullptr);
    Spy a("First", TMMAudioFileType::ftWave), b("Second", TMMAudioFileType::ftMpeg),
        c("Third", TMMAudioFileType::ftWave), again("FIRST", TMMAudioFileType::ftCDA);
    DoRegisterCustomAudioFile(&a, 5);
    DoRegisterCustomAudioFile(&b, 1);
    DoRegisterCustomAudioFile(&c, 5);
    DoRegisterCustomAudioFile(&again, 0);  // the name again, in other capitals
    DoRegisterCustomAudioFile(&a, 0);
    // A null class is not entered.
    DoRegisterCustomAudioFile(nullptr, 3);
    EXPECT_EQ(contents(), (Contents{{"Second", 1}, {"First", 5}, {"Third", 5}}));
    // Two classes share ftWave; the lookup returns the first in order, a, not c.
    EXPECT_EQ(FindAudioFileClass(TMMAudioFileType::ftWave), &a);
    EXPECT_EQ(FindAudioFileClass(TMMAudioFileType::ftCDA), nullptr);
}

// A ScopedAudioFileRegistry starts its scope with an empty registry and puts the previous contents
// back when it ends.
TEST(AudioRegistry, StartUpContentsAndTheScopeRestoresThem) {
    ScopedAudioFileRegistry outer;
    RegisterStandardAudioFiles();
    RegisterStandardAudioFiles();  // once is what counts
    const Contents standard{{"TMMMPEGFile", 1}, {"TMMWaveFile", 5}};
    EXPECT_EQ(contents(), standard);
    EXPECT_EQ(FindAudioFileClass(TMMAudioFileType::ftWave), TMMWaveFile::ClassRef());
    EXPECT_EQ(FindAudioFileClass(TMMAudioFileType::ftMpeg), TMMMPEGFile::ClassRef());
    EXPECT_EQ(FindAudioFileClass(TMMAudioFileType::ftVorbis), nullptr);
    // The name matches TMMWaveFile in other capitals, so it is refused though its type and number
    // differ.
    Spy lower("tmmwavefile", TMMAudioFileType::ftVorbis);
    DoRegisterCustomAudioFile(&lower, 0);
    EXPECT_EQ(contents(), standard);
    {
        // Inside the inner scope only what is registered there is present.
        ScopedAudioFileRegistry inner;
        Spy spy("Spy", TMMAudioFileType::ftWave);
        DoRegisterCustomAudioFile(&spy, 2);
        EXPECT_EQ(contents(), (Contents{{"Spy", 2}}));
    }
    EXPECT_EQ(contents(), standard);
}

// The table shows the patterns, every second field, joined by ";", with a trailing ";" dropped, an
// empty field skipped, and a pattern already contained in the text gathered so far left out.
TEST(AudioRegistry, ExtractExtensionsTable) {
    const struct {
        std::string filter, extensions;
    } cases[] = {
        {"", ""},
        {"Wave Files(*.wav)|*.wav", "*.wav"},
        {"MPEG Files (*.mp?;*.atx)|*.mpx;*.mp2;*.mp3;*.atx|Antex Files (*.atx)|*.atx",
         "*.mpx;*.mp2;*.mp3;*.atx"},
        {"A|*.a;|B|*.b", "*.a;*.b"},  // no second ";"
        {"A|*.ab|B|*.a", "*.ab"},     // a substring test: "*.a" is in "*.ab"
        {"only a description", ""},
        {"A||B|*.b", "*.b"},
    };
    // The filter is printed so a failure names its case.
    for (const auto& c : cases) EXPECT_EQ(ExtractExtensions(c.filter), c.extensions) << c.filter;
}

TEST(AudioRegistry, FilterTexts) {
    ScopedAudioFileRegistry scoped;
    // An empty registry has no filter text at all.
    EXPECT_EQ(GetRegisteredAudioFilters(true), "");
    Spy only("Only", TMMAudioFileType::ftWave, false, false, "Only (*.x)|*.x");
    DoRegisterCustomAudioFile(&only, 1);
    EXPECT_EQ(GetRegisteredAudioFilters(true), "Only (*.x)|*.x");  // one class: no "All Audio Files ("
    {
        ScopedAudioFileRegistry standard;
        RegisterStandardAudioFiles();
        EXPECT_EQ(GetRegisteredAudioFilters(true), kAllFilters);
        // Without the all-files entry only the classes' own filters remain, in registry order.
        EXPECT_EQ(GetRegisteredAudioFilters(false),
                  "MPEG Files (*.mp?;*.atx)|*.mpx;*.mp2;*.mp3;*.atx|Antex Files (*.atx)|*.atx|Wave "
                  "Files(*.wav)|*.wav");
    }
}

// The extension is matched in any capitals and at the end of a full path; "a.mp3/x" has it only in
// a folder name and is refused, and "x.mp" is taken.
TEST(AudioRegistry, SupportedNames) {
    ScopedAudioFileRegistry scoped;
    // With nothing registered no extension is supported.
    EXPECT_FALSE(IsFileSupported("x.wav"));  // nothing registered
    RegisterStandardAudioFiles();
    const struct {
        const char* name;
        bool supported;
    } cases[] = {{"x.MP3", true}, {"x.wav", true},    {"x.Wav", true},  {"/a/b/x.mp2", true},
                 {"x.mp", true},  {".wav", true},     {"x.ATX", true},  {"x.daf", false},
                 {"x", false},    {"a.mp3/x", false}, {"x.ogg", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(IsFileSupported(c.name), c.supported) << c.name;
}

// Names that exist but are no regular file (a folder, a named pipe), missing files and resources
// that do not exist must fail before any class is asked.
TEST(AudioRegistry, NamesThatAreNoFileAskNoClass) {
    TempDir dir;
    mm::fixtures::write_file(dir.file("x.wav"), mm::fixtures::Bytes(100, 0));
    std::filesystem::create_directory(dir.file("folder.wav"));
    // A FIFO exists on disk but is not a regular file.
    ASSERT_EQ(::mkfifo(dir.file("fifo.wav").c_str(), 0600), 0);
    // "POINTER://x.wav" in that folder names a real file, and is refused all the same.
    std::filesystem::create_directory(dir.file("POINTER:"));
    mm::fixtures::write_file(dir.file("POINTER:/x.wav"), mm::fixtures::Bytes(100, 0));

    ScopedAudioFileRegistry scoped;
    // No registry: false even for a real file.
    EXPECT_FALSE(IsValidAudioFile(dir.file("x.wav")));  // no registry
    Spy yes("Yes", TMMAudioFileType::ftWave, true, true);
    DoRegisterCustomAudioFile(&yes, 1);
    for (const std::string& name :
         {std::string(), dir.file("missing.wav"), dir.file("folder.wav"), dir.file("fifo.wav"),
          std::string("POINTER://1"), std::string("pointer://1"), dir.file("POINTER://x.wav"),
          std::string("RESOURCE://8"), std::string("RESOURCE://"), std::string("x RESOURCE://7")}) {
        TMMAudioFileInfo info;
        EXPECT_FALSE(IsValidAudioFile(name)) << name;
        EXPECT_FALSE(GetAudioFileInfo(name, info)) << name;
        // PlayTime stays at its default 0, so the spy's 4321 never arrived.
        EXPECT_EQ(info.PlayTime, 0) << name;
        EXPECT_EQ(yes.valid_calls, 0) << name;
        EXPECT_FALSE(AudioFileNameExists(name)) << name;
    }
    // A compiled-in resource that exists, and a regular file, are asked about.
    for (const std::string& name :
         {std::string("RESOURCE://TONE"), std::string("resource://TONE"), dir.file("x.wav")}) {
        // Reset per name so each name is shown to be asked exactly once.
        yes.valid_calls = 0;
        EXPECT_TRUE(IsValidAudioFile(name)) << name;
        EXPECT_EQ(yes.valid_calls, 1) << name;
    }
}

// Classes are asked in number order: mpeg declines, wave takes the file, and later, which would
// also take it, is never asked.
TEST(AudioRegistry, TheFirstClassThatTakesTheFileAnswers) {
    TempDir dir;
    const std::string file = dir.file("x.dat");
    mm::fixtures::write_file(file, mm::fixtures::Bytes(100, 0));
    ScopedAudioFileRegistry scoped;
    Spy mpeg("Mpeg", TMMAudioFileType::ftMpeg, false, true),
        wave("Wave", TMMAudioFileType::ftWave, true, true),
        later("Later", TMMAudioFileType::ftCDA, true, true);
    DoRegisterCustomAudioFile(&mpeg, 1);
    DoRegisterCustomAudioFile(&wave, 5);
    DoRegisterCustomAudioFile(&later, 9);
    EXPECT_TRUE(IsValidAudioFile(file));
    EXPECT_EQ((std::vector<int>{mpeg.valid_calls, wave.valid_calls, later.valid_calls}),
              (std::vector<int>{1, 1, 0}));

    TMMAudioFileInfo info;
    // The Scan flag given here reaches the taker's GetFileInfoEx.
    EXPECT_TRUE(GetAudioFileInfoExx(file, info, true, nullptr, 0, TMMDecryptMode::dmAll));
    EXPECT_EQ(info.PlayTime, 4321);
    EXPECT_TRUE(wave.scanned);
    EXPECT_EQ((std::vector<int>{mpeg.info_calls, wave.info_calls, later.info_calls}),
              (std::vector<int>{0, 1, 0}));
    // The plain call passes Scan as false, as scanned shows.
    EXPECT_TRUE(GetAudioFileInfo(file, info));
    EXPECT_FALSE(wave.scanned);

    // The first taker's answer stands, even a no.
    wave.info = false;
    // The taker's false is returned as it is; no later class is tried.
    EXPECT_FALSE(GetAudioFileInfo(file, info));
    EXPECT_EQ(later.info_calls, 0);

    // Nobody takes it: false, and the information is untouched.
    wave.valid = later.valid = false;
    TMMAudioFileInfo untouched;
    untouched.PlayTime = 77;
    EXPECT_FALSE(IsValidAudioFile(file));
    EXPECT_FALSE(GetAudioFileInfo(file, untouched));
    // Still 77, where any spy would have written 4321, so no class's GetFileInfoEx ran.
    EXPECT_EQ(untouched.PlayTime, 77);
}

// The standard readers decide by content: a real WAVE, a real MPEG Layer II stream, and text under
// a .wav name.
TEST(AudioRegistry, TheEnginesReadersOverRealFiles) {
    TempDir dir;
    const std::string wav = dir.file("tone.wav");
    // One second of 8 kHz mono 16-bit PCM.
    mm::fixtures::write_file(wav, mm::fixtures::pcm_wave(16, 1, 8000, mm::fixtures::Bytes(16000, 0)));
    const std::string mp2 = dir.file("tone.mp2");
    ASSERT_TRUE(::fixtures::write_file(mp2, ::fixtures::make_mp2_tone({}, 1.0)));
    const std::string text = dir.file("notes.wav");
    mm::fixtures::write_file(text, mm::fixtures::Bytes(200, 'x'));

    ScopedAudioFileRegistry scoped;
    RegisterStandardAudioFiles();
    TMMAudioFileInfo info;
    ASSERT_TRUE(GetAudioFileInfo(wav, info));
    EXPECT_EQ(info.FileType, TMMAudioFileType::ftWave);
    EXPECT_EQ(info.PlayTime, 1000);
    // With no tag in the file, the title is the file name.
    EXPECT_EQ(info.Tag.Title, "tone.wav");

    TMMAudioFileInfo mpeg_info;
    ASSERT_TRUE(IsValidAudioFile(mp2));
    ASSERT_TRUE(GetAudioFileInfo(mp2, mpeg_info));
    EXPECT_EQ(mpeg_info.FileType, TMMAudioFileType::ftMpeg);
    // The MPEG length is checked only to within 60 ms.
    EXPECT_NEAR(mpeg_info.PlayTime, 1000, 60);

    // 200 bytes of 'x' named .wav are taken by no reader.
    EXPECT_FALSE(IsValidAudioFile(text));

    // A compiled-in WAVE resource goes to the wave reader.
    TMMAudioFileInfo resource_info;
    ASSERT_TRUE(GetAudioFileInfo(std::string("RESOURCE://") + mm::fixtures::kToneResource, resource_info));
    EXPECT_EQ(resource_info.FileType, TMMAudioFileType::ftWave);
    // Frames to milliseconds, rounded to nearest by adding half the rate first: 12345 frames at
    // 8000 Hz give (12345000 + 4000) / 8000 = 1543.
    EXPECT_EQ(resource_info.PlayTime,
              static_cast<int32_t>((mm::fixtures::kToneFrames * 1000 + mm::fixtures::kToneRate / 2) /
                                   mm::fixtures::kToneRate));
    // A compiled-in resource that holds no audio is taken by no reader.
    EXPECT_FALSE(IsValidAudioFile(std::string("RESOURCE://") + mm::fixtures::kTextResource));
}

}  // namespace
}  // namespace mm
