/*
 * Tests for ReadSettings and WriteSettings against a settings file in a fresh temporary folder. A
 * missing file, or an empty value, gives the defaults built by defaults_in. Section names, key
 * names and the file name are matched without regard to case. Values are trimmed, and a bad
 * OutroTime is reported through SettingsReport while the rest of the file is still read. Writing
 * keeps other sections byte for byte, adds [Params] with CRLF line ends, and returns false without
 * touching the file when it cannot write safely.
 */
#include "store/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file_names.h"
#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;
using fixtures::TempFolder;
using fixtures::write_file;

// Binary mode keeps "\r\n" intact, so tests can compare the exact bytes on disk.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Expected result for a folder with no settings: cart folder is the folder itself, outro time 5,
// and names "Station 1" to "Station 16" (station n is stored at index n-1).
IniValues defaults_in(const std::string& folder) {
    IniValues v;
    v.cart_folder = folder;
    v.outro_time = 5;
    for (int n = 1; n <= 16; ++n)
        v.station_names[static_cast<std::size_t>(n - 1)] = "Station " + std::to_string(n);
    return v;
}

class Settings : public ::testing::Test {
  protected:
    TempFolder dir;
    // Initialised after dir because members are built in declaration order, so dir.file already
    // has a folder to join.
    std::string ini = dir.file("quelmo.ini");
};

TEST_F(Settings, NoFileGivesDefaultsAndCreatesNone) {
    SettingsReport report;
    EXPECT_EQ(ReadSettings(dir.path(), "Quelmo.ini", &report), defaults_in(dir.path()));
    EXPECT_TRUE(report.outro_time_valid);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(Settings, ExecutableFolderIsTheDefaultFolder) {
    // Lets the one-argument ReadSettings take this temp folder as its folder.
    ScopedExecutableFolder exe(dir.path());
    write_file(ini, std::string_view("[Params]\r\nOutroTime=9\r\n"));
    const IniValues v = ReadSettings("Quelmo.ini");
    EXPECT_EQ(v.cart_folder, dir.path());
    EXPECT_EQ(v.outro_time, 9);
    // The folder without its "/" reads the same.
    std::string bare = dir.path();
    // dir.path() ends in "/", so this drops it to check the separator is added back.
    bare.pop_back();
    EXPECT_EQ(ReadSettings(bare, "quelmo.ini").cart_folder, dir.path());
}

TEST_F(Settings, EmptyValuesGiveDefaultsAndValuesAreTrimmed) {
    write_file(ini, std::string_view("[params]\n"
                                     "VeskAudioDir=\n"
                                     "InvFile=  /srv/host/cminv01.dat  \n"
                                     "OutroTime=\n"
                                     "Vesk1Name=  Radio One \n"
                                     "Vesk3Name=\n"
                                     "vesk16name=Sixteen\n"));
    // The empty VeskAudioDir, OutroTime and Vesk3Name keep their defaults, and lowercase
    // "[params]" and "vesk16name" still match.
    IniValues expected = defaults_in(dir.path());
    expected.inv_file = "/srv/host/cminv01.dat";
    expected.station_names[0] = "Radio One";
    expected.station_names[15] = "Sixteen";
    EXPECT_EQ(ReadSettings(dir.path(), "Quelmo.ini"), expected);
}

TEST_F(Settings, OutroTimeValues) {
    const struct {
        const char* text;
        bool valid;
        int32_t seconds;
    } cases[] = {
        {"100", true, 100},       {"-3", true, -3},  {"+7", true, 7},     {"2147483647", true, INT32_MAX},
        {"2147483648", false, 5}, {"abc", false, 5}, {"12abc", false, 5}, {"1.5", false, 5},
        {"0x10", false, 5},       {"- 1", false, 5}, {"++1", false, 5}};
    for (const auto& c : cases) {
        // Vesk2Name comes after OutroTime so the loop can check that a bad value does not stop the
        // read.
        write_file(ini, "[Params]\nOutroTime=" + std::string(c.text) + "\nVesk2Name=Two\n");
        SettingsReport report;
        const IniValues v = ReadSettings(dir.path(), "quelmo.ini", &report);
        EXPECT_EQ(v.outro_time, c.seconds) << c.text;
        EXPECT_EQ(report.outro_time_valid, c.valid) << c.text;
        EXPECT_EQ(report.error_text,
                  c.valid ? "" : "'" + std::string(c.text) + "' is not a valid integer value");
        EXPECT_EQ(v.station_name(2), "Two") << "the rest is read after a bad value";
    }
}

TEST_F(Settings, RoundTripKeepsOtherSections) {
    const std::string others =
        "[MainForm]\r\nFlags=0\r\nShowCmd=1\r\nNormalPos=100,120,611,545\r\nPixelsPerInch=96\r\nColor=-"
        "16777201\r\n"
        "\r\n[Zy2.AudioFiles.Main]\r\n0=67\r\n1=102\r\n";
    write_file(ini, others);
    IniValues v = defaults_in(dir.path());
    v.cart_folder = "/srv/carts";
    v.inv_file = "/srv/host/cminv01.dat";
    v.outro_time = 30;
    // A byte above 0x7F must round-trip unchanged.
    v.station_names[2] = "Caf\xE9 FM";
    v.station_names[4] = "";  // reads back as its default
    ASSERT_TRUE(WriteSettings(dir.path(), "Quelmo.ini", v));
    // The write goes into the existing lowercase file, not a second file under the other spelling.
    EXPECT_FALSE(fs::exists(dir.file("Quelmo.ini")));
    const std::string text = slurp(ini);
    // The earlier sections stay first and unchanged, and [Params] is appended after them.
    EXPECT_EQ(text.substr(0, others.size()), others);
    EXPECT_NE(text.find("\r\n[Params]\r\nVeskAudioDir=/srv/carts\r\n"), std::string::npos);
    // An empty name is still written, as an empty value.
    EXPECT_NE(text.find("\r\nVesk5Name=\r\n"), std::string::npos);

    IniValues expected = v;
    expected.station_names[4] = "Station 5";
    EXPECT_EQ(ReadSettings(dir.path(), "quelmo.ini"), expected);
}

TEST_F(Settings, FailedWriteReturnsFalseAndKeepsTheFile) {
    write_file(ini, std::string_view("[Params]\nOutroTime=7\n"));
    ::chmod(ini.c_str(), 0444);
    IniValues v = defaults_in(dir.path());
    EXPECT_FALSE(WriteSettings(dir.path(), "Quelmo.ini", v));
    EXPECT_EQ(slurp(ini), "[Params]\nOutroTime=7\n");
    ::chmod(ini.c_str(), 0644);

    // A value with a line break would add keys of its own: nothing is written.
    v.station_names[0] = "One\n[Params]\nOutroTime=99";
    EXPECT_FALSE(WriteSettings(dir.path(), "quelmo.ini", v));
    EXPECT_EQ(slurp(ini), "[Params]\nOutroTime=7\n");
    // The folder does not exist, so there is nothing to write into.
    EXPECT_FALSE(WriteSettings(dir.file("missing"), "quelmo.ini", defaults_in(dir.path())));
}

TEST(SettingsNames, KeysAndDefaults) {
    // Station numbers are 1-based and not zero-padded.
    EXPECT_EQ(station_key(1), "Vesk1Name");
    EXPECT_EQ(station_key(16), "Vesk16Name");
    EXPECT_EQ(default_station_name(3), "Station 3");
}

}  // namespace
}  // namespace quelmo
