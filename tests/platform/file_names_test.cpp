/*
 * Tests the name and file helpers against real temporary folders. Names compare and sort by
 * folding only ASCII letters, and raw bytes break ties. A lookup takes the exact name first, then
 * any case-folded match, and otherwise falls back to the asked name. Opening accepts only regular
 * files, directly or through a symlink, and never waits on a FIFO; header opens leave the
 * descriptor non-blocking and close-on-exec. FolderListing holds the folder open, so files can
 * still be opened relative to its descriptor.
 */
#include "platform/file_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;
using fixtures::TempFolder;

// The temporary ofstream is closed at the end of the statement, so the file is complete on disk
// before any later lookup reads the folder.
void touch(const std::string& path, const std::string& content = "x") {
    std::ofstream(path, std::ios::binary) << content;
}

TEST(FileNames, NamesCompareWithoutAsciiCase) {
    EXPECT_TRUE(names_equal_nocase("Quelmo.INI", "quelmo.ini"));
    // Equality needs the same length after folding, so a name is never equal to its own prefix.
    EXPECT_FALSE(names_equal_nocase("quelmo.ini", "quelmo.in"));
    // Bytes above 0x7F are not folded.
    EXPECT_FALSE(names_equal_nocase("\xC4.daf", "\xE4.daf"));
}

TEST(FileNames, NameOrderIgnoresCaseAndBreaksTiesByBytes) {
    std::vector<std::string> names = {"b002.daf", "B001.DAF", "abcd.daf", "ABCD.daf", "a003.daf",
                                      "A002.daf", "0999.daf", "A00.daf",  "_x.daf",   "\xE4.daf"};
    // Ties between case-folded equal names go to the smaller raw byte: "ABCD.daf" comes before
    // "abcd.daf" because 'A' (0x41) is below 'a' (0x61). "A00.daf" comes before "A002.daf" because
    // '.' (0x2E) is below '2' (0x32). "\xE4.daf" comes last because bytes compare unsigned.
    std::sort(names.begin(), names.end(), names_less_nocase);
    // Letters compare as lower case, so "_" (0x5F) comes before them.
    const std::vector<std::string> expected = {"0999.daf", "_x.daf",   "A00.daf",  "A002.daf", "a003.daf",
                                               "ABCD.daf", "abcd.daf", "B001.DAF", "b002.daf", "\xE4.daf"};
    EXPECT_EQ(names, expected);
    // A listing sorts its entries the same way.
    TempFolder dir;
    // The files are created in the reverse of the expected order, so a listing that kept creation
    // order would fail.
    for (auto it = names.rbegin(); it != names.rend(); ++it) touch(dir.path() + *it);
    FolderListing listing(dir.path());
    listing.sort_by_name_nocase();
    std::vector<std::string> listed;
    for (const auto& e : listing.entries()) listed.push_back(e.name);
    EXPECT_EQ(listed, expected);
    // names_less_nocase is a strict order: equal names are not less. A folded prefix sorts first,
    // as "ab" does before "ABC".
    EXPECT_FALSE(names_less_nocase("abc", "abc"));
    EXPECT_TRUE(names_less_nocase("ab", "ABC"));
}

struct ResolveCase {
    std::vector<std::string> present;
    std::string asked;
    std::string expected;  // file name the lookup gives
};

class ResolveName : public ::testing::TestWithParam<ResolveCase> {};

// resolve_name, find_name and FolderNames::find must agree on every case. find_name has a value
// only when the expected name is a file that is really present.
TEST_P(ResolveName, ExactNameFirstThenAnyCase) {
    TempFolder dir;
    for (const auto& n : GetParam().present) touch(dir.path() + n);
    EXPECT_EQ(resolve_name(dir.path(), GetParam().asked), dir.path() + GetParam().expected);
    const auto found = find_name(dir.path(), GetParam().asked);
    // For {"12345.daf"} asked as "1234.daf", nothing matches, so resolve_name returns the asked
    // name unchanged while find_name must return nothing.
    const bool exists = !GetParam().present.empty() &&
                        std::any_of(GetParam().present.begin(), GetParam().present.end(),
                                    [&](const std::string& n) { return n == GetParam().expected; });
    EXPECT_EQ(found.has_value(), exists);
    FolderNames names(dir.path());
    EXPECT_EQ(names.find(GetParam().asked).value_or(dir.path() + GetParam().asked),
              dir.path() + GetParam().expected);
}

// In the case marked byte order, neither file matches exactly and both fold to the asked name;
// "QUELMO.INI" wins because 'U' (0x55) is below 'u' (0x75).
INSTANTIATE_TEST_SUITE_P(
    Cases, ResolveName,
    ::testing::Values(ResolveCase{{"quelmo.ini"}, "Quelmo.ini", "quelmo.ini"},
                      ResolveCase{{"Quelmo.ini", "quelmo.ini"}, "quelmo.ini", "quelmo.ini"},
                      ResolveCase{{"Quelmo.ini", "quelmo.ini"}, "Quelmo.ini", "Quelmo.ini"},
                      ResolveCase{{"QUELMO.INI", "Quelmo.ini"}, "quelmo.ini", "QUELMO.INI"},  // byte order
                      ResolveCase{{"1234.DAF"}, "1234.daf", "1234.DAF"},
                      ResolveCase{{"1234-03.DAF"}, "1234-03.daf", "1234-03.DAF"},
                      ResolveCase{{}, "Quelmo.ini", "Quelmo.ini"},
                      ResolveCase{{"12345.daf"}, "1234.daf", "1234.daf"}));

