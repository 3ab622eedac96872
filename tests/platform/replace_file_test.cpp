/*
 * Tests FileReplacer, which writes new contents to a temporary file beside the target and moves it
 * into place only on commit. open reports Ok, Refused or NotCreated; after a failed open, error()
 * is nonzero and write and commit fail. The tests check that commit keeps the file mode and
 * symbolic links, and that abandon, or destruction without a commit, keeps the old file and leaves
 * no temporary file. They also cover the one-call helpers replace_file and may_replace_file.
 */
#include "platform/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

namespace fs = std::filesystem;
using fixtures::TempFolder;

// Reads the whole file in binary, so the bytes compare exactly.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sorted, so the comparisons do not depend on the order in which the folder lists its entries.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Existing or new files open Ok. An unwritable file, a folder, a FIFO or the folder path itself is
// Refused. A missing parent folder or an empty path gives NotCreated.
TEST(ReplaceFile, OpenOutcomes) {
    TempFolder dir;
    fixtures::write_file(dir.file("plain"), "old");
    fixtures::write_file(dir.file("readonly"), "old");
    ::chmod(dir.file("readonly").c_str(), 0444);  // refused also for a privileged user
    fixtures::make_folder(dir.file("folder"));
    fixtures::make_fifo(dir.file("fifo"));
    const struct {
        std::string path;
        FileReplacer::Opened expected;
    } cases[] = {
        {dir.file("plain"), FileReplacer::Opened::Ok},
        {dir.file("new"), FileReplacer::Opened::Ok},
        {dir.file("readonly"), FileReplacer::Opened::Refused},
        {dir.file("folder"), FileReplacer::Opened::Refused},
        {dir.file("fifo"), FileReplacer::Opened::Refused},
        {dir.file("missing/new"), FileReplacer::Opened::NotCreated},
        {"", FileReplacer::Opened::NotCreated},
        {dir.path(), FileReplacer::Opened::Refused},
    };
    for (const auto& c : cases) {
        FileReplacer out;
        EXPECT_EQ(out.open(c.path), c.expected) << c.path;
        // is_open() is true exactly when open returned Ok.
        EXPECT_EQ(out.is_open(), c.expected == FileReplacer::Opened::Ok) << c.path;
        if (c.expected != FileReplacer::Opened::Ok) {
            EXPECT_NE(out.error(), 0) << c.path;
            EXPECT_FALSE(out.write("x"));
            EXPECT_FALSE(out.commit());
        }
    }
    // Nothing was committed: every file is as it was, and no temporary file is left.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"fifo", "folder", "plain", "readonly"}));
    EXPECT_EQ(slurp(dir.file("plain")), "old");
}

TEST(ReplaceFile, CommitReplacesWholeAndKeepsModeAndLinks) {
    TempFolder dir;
    const std::string file = dir.file("data");
    fixtures::write_file(file, std::string(1000, 'o'));
    ::chmod(file.c_str(), 0604);
    fs::create_symlink(file, dir.file("link"));
    {
        FileReplacer out;
        ASSERT_EQ(out.open(dir.file("link")), FileReplacer::Opened::Ok);
        // Opened through the link, target() names the file the link points to, and that file is
        // what gets replaced.
        EXPECT_EQ(out.target(), file);
        ASSERT_TRUE(out.write("new "));
        ASSERT_TRUE(out.write("text"));
        EXPECT_EQ(slurp(file), std::string(1000, 'o'));  // readers see the old file until the commit
        ASSERT_TRUE(out.commit());
    }
    EXPECT_EQ(slurp(file), "new text");
    EXPECT_TRUE(fs::is_symlink(dir.file("link")));
    // The replaced file keeps its 0604 mode, and no temporary file remains beside it.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0604));
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"data", "link"}));

    EXPECT_TRUE(replace_file(dir.file("fresh"), "made"));
    EXPECT_EQ(slurp(dir.file("fresh")), "made");
    // may_replace_file is true for an existing file and false for a missing one, even though
    // replace_file creates a missing one.
    EXPECT_TRUE(may_replace_file(file));
    EXPECT_FALSE(may_replace_file(dir.file("nothing")));
}

TEST(ReplaceFile, AbandonAndDestructionKeepTheOldFile) {
    TempFolder dir;
    const std::string file = dir.file("data");
    fixtures::write_file(file, "old");
    {
        FileReplacer out;
        ASSERT_EQ(out.open(file), FileReplacer::Opened::Ok);
        ASSERT_TRUE(out.write("half"));
        EXPECT_EQ(entries(dir.path()).size(), 2u);  // the temporary file beside it
        out.abandon();
        // After abandon, commit has nothing to put in place and returns false.
        EXPECT_FALSE(out.commit());
    }
    {
        FileReplacer out;
        ASSERT_EQ(out.open(file), FileReplacer::Opened::Ok);
        ASSERT_TRUE(out.write("half"));
    }
    EXPECT_EQ(slurp(file), "old");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"data"});

    // The target taken away under a running replacement: the commit still
    // makes the file; a folder in its place makes the rename fail.
    FileReplacer out;
    ASSERT_EQ(out.open(file), FileReplacer::Opened::Ok);
    ASSERT_TRUE(out.write("new"));
    fs::remove(file);
    fixtures::make_folder(file);
    fixtures::write_file(file + "/keep", "x");
    // With a non-empty folder now named data, the rename fails, error() is set, and the temporary
    // file is still cleaned up.
    EXPECT_FALSE(out.commit());
    EXPECT_NE(out.error(), 0);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"data"});
}

}  // namespace
}  // namespace quelmo
