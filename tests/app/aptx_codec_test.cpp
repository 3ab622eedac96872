// The codec loader: a missing library, each missing entry point, an exception.
#include "app/aptx_codec.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "app/message_service.h"
#include "tests/support/fake_codecs.h"

namespace quelmo {
namespace {

// With the default name and folder, the library loads, all five entry points are set and no
// message is shown.
TEST(AptxLoader, CompleteLibraryLoadsWithAllEntries) {
    ScopedMessageRecorder rec;
    AptxCodec codec;
    EXPECT_TRUE(LoadAptxLibrary(codec));
    EXPECT_NE(codec.aptxCreate, nullptr);
    EXPECT_NE(codec.aptxDelete, nullptr);
    EXPECT_NE(codec.aptxEnc, nullptr);
    EXPECT_NE(codec.aptxDec, nullptr);
    EXPECT_NE(codec.aptxAutoAux, nullptr);
    EXPECT_TRUE(rec.service.shown.empty());
}

// A library that cannot be found makes loading fail, leaves AptxLibrary null and shows no box.
TEST(AptxLoader, MissingLibraryShowsNothing) {
    ScopedMessageRecorder rec;
    AptxCodec codec;
    EXPECT_FALSE(LoadAptxLibrary(codec, "libaptx100_not_here.so"));
    EXPECT_EQ(codec.AptxLibrary, nullptr);
    EXPECT_TRUE(rec.service.shown.empty());
}

// Each fake library lacks one entry point. Loading fails with a single ERROR box naming the
// missing entry, except for a missing aptxDelete, which fails without a box. The encode and decode
// entries are named aptxEncode and aptxDecode in the message.
TEST(AptxLoader, EachMissingEntryPoint) {
    struct Case {
        const char* library;
        const char* text;  // nullptr: no message box
    } cases[] = {
        {"libaptx100_fake_no_aptxCreate.so", "aptxCreate not found in aptx100.dll"},
        {"libaptx100_fake_no_aptxDelete.so", nullptr},
        {"libaptx100_fake_no_aptxEnc.so", "aptxEncode not found in aptx100.dll"},
        {"libaptx100_fake_no_aptxDec.so", "aptxDecode not found in aptx100.dll"},
        {"libaptx100_fake_no_aptxAutoAux.so", "aptxAutoAux not found in aptx100.dll"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library);
        ScopedMessageRecorder rec;
        AptxCodec codec;
        EXPECT_FALSE(LoadAptxLibrary(codec, fixtures::fake_codec(c.library)));
        EXPECT_NE(codec.AptxLibrary, nullptr);  // loaded, and it stays loaded
        if (!c.text) {
            EXPECT_TRUE(rec.service.shown.empty());
            continue;
        }
        ASSERT_EQ(rec.service.shown.size(), 1u);
        EXPECT_EQ(rec.service.shown[0].caption, "ERROR");
        EXPECT_EQ(rec.service.shown[0].text, c.text);
        EXPECT_EQ(rec.service.shown[0].buttons, MsgButtons::Ok);
    }
    // A fake holding every entry point loads without a box.
    ScopedMessageRecorder rec;
    AptxCodec codec;
    EXPECT_TRUE(LoadAptxLibrary(codec, fixtures::fake_codec("libaptx100_fake_complete.so")));
    EXPECT_TRUE(rec.service.shown.empty());
}

// The program's folder holds what the program loads and nothing of the tests.
TEST(AptxLoader, StandInsAreNotBesideTheProgram) {
    // Lists the program's folder and the fakes' folder. The two must differ, the program's folder
    // must hold the real library and no name containing _fake_, and the fakes' folder must hold
    // the complete fake.
    const std::string folders[] = {executable_folder(), fixtures::fake_codec_folder() + "/"};
    std::vector<std::string> names[2];
    for (int i = 0; i < 2; ++i) {
        DIR* d = ::opendir(folders[i].c_str());
        ASSERT_NE(d, nullptr) << folders[i];
        while (const dirent* e = ::readdir(d)) names[i].emplace_back(e->d_name);
        ::closedir(d);
    }
    ASSERT_NE(folders[0], folders[1]);
    for (const std::string& n : names[0]) EXPECT_EQ(n.find("_fake_"), std::string::npos) << n;
    EXPECT_NE(std::find(names[0].begin(), names[0].end(), APTX_LIBRARY_NAME), names[0].end());
    EXPECT_NE(std::find(names[1].begin(), names[1].end(), "libaptx100_fake_complete.so"), names[1].end());
}

// The fourth argument opens the library; when it throws, loading fails with one box under the
// program's caption.
TEST(AptxLoader, ExceptionWhileLoading) {
    ScopedMessageRecorder rec;
    AptxCodec codec;
    EXPECT_FALSE(LoadAptxLibrary(codec, APTX_LIBRARY_NAME, executable_folder(),
                                 [](const std::string&) -> void* { throw std::runtime_error("bad image"); }));
    ASSERT_EQ(rec.service.shown.size(), 1u);
    EXPECT_EQ(rec.service.shown[0].caption, "Quelmo");
    EXPECT_EQ(
        rec.service.shown[0].text,
        "Error Loading Soft aptX, Quelmo should continu but playback of aptX encoded files is not possible.");
}

// The opener is tried first with the folder joined to the name, then with the bare name; when both
// return null, loading fails.
TEST(AptxLoader, ExecutableFolderFirstThenByName) {
    ScopedMessageRecorder rec;
    std::vector<std::string> tried;
    AptxCodec codec;
    EXPECT_FALSE(LoadAptxLibrary(codec, "libx.so", "/opt/q/", [&](const std::string& p) -> void* {
        tried.push_back(p);
        return nullptr;
    }));
    EXPECT_EQ(tried, (std::vector<std::string>{"/opt/q/libx.so", "libx.so"}));
}

}  // namespace
}  // namespace quelmo