TEST(FileNames, FolderWithoutTrailingSlashAndMissingFolder) {
    TempFolder dir;
    touch(dir.path() + "A.txt");
    std::string folder = dir.path();
    folder.pop_back();
    // A folder given without its trailing slash still yields a path with exactly one separator.
    EXPECT_EQ(resolve_name(folder, "a.TXT"), dir.path() + "A.txt");
    EXPECT_EQ(resolve_path(dir.path() + "a.txt"), dir.path() + "A.txt");
    EXPECT_FALSE(find_name(dir.path() + "nothing/", "a.txt"));
    // A missing folder gives an empty name list rather than an error.
    EXPECT_TRUE(FolderNames(dir.path() + "nothing").names().empty());
}

TEST(FileNames, ExecutableFolderAndOverride) {
    const std::string real = executable_folder();
    ASSERT_FALSE(real.empty());
    EXPECT_EQ(real.back(), '/');
    EXPECT_TRUE(fs::exists(real));
    {
        // Overrides nest like a stack, and each one restores the previous folder when it goes out
        // of scope. A missing trailing slash is added ("/tmp/a" becomes "/tmp/a/"), and one
        // already present is kept.
        ScopedExecutableFolder a("/tmp/a");
        EXPECT_EQ(executable_folder(), "/tmp/a/");
        {
            ScopedExecutableFolder b("/tmp/b/");
            EXPECT_EQ(executable_folder(), "/tmp/b/");
        }
        EXPECT_EQ(executable_folder(), "/tmp/a/");
    }
    EXPECT_EQ(executable_folder(), real);
}

TEST(FileNames, OnlyRegularFilesOpenAndNothingBlocks) {
    TempFolder dir;
    touch(dir.path() + "file.daf", "abc");
    ASSERT_EQ(::mkfifo((dir.path() + "fifo.daf").c_str(), 0644), 0);
    fs::create_directory(dir.path() + "folder.daf");
    ASSERT_EQ(::symlink((dir.path() + "file.daf").c_str(), (dir.path() + "link.daf").c_str()), 0);

    struct {
        const char* name;
        bool opens;
    } const cases[] = {{"file.daf", true},    {"link.daf", true},     {"fifo.daf", false},
                       {"folder.daf", false}, {"missing.daf", false}, {"", false}};
    for (const auto& c : cases) {
        // An empty name maps to an empty path, not to the folder itself, which would only repeat
        // the directory case.
        const std::string path = *c.name ? dir.path() + c.name : std::string();
        UniqueFd fd = open_regular_file(path);
        EXPECT_EQ(fd.valid(), c.opens) << c.name;
        EXPECT_EQ(is_regular_file(path), c.opens) << c.name;
        if (fd) {
            // A plain open returns a blocking descriptor.
            EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
        }
    }
    // Opened for a header, relative to the folder or by path: the same test,
    // and the descriptor stays non-blocking (a regular file ignores it).
    const UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    for (const auto& c : cases) {
        for (const bool relative : {true, false}) {
            UniqueFd fd = relative ? open_header_file_at(folder.get(), c.name)
                                   : open_header_file(*c.name ? dir.path() + c.name : std::string());
            EXPECT_EQ(fd.valid(), c.opens) << c.name << relative;
            if (!fd) continue;
            EXPECT_NE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << c.name;
            EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
            char buf[8];
            // The file holds 3 bytes, so read_fully must stop at end of file and return 3 instead
            // of waiting for all 8.
            EXPECT_EQ(read_fully(fd.get(), buf, sizeof buf), 3) << c.name;
        }
    }
    // read_file stops at its limit: 100 gives the whole "abc" and 2 gives "ab". A FIFO or a folder
    // gives no value.
    EXPECT_EQ(read_file(dir.path() + "file.daf", 100).value_or(""), "abc");
    EXPECT_EQ(read_file(dir.path() + "file.daf", 2).value_or(""), "ab");
    EXPECT_FALSE(read_file(dir.path() + "fifo.daf", 100));
    EXPECT_FALSE(read_file(dir.path() + "folder.daf", 100));
}

TEST(FileNames, AFolderListingReadsEachEntryOnceWithItsType) {
    TempFolder dir;
    touch(dir.path() + "1234.daf");
    fs::create_directory(dir.path() + "sub");
    ASSERT_EQ(::symlink((dir.path() + "1234.daf").c_str(), (dir.path() + "link.daf").c_str()), 0);
    FolderListing listing(dir.path());
    ASSERT_TRUE(listing.valid());
    std::map<std::string, unsigned char> seen;
    // emplace fails on a name already seen, so a repeated entry is caught. The size check of 3
    // shows that "." and ".." are not listed.
    for (const auto& e : listing.entries()) EXPECT_TRUE(seen.emplace(e.name, e.type).second) << e.name;
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& [name, type] : {std::pair{"1234.daf", DT_REG}, {"sub", DT_DIR}, {"link.daf", DT_LNK}})
        EXPECT_TRUE(seen.at(name) == type || seen.at(name) == DT_UNKNOWN) << name;
    // The folder stays open for its files, whatever its path does afterwards.
    fs::rename(dir.path() + "sub", dir.path() + "moved");
    EXPECT_TRUE(open_header_file_at(listing.fd(), "link.daf"));

    const FolderListing missing(dir.path() + "nothing/");
    // A listing of a missing folder is invalid and has no entries; it does not throw.
    EXPECT_FALSE(missing.valid());
    EXPECT_TRUE(missing.entries().empty());
}

}  // namespace
}  // namespace quelmo
