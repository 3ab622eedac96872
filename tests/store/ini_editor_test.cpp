// The INI editor: where its file is, the typed reads and writes, erasing, and
// the limits on texts and paths.
#include "store/ini_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "platform/file_names.h"
#include "platform/profile.h"
#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

using fixtures::TempFolder;

// Reads the whole file as bytes. A file that does not exist reads as empty, which
// EmptyNamesDoNothing relies on.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file's contents, so each table row starts from a known file.
void put(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Without SetFileLocation the name is used as it stands. With ApplicationPath it goes under the
// executable's folder. ".INI" is added to a name with no dot, backslashes become slashes, and a
// leading one is dropped. An absolute or drive path is not put under the folder. In this setup
// WindowsPath also gives the executable's folder, and PathInFileName keeps the name's own folder.
TEST(IniEditorPath, LocationsAndNames) {
    ScopedExecutableFolder exe("/opt/quelmo/");
    const struct {
        TFileLocation location;
        bool assign_location;
        const char* name;
        const char* path;
    } table[] = {
        // Never assigned: the name as it stands.
        {TFileLocation::ApplicationPath, false, "settings.cfg", "settings.cfg"},
        {TFileLocation::ApplicationPath, true, "settings.cfg", "/opt/quelmo/settings.cfg"},
        {TFileLocation::ApplicationPath, true, "app", "/opt/quelmo/app.INI"},
        {TFileLocation::ApplicationPath, true, "\\cfg\\app.ini", "/opt/quelmo/cfg/app.ini"},
        {TFileLocation::ApplicationPath, true, "cfg\\app.ini", "/opt/quelmo/cfg/app.ini"},
        {TFileLocation::ApplicationPath, true, "/etc/x.ini", "/etc/x.ini"},
        {TFileLocation::ApplicationPath, true, "D:\\x.ini", "D:/x.ini"},
        {TFileLocation::WindowsPath, true, "win", "/opt/quelmo/win.INI"},
        {TFileLocation::PathInFileName, true, "/srv/a/app", "/srv/a/app.INI"},
        {TFileLocation::PathInFileName, true, "app", "app.INI"},
    };
    // A fresh editor for each row, so no location carries over from the row before.
    for (const auto& row : table) {
        TIniEditor ini;
        ini.SetFileName(row.name);
        if (row.assign_location) ini.SetFileLocation(row.location);
        std::string path;
        ini.AppendFilePath(path);
        EXPECT_EQ(path, row.path) << row.name;
    }
    // A dot in the folder is enough to keep ".INI" away.
    ScopedExecutableFolder dotted("/opt/my.apps/");
    TIniEditor ini;
    ini.SetFileName("app");
    ini.SetFileLocation(TFileLocation::ApplicationPath);
    // LocationFolder returns the folder with its trailing slash, ready for a name to be appended.
    EXPECT_EQ(ini.LocationFolder(), "/opt/my.apps/");
    std::string path;
    ini.AppendFilePath(path);
    EXPECT_EQ(path, "/opt/my.apps/app");
}

class IniEditor : public ::testing::Test {
  protected:
    // After this, the file's path is the temp folder plus "test.ini", the same path held in file.
    void SetUp() override {
        ini.SetFileName("test.ini");
        ini.SetFileLocation(TFileLocation::ApplicationPath);
    }
    // Members are built in declaration order. dir must come first, because exe and file both use
    // its path.
    TempFolder dir;
    ScopedExecutableFolder exe{dir.path()};
    TIniEditor ini;
    std::string file = dir.file("test.ini");
};

// Section and key names match regardless of case. An entry stored with an empty value reads as
// empty, not as the default. Writing an empty value deletes the entry, so it is absent from the
// file.
TEST_F(IniEditor, StringsRoundTripAndEmptyValueDeletes) {
    ini.WriteStr("Main", "Name", "Radio One");
    EXPECT_EQ(ini.ReadStr("Main", "Name", "x"), "Radio One");
    EXPECT_EQ(ini.ReadStr("main", "NAME", "x"), "Radio One");  // names without regard to case
    EXPECT_EQ(ini.ReadStr("Main", "Missing", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadStr("Other", "Name", "dflt"), "dflt");

    put(file, "[Main]\nName=Radio One\nEmpty=\n");
    EXPECT_EQ(ini.ReadStr("Main", "Empty", "dflt"), "");  // stored empty reads empty

    ini.WriteStr("Main", "Name", "");
    EXPECT_EQ(ini.ReadStr("Main", "Name", "gone"), "gone");
    EXPECT_EQ(profile::read_raw(file, "Main", "Name"), std::nullopt);
}

// An empty section or key writes nothing and reads the default. An editor with no file name also
// reads the default, and its write does not reach test.ini.
TEST_F(IniEditor, EmptyNamesDoNothing) {
    ini.WriteStr("", "Key", "v");
    ini.WriteStr("S", "", "v");  // a value without a key is not written
    EXPECT_EQ(slurp(file), "");
    put(file, "[S]\nKey=v\n");
    EXPECT_EQ(ini.ReadStr("", "Key", "d"), "d");
    EXPECT_EQ(ini.ReadStr("S", "", "d"), "d");
    TIniEditor nameless;
    nameless.SetFileLocation(TFileLocation::ApplicationPath);
    EXPECT_EQ(nameless.ReadStr("S", "Key", "d"), "d");
    nameless.WriteStr("S", "Key", "w");
    EXPECT_EQ(ini.ReadStr("S", "Key", "d"), "v");
}

// Erasing removes only the named entry or section. A comment line elsewhere in the file survives.
TEST_F(IniEditor, EraseSectionAndEntry) {
    put(file, "; kept\n[A]\nx=1\ny=2\n[B]\nz=3\n");
    ini.EraseEntry("A", "x");
    EXPECT_EQ(ini.ReadStr("A", "x", "none"), "none");
    EXPECT_EQ(ini.ReadStr("A", "y", "none"), "2");
    ini.EraseSection("A");
    EXPECT_EQ(ini.ReadStr("A", "y", "none"), "none");
    EXPECT_EQ(ini.ReadStr("B", "z", "none"), "3");
    EXPECT_NE(slurp(file).find("; kept"), std::string::npos);
}

// "yes", "true" and "1", in any case, read as true. Any other stored text reads false, "2" and the
// empty value included. Only a missing entry gives the default. Writes store "True" or "False".
TEST_F(IniEditor, Booleans) {
    const struct {
        const char* stored;
        bool default_value;
        bool result;
    } table[] = {{"yes", false, true},   {"YES", false, true},  {"TRUE", false, true},  {"true", false, true},
                 {"1", false, true},     {"2", true, false},    {"no", true, false},    {"", true, false},
                 {"False", true, false}, {nullptr, true, true}, {nullptr, false, false}};
    for (const auto& row : table) {
        if (row.stored)
            put(file, std::string("[S]\nB=") + row.stored + "\n");
        else
            put(file, "[S]\n");
        EXPECT_EQ(ini.ReadBool("S", "B", row.default_value), row.result)
            << (row.stored ? row.stored : "(none)");
    }
    ini.WriteBool("S", "B", true);
    EXPECT_EQ(profile::read_raw(file, "S", "B"), "True");
    ini.WriteBool("S", "B", false);
    EXPECT_EQ(profile::read_raw(file, "S", "B"), "False");
}

// A character read takes the stored value's first character. An empty or missing value gives the
// default.
TEST_F(IniEditor, Characters) {
    ini.WriteChar("S", "C", 'q');
    EXPECT_EQ(profile::read_raw(file, "S", "C"), "q");
    EXPECT_EQ(ini.ReadChar("S", "C", 'z'), 'q');
    put(file, "[S]\nC=hello\nE=\n");
    EXPECT_EQ(ini.ReadChar("S", "C", 'z'), 'h');
    EXPECT_EQ(ini.ReadChar("S", "E", 'z'), 'z');  // an empty value has no first character
    EXPECT_EQ(ini.ReadChar("S", "Missing", 'z'), 'z');
}

// The value is parsed as a decimal real and truncated toward zero, so "12.9" gives 12 and "1e3"
// gives 1000. Blanks around it are allowed. Hex, inf, nan, trailing letters, doubled signs and
// anything outside int32, such as 2147483648, all give the default. Values are not clamped.
TEST_F(IniEditor, Integers) {
    const struct {
        const char* stored;
        std::int32_t result;
    } table[] = {{"12", 12},
                 {"12.9", 12},
                 {"-12.9", -12},
                 {"1e3", 1000},
                 {"  42  ", 42},
                 {"+5", 5},
                 {"abc", 7},
                 {"", 7},
                 {"1e20", 7},
                 {"-1e20", 7},
                 {"inf", 7},
                 {"nan", 7},
                 {"0x10", 7},
                 {"2147483647", 2147483647},
                 {"-2147483648", -2147483647 - 1},
                 {"2147483648", 7},
                 {"12abc", 7},
                 {"--3", 7},
                 {"+-3", 7}};
    for (const auto& row : table) {
        put(file, std::string("[S]\nI=") + row.stored + "\n");
        EXPECT_EQ(ini.ReadInt("S", "I", 7), row.result) << row.stored;
    }
    put(file, "");
    // An empty file has no section, so the default -9 comes back.
    EXPECT_EQ(ini.ReadInt("S", "I", -9), -9);
    ini.WriteInt("S", "I", -2147483647 - 1);
    EXPECT_EQ(profile::read_raw(file, "S", "I"), "-2147483648");
    EXPECT_EQ(ini.ReadInt("S", "I", 0), -2147483647 - 1);
}

// Reals are written with up to 15 significant digits. The exponent is written with "E", no plus
// sign and no leading zeros. For example, 1/3 gives "0.333333333333333", and 1e20 gives "1E20".
// Unparsable text gives the default.
TEST_F(IniEditor, RealsRoundTripWithFifteenDigits) {
    for (long double v : {0.0L, 1.5L, -0.25L, 1e20L, 1.5e-7L, 123456789012345.0L, 3.14159265358979L}) {
        ini.WriteReal("S", "R", v);
        const long double back = ini.ReadReal("S", "R", -1);
        EXPECT_NEAR(static_cast<double>(back), static_cast<double>(v),
                    std::fabs(static_cast<double>(v)) * 1e-14)
            << TIniEditor::format_real(v);
    }
    EXPECT_EQ(TIniEditor::format_real(1.5L), "1.5");
    EXPECT_EQ(TIniEditor::format_real(1e20L), "1E20");
    EXPECT_EQ(TIniEditor::format_real(1.5e-7L), "1.5E-7");
    EXPECT_EQ(TIniEditor::format_real(1.0L / 3.0L), "0.333333333333333");
    put(file, "[S]\nR=nonsense\n");
    EXPECT_EQ(ini.ReadReal("S", "R", 2.5L), 2.5L);
    // A missing entry gives the default itself, not a 15-digit copy of it.
    EXPECT_EQ(ini.ReadReal("S", "Missing", 1.0L / 3.0L), 1.0L / 3.0L);
}

// Values, defaults and section names are all cut to 255 characters. A 259-character section name
// therefore lands in the section named by its first 255.
TEST_F(IniEditor, TextsAreCutTo255) {
    const std::string long_value(300, 'v');
    ini.WriteStr("S", "K", long_value);
    EXPECT_EQ(profile::read_raw(file, "S", "K"), std::string(255, 'v'));
    put(file, "[S]\nK=" + long_value + "\n");
    EXPECT_EQ(ini.ReadStr("S", "K", ""), std::string(255, 'v'));
    EXPECT_EQ(ini.ReadStr("S", "Missing", long_value), std::string(255, 'v'));
    // A long section name is cut, so it reaches the section of its first 255 characters.
    const std::string long_section = std::string(255, 's') + "tail";
    ini.WriteStr(long_section, "K", "x");
    EXPECT_EQ(ini.ReadStr(std::string(255, 's'), "K", ""), "x");
}

// The padded folder is 230 characters long. The full path is 230 + 1 + 29 = 260 characters, over
// the limit, so reads give the default and writes create nothing. The 5-character name gives 236,
// within the limit.
TEST_F(IniEditor, PathOver255IsRefusedNotCut) {
    // Cut to 255 characters, the path would name another file in the same folder.
    const std::string folder = dir.path() + std::string(230 - dir.path().size(), 'd') + "/";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    TIniEditor far;
    far.SetFileName(folder + "settings-with-a-long-name.ini");
    far.SetFileLocation(TFileLocation::PathInFileName);
    std::string path;
    far.AppendFilePath(path);
    ASSERT_GT(path.size(), 255u);
    far.WriteStr("S", "K", "v");
    EXPECT_TRUE(FolderNames(folder).names().empty());
    put(path, "[S]\nK=v\n");
    EXPECT_EQ(far.ReadStr("S", "K", "d"), "d");
    EXPECT_EQ(far.ReadInt("S", "K", 3), 3);

    // Within the limit the same folder works.
    TIniEditor near;
    near.SetFileName(folder + "s.ini");
    near.SetFileLocation(TFileLocation::PathInFileName);
    near.WriteStr("S", "K", "w");
    EXPECT_EQ(near.ReadStr("S", "K", "d"), "w");
}

// AppendFilePath leaves the bare name alone, but the profile layer puts a bare name in
// windows_folder(). In this fixture that is the temp folder.
TEST_F(IniEditor, BareNameLivesInTheWindowsFolder) {
    TIniEditor bare;
    bare.SetFileName("plain.ini");  // no location assigned
    bare.WriteStr("S", "K", "v");
    EXPECT_EQ(profile::read_raw(dir.file("plain.ini"), "S", "K"), "v");
    EXPECT_EQ(windows_folder(), dir.path());
}

}  // namespace
}  // namespace quelmo
