/*
 * Tests ProfileText, the in-memory model of a sectioned key=value text, and the file functions
 * built on it. Lookups ignore case, trim names and values, and take the first match. Edits change
 * only the affected line and refuse any text that would break the file's form. File writes keep
 * the old bytes when they fail, and they keep mode and symbolic links. Each file test works in its
 * own TempFolder: it writes raw text with put and compares exact bytes with slurp. A last test
 * runs four writer threads against one reader to show that no write is lost and no read sees a
 * partial file.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/cart_fixtures.h"

namespace quelmo::profile {
namespace {

namespace fs = std::filesystem;
using fixtures::TempFolder;

// Binary mode keeps CR bytes and the byte order mark, so expected texts compare byte for byte.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces any existing content in binary mode; the temporary stream is flushed and closed at the
// end of the statement.
void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Each line tests one parsing rule: a comment line, blank lines, a header with spaces inside the
// brackets, a padded key and value, an empty value, a duplicate key that differs only in case, a
// line without '=', a line with an empty key, and a second, lower-case params section.
const char* const kSample =
    "; written by hand\r\n"
    "[MainForm]\r\n"
    "Flags=0\r\n"
    "NormalPos=10,20,521,445\r\n"
    "\r\n"
    "[ Params ]\r\n"
    "  VeskAudioDir =  /srv/carts/  \r\n"
    "InvFile=\r\n"
    "OutroTime=7\r\n"
    "outrotime=9\r\n"
    "novalue line\r\n"
    "=orphan\r\n"
    "\r\n"
    "[params]\r\n"
    "Vesk1Name=Second section\r\n"
    "[Zy2.AudioFiles.Basic]\r\n"
    "0=67\r\n";

// raw is std::nullopt when the key must be reported missing, which is different from an empty
// string.
struct ReadCase {
    const char* section;
    const char* key;
    std::optional<std::string> raw;
};

class ProfileRead : public ::testing::TestWithParam<ReadCase> {};

// Each case looks up one section and key in kSample and compares the optional raw value exactly.
TEST_P(ProfileRead, WindowsLookupRules) {
    const ProfileText p(kSample);
    EXPECT_EQ(p.get(GetParam().section, GetParam().key), GetParam().raw);
}

// Neither "novalue line" nor the empty key of "=orphan" is an entry, and a section that does not
// exist gives nullopt even though Flags exists in MainForm.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileRead,
    ::testing::Values(ReadCase{"Params", "VeskAudioDir", "/srv/carts/"},  // names and value trimmed
                      ReadCase{"PARAMS", "veskaudiodir", "/srv/carts/"},  // no regard to case
                      ReadCase{"Params", "InvFile", ""},                  // empty is not missing
                      ReadCase{"Params", "OutroTime", "7"},               // first entry wins
                      ReadCase{"Params", "Vesk1Name", std::nullopt},      // only the first section counts
                      ReadCase{"Params", "novalue line", std::nullopt}, ReadCase{"Params", "", std::nullopt},
                      ReadCase{"MainForm", "NormalPos", "10,20,521,445"},
                      ReadCase{"Zy2.AudioFiles.Basic", "0", "67"},  // last line
                      ReadCase{"Missing", "Flags", std::nullopt}));

// In both runs "k = v " is trimmed to "v", and the final "x=1" still reads without a line ending;
// text() returns the input unchanged, and line_ending() reports the ending found.
TEST(Profile, LfAndCrlfReadAlikeAndAFinalLineWithoutEnding) {
    for (const char* eol : {"\n", "\r\n"}) {
        const std::string text = std::string("[A]") + eol + "k = v " + eol + "[B]" + eol + "x=1";
        const ProfileText p(text);
        EXPECT_EQ(p.get("a", "K").value_or("?"), "v");
        EXPECT_EQ(p.get("b", "x").value_or("?"), "1");
        EXPECT_EQ(p.text(), text);
        EXPECT_EQ(p.line_ending(), eol);
    }
}

// An editor that saves UTF-8 with a byte order mark puts it before the first
// section's header: the header still reads, and the mark is written back.
TEST(Profile, AByteOrderMarkBeforeTheFirstLineIsNoPartOfIt) {
    const std::string text = "\xEF\xBB\xBF[Params]\r\nVeskAudioDir=/carts\r\n";
    ProfileText p(text);
    EXPECT_EQ(p.get("Params", "VeskAudioDir").value_or("?"), "/carts");
    EXPECT_EQ(p.sections(), std::vector<std::string>{"Params"});
    EXPECT_EQ(p.text(), text);
    // The new key goes after the last entry of Params, with the file's CRLF ending, and the mark
    // stays in front.
    ASSERT_TRUE(p.set("Params", "OutroTime", "5"));
    EXPECT_EQ(p.text(), "\xEF\xBB\xBF[Params]\r\nVeskAudioDir=/carts\r\nOutroTime=5\r\n");
    // Only at the very start: elsewhere the bytes belong to their line.
    const ProfileText q("[A]\n\xEF\xBB\xBFk=v\n");
    // Here the mark bytes become part of the second line's key, so a lookup of plain "k" finds
    // nothing.
    EXPECT_FALSE(q.get("A", "k").has_value());
}

// sections() lists each section once, in first-seen order, with the trimmed spelling of its first
// header, so "[params]" adds nothing. section() returns only the first Params block, in file
// order, without the later duplicate "outrotime".
TEST(Profile, SectionsAndSectionEntries) {
    const ProfileText p(kSample);
    EXPECT_EQ(p.sections(), (std::vector<std::string>{"MainForm", "Params", "Zy2.AudioFiles.Basic"}));
    EXPECT_EQ(p.section("params"),
              (std::vector<Entry>{{"VeskAudioDir", "/srv/carts/"}, {"InvFile", ""}, {"OutroTime", "7"}}));
    EXPECT_TRUE(p.section("nothing").empty());
}

// name becomes the test name through the generator lambda; edit must return true, and after is the
// exact expected text.
struct EditCase {
    const char* name;
    std::string before;
    std::function<bool(ProfileText&)> edit;
    std::string after;
};

class ProfileEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(ProfileEdit, TouchesOnlyItsLine) {
    ProfileText p(GetParam().before);
    EXPECT_TRUE(GetParam().edit(p));
    EXPECT_EQ(p.text(), GetParam().after);
}

// Replacing keeps the key's spelling and indent but drops the spaces around '='. Appending goes
// after the last entry and before trailing blank lines, and it first ends an unterminated last
// line. A new section follows a blank line. Empty text defaults to LF. Bytes above 0x7F pass
// through unchanged. erase_key removes a=1 and A=3 but not Q's a. erase_section also removes the
// later "[p]" block.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileEdit,
    ::testing::Values(
        EditCase{"ReplaceKeepsKeySpellingAndIndent", "[P]\r\n  Key = old\r\nz=1\r\n",
                 [](ProfileText& p) { return p.set("p", "KEY", "new"); }, "[P]\r\n  Key=new\r\nz=1\r\n"},
        EditCase{"AppendAfterLastEntryBeforeBlankLines", "[P]\na=1\n\n\n[Q]\nb=2\n",
                 [](ProfileText& p) { return p.set("P", "c", "3"); }, "[P]\na=1\nc=3\n\n\n[Q]\nb=2\n"},
        EditCase{"AppendToLastSectionWithoutFinalEnding", "[P]\r\na=1",
                 [](ProfileText& p) { return p.set("P", "b", "2"); }, "[P]\r\na=1\r\nb=2\r\n"},
        EditCase{"NewSectionAtEndWithBlankLine", "[P]\r\na=1\r\n",
                 [](ProfileText& p) { return p.set("Params", "OutroTime", "5"); },
                 "[P]\r\na=1\r\n\r\n[Params]\r\nOutroTime=5\r\n"},
        EditCase{"NewFileUsesLf", "", [](ProfileText& p) { return p.set("Params", "k", ""); },
                 "[Params]\nk=\n"},
        EditCase{"EightBitBytesUnchanged", "[P]\n",
                 [](ProfileText& p) { return p.set("P", "k", "Caf\xE9 \x80"); }, "[P]\nk=Caf\xE9 \x80\n"},
        EditCase{"EraseKeyRemovesEveryEntryOfTheKey", "[P]\na=1\nb=2\nA=3\n[Q]\na=4\n",
                 [](ProfileText& p) { return p.erase_key("p", "a"); }, "[P]\nb=2\n[Q]\na=4\n"},
        EditCase{"EraseSectionRemovesAllOfItsLines", "[P]\na=1\n\n[Q]\nb=2\n[p]\nc=3\n",
                 [](ProfileText& p) { return p.erase_section("P"); }, "[Q]\nb=2\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refused set returns false and leaves the text as it was. It refuses values with CR, LF or
// NUL. It refuses keys that are empty or that contain '=', a newline or NUL, or that begin with
// '[', ';' or a space. It refuses sections that are empty or that contain ']' or a newline.
TEST(Profile, RefusesTextsThatWouldBreakTheFile) {
    struct {
        const char* section;
        std::string key;
        std::string value;
    } const refused[] = {
        {"P", "k", "a\nb"},
        {"P", "k", "a\rb"},
        {"P", "k\n", "v"},
        {"P", "a=b", "v"},
        {"P", "", "v"},
        {"P", "[k", "v"},
        {"P", ";k", "v"},
        {"P", " k", "v"},
        {"P]", "k", "v"},
        {"", "k", "v"},
        {"P\n", "k", "v"},
        {"P", std::string("k\0", 2), "v"},
        {"P", "k", std::string("a\0b", 3)},
    };
    for (const auto& r : refused) {
        // A fresh object for each case, so one refusal cannot hide a change made by an earlier
        // one.
        ProfileText p("[P]\nk=old\n");
        EXPECT_FALSE(p.set(r.section, r.key, r.value)) << r.section << "/" << r.key << "/" << r.value;
        EXPECT_EQ(p.text(), "[P]\nk=old\n");
    }
}

// dir is declared before path, so it is built first and path can use its folder; the file itself
// exists only once a test writes it.
class ProfileFile : public ::testing::Test {
  protected:
    TempFolder dir;
    std::string path = dir.path() + "quelmo.ini";
};

// With no file, reads give defaults and the deletes report success, yet nothing is created.
TEST_F(ProfileFile, MissingFileGivesDefaultsAndCreatesNothing) {
    EXPECT_EQ(read(path, "Params", "OutroTime", "5"), "5");
    EXPECT_FALSE(read_raw(path, "Params", "OutroTime"));
    EXPECT_TRUE(read_sections(path).empty());
    EXPECT_TRUE(delete_key(path, "Params", "x"));
    EXPECT_TRUE(delete_section(path, "Params"));
    EXPECT_FALSE(fs::exists(path));
}

// read() treats an empty value like a missing one, but read_raw() returns it as "". The long value
// is cut to kDefaultMaxValue, or to an explicit limit such as 10.
TEST_F(ProfileFile, EmptyValueReadsAsDefaultAndLongValuesAreCut) {
    put(path, "[P]\nempty=\nlong=" + std::string(2000, 'x') + "\n");
    EXPECT_EQ(read(path, "P", "empty", "dflt"), "dflt");
    EXPECT_EQ(read_raw(path, "P", "empty"), "");
    EXPECT_EQ(read(path, "P", "long", "").size(), kDefaultMaxValue);
    EXPECT_EQ(read(path, "P", "long", "", 10), std::string(10, 'x'));
}

// Only the OutroTime=7 line changes: the 11 characters of "OutroTime=7" become "OutroTime=12", and
// the later duplicate "outrotime=9" and the other sections stay byte for byte.
TEST_F(ProfileFile, WriteKeepsOtherSectionsByteForByte) {
    put(path, kSample);
    ASSERT_TRUE(write(path, "Params", "OutroTime", "12"));
    std::string expected = kSample;
    expected.replace(expected.find("OutroTime=7"), 11, "OutroTime=12");
    EXPECT_EQ(slurp(path), expected);
    EXPECT_EQ(read(path, "params", "OUTROTIME", ""), "12");
}

// "Quelmo.ini" resolves to the existing "quelmo.ini" for both reading and writing, so no second
// file appears.
TEST_F(ProfileFile, NameResolvedWithoutRegardToCase) {
    put(path, "[Params]\nOutroTime=8\n");
    const std::string other = dir.path() + "Quelmo.ini";
    EXPECT_EQ(read(other, "Params", "OutroTime", "5"), "8");
    ASSERT_TRUE(write(other, "Params", "OutroTime", "9"));
    EXPECT_FALSE(fs::exists(other));
    EXPECT_EQ(slurp(path), "[Params]\nOutroTime=9\n");
}

// One bad value (a newline in b) refuses the whole batch, including the valid a=2; the valid batch
// replaces a and appends b.
TEST_F(ProfileFile, BatchWriteIsAllOrNothing) {
    put(path, "[P]\na=1\n");
    EXPECT_FALSE(write_values(path, "P", {{"a", "2"}, {"b", "x\ny"}}));
    EXPECT_EQ(slurp(path), "[P]\na=1\n");
    EXPECT_TRUE(write_values(path, "P", {{"a", "2"}, {"b", "3"}}));
    EXPECT_EQ(slurp(path), "[P]\na=2\nb=3\n");
}

// With the file read-only, every write and delete fails and the bytes stay as they were.
TEST_F(ProfileFile, FailedWritesLeaveTheOldFileIntact) {
    put(path, "[P]\na=1\n");
    ::chmod(path.c_str(), 0444);
    EXPECT_FALSE(write(path, "P", "a", "2"));
    EXPECT_FALSE(write(path, "P", "a", "1"));  // unchanged, but could not have been written
    EXPECT_FALSE(delete_key(path, "P", "a"));
    EXPECT_EQ(slurp(path), "[P]\na=1\n");
    ::chmod(path.c_str(), 0644);

    // A folder as the file, a missing folder.
    fs::create_directory(dir.path() + "folder.ini");
    EXPECT_FALSE(write(dir.path() + "folder.ini", "P", "a", "1"));
    EXPECT_FALSE(write(dir.path() + "none/quelmo.ini", "P", "a", "1"));

    // No temporary files are left behind.
    std::vector<std::string> names;
    // Lists the folder to show that no extra file remains after the failed writes.
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder.ini", "quelmo.ini"}));
}

// Skipped for root, because root can write into a folder without write permission; for anyone else
// the write must fail while the file keeps its old bytes.
TEST_F(ProfileFile, UnwritableFolderFailsForAnOrdinaryUser) {
    if (::geteuid() == 0) GTEST_SKIP() << "a privileged user writes any folder";
    put(path, "[P]\na=1\n");
    ::chmod(dir.path().c_str(), 0555);
    EXPECT_FALSE(write(path, "P", "a", "2"));
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(slurp(path), "[P]\na=1\n");
}

// path is a symbolic link to a file with mode 0640; after the write it is still a link, the new
// text is in real.ini, and the mode is unchanged.
TEST_F(ProfileFile, ModeAndSymbolicLinkKept) {
    const std::string real = dir.path() + "real.ini";
    put(real, "[P]\n");
    ::chmod(real.c_str(), 0640);
    ASSERT_EQ(::symlink(real.c_str(), path.c_str()), 0);
    ASSERT_TRUE(write(path, "P", "a", "1"));
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(slurp(real), "[P]\na=1\n");
    struct stat st;
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// CRLF file with Flags in two sections: the case-blind delete in TCuts leaves MainForm's Flags,
// and the section delete removes MainForm's header and entry.
TEST_F(ProfileFile, DeleteKeyAndSection) {
    put(path, "[MainForm]\r\nFlags=0\r\n[TCuts]\r\nFlags=1\r\nShowCmd=1\r\n");
    ASSERT_TRUE(delete_key(path, "tcuts", "flags"));
    EXPECT_EQ(slurp(path), "[MainForm]\r\nFlags=0\r\n[TCuts]\r\nShowCmd=1\r\n");
    ASSERT_TRUE(delete_section(path, "MAINFORM"));
    EXPECT_EQ(slurp(path), "[TCuts]\r\nShowCmd=1\r\n");
    EXPECT_EQ(read_section(path, "TCuts"), (std::vector<Entry>{{"ShowCmd", "1"}}));
}

// Opening a FIFO for reading would block with no writer, so read must give the default at once,
// and write must fail.
TEST_F(ProfileFile, FifoReadsAsMissingWithoutBlocking) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    EXPECT_EQ(read(path, "P", "a", "d"), "d");
    EXPECT_FALSE(write(path, "P", "a", "1"));
}

}  // namespace
}  // namespace quelmo::profile

namespace quelmo::profile {
namespace {

// Four writers each add ten distinct keys to W, so 40 entries must survive. The reader marks torn
// whenever Keep/k reads as anything but "v". The return values of write are not checked.
TEST(ProfileThreads, WritersInOneProcessLoseNothingAndReadersSeeWholeFiles) {
    TempFolder dir;
    const std::string path = dir.path() + "quelmo.ini";
    put(path, "[Keep]\nk=v\n");
    // Atomics, because the reader thread and the main thread share these flags.
    std::atomic<bool> torn{false};
    std::atomic<bool> writing{true};
    std::thread reader([&] {
        while (writing) {
            if (read(path, "Keep", "k", "missing") != "v") torn = true;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i)
                write(path, "W", "k" + std::to_string(t) + "_" + std::to_string(i), "x");
        });
    for (auto& w : writers) w.join();
    writing = false;
    reader.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(read_section(path, "W").size(), 40u);
}

}  // namespace
}  // namespace quelmo::profile
