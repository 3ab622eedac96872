// The utility routines: placing a dialog, colour-depth texts, window-state
// codes, log lines, text files, temporary files, INI names and folders.
#include "app/utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <fstream>
#include <sstream>

#include "platform/file_names.h"
#include "tests/support/cart_fixtures.h"

// Lets gtest print a QString in a failed comparison as quoted text.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace quelmo {
namespace {

using fixtures::TempFolder;

// Reads the whole file as raw bytes, in binary so no line endings are changed; a file that cannot
// be opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each row gives a parent rectangle and a form size on a 1024 x 768 screen, and the top-left the
// form should get. Traced: in the centred row the parent's centre is (300, 250), so a 200 x 100
// form goes to (200, 200). In the too-far-right row the centred left of 724 would put the right
// edge at 1124, so the left becomes 1024 - 400 - 20 = 604. The wider-than-the-screen row follows
// the same right-edge rule: 1024 - 1200 - 20 = -196, and its top is 384 - 50 = 334.
TEST(CenterOverParent, PlacingRules) {
    const QSize screen(1024, 768);
    const struct {
        QRect parent;
        QSize form;
        QPoint expected;
        const char* what;
    } table[] = {
        {{100, 100, 400, 300}, {200, 100}, {200, 200}, "centred"},
        // Parent centre 100 pixels from the right edge: the form keeps 20 pixels off it.
        {{724, 100, 400, 300}, {400, 100}, {604, 200}, "too far right"},
        {{-300, 100, 200, 300}, {300, 100}, {20, 200}, "left of the screen"},
        {{100, -200, 400, 300}, {200, 400}, {200, 20}, "above the screen (top -150)"},
        {{100, 0, 400, 40}, {200, 100}, {200, 20}, "centred top -30"},
        // Below the bottom: up by its own height plus 20 from the centred place.
        {{100, 600, 400, 300}, {200, 100}, {200, 580}, "below the screen (700 - 120)"},
        // Not checked again: wider than the screen gives a negative left.
        {{0, 0, 1024, 768}, {1200, 100}, {-196, 334}, "wider than the screen"},
    };
    for (const auto& row : table)
        EXPECT_EQ(center_over_parent(row.parent, row.form, screen), row.expected) << row.what;
}

TEST(CenterOverParent, MovesTheForm) {
    QWidget parent;
    parent.setGeometry(100, 100, 400, 300);
    QWidget form;
    form.resize(200, 100);
    tvCenterOverParent(&parent, &form);
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    // The expected place uses frame geometries for both the parent and the form, so window
    // decorations count on both sides.
    EXPECT_EQ(form.pos(), center_over_parent(parent.frameGeometry(), form.frameGeometry().size(), screen));
    tvCenterOverParent(nullptr, &form);  // nothing to centre over: no move, no crash
}

// The count is two to the power of the depth. A depth with no name, such as 15 or 0, ends in an
// empty text after the dash, and depth 0 gives a count of 1.
TEST(ColorDepth, Texts) {
    const struct {
        int depth;
        const char* text;
    } table[] = {{1, "2 Colors - MonoChrome"},
                 {4, "16 Colors - 16 Color"},
                 {8, "256 Colors - 256 Color (8 Bit)"},
                 {15, "32768 Colors - "},
                 {16, "65536 Colors - HiColor (16 Bit)"},
                 {24, "16777216 Colors - TrueColor (24 Bit)"},
                 {32, "4294967296 Colors - TrueColor (32 Bit)"},
                 {64, "9223372036854775807 Colors - UltraColor (64 Bit)"},  // held within 64 bits
                 {0, "1 Colors - "}};
    for (const auto& row : table)
        EXPECT_EQ(color_depth_text(row.depth), QString::fromLatin1(row.text)) << row.depth;
    // The live query only has to give some text, because the display's depth differs from machine
    // to machine.
    EXPECT_FALSE(tvGetColorDepthAsString().isEmpty());
}

// Full screen has no code of its own and reads as 0, the normal state. When a code is set back,
// any code other than 1 or 2 gives the normal state.
TEST(WindowState, Codes) {
    EXPECT_EQ(tvGetCurWindowState(Qt::WindowMinimized), 1);
    EXPECT_EQ(tvGetCurWindowState(Qt::WindowMaximized), 2);
    EXPECT_EQ(tvGetCurWindowState(Qt::WindowNoState), 0);
    EXPECT_EQ(tvGetCurWindowState(Qt::WindowFullScreen), 0);
    const struct {
        int code;
        Qt::WindowState state;
    } table[] = {{0, Qt::WindowNoState},
                 {1, Qt::WindowMinimized},
                 {2, Qt::WindowMaximized},
                 {5, Qt::WindowNoState},
                 {-1, Qt::WindowNoState}};
    for (const auto& row : table) EXPECT_EQ(tvSetCurWindowState(row.code), row.state) << row.code;
}

// A line is the date with slashes, a 12-hour time with milliseconds and am/pm, the tag padded to
// ten characters, a blank, then the message. Midnight reads 12 am, and 12:30 reads pm. A
// twelve-character tag with no blanks is cut to ten.
TEST(LogLine, StampTagAndMessage) {
    const QDateTime afternoon(QDate(2024, 3, 5), QTime(13, 4, 5, 6));
    const QDateTime midnight(QDate(2024, 12, 31), QTime(0, 0, 0, 999));
    const QDateTime noon(QDate(2024, 1, 1), QTime(12, 30, 0));
    EXPECT_EQ(fmt_log_msg("ABC", "started", afternoon), "2024/03/05 01:04:05.006 pm ABC        started");
    EXPECT_EQ(fmt_log_msg("ABCDEFGHIJKL", "m", midnight), "2024/12/31 12:00:00.999 am ABCDEFGHIJ m");
    EXPECT_EQ(fmt_log_msg("", "m", noon), "2024/01/01 12:30:00.000 pm            m");
    // Blanks around a tag do not count against its ten characters, and it is not cut.
    EXPECT_EQ(fmt_log_msg("  ABCDEFGH  ", "m", noon), "2024/01/01 12:30:00.000 pm   ABCDEFGH   m");
    // Only the length of the live line is checked, since the clock varies and every stamp has the
    // same width.
    EXPECT_EQ(tvFmtLogMsg("T", "x").size(), QString("2024/01/01 12:30:00.000 pm T          x").size());
}

// Each write appends the text and a newline. The é comes out as the single byte 0xE9, so the file
// is written in a one-byte code page, not UTF-8. A missing folder or an empty name gives false
// rather than an exception.
TEST(TextFile, CreateAndAppend) {
    TempFolder dir;
    const QString log = QString::fromStdString(dir.file("app.log"));
    EXPECT_TRUE(tvWriteTFile(log, "first"));  // created when missing
    EXPECT_TRUE(tvWriteTFile(log, QString::fromUtf8("caf\u00e9")));
    EXPECT_EQ(slurp(dir.file("app.log")), "first\ncaf\xe9\n");
    EXPECT_TRUE(tvCreateTFile(log));  // emptied
    EXPECT_EQ(slurp(dir.file("app.log")), "");
    EXPECT_FALSE(tvCreateTFile(QString::fromStdString(dir.file("no/such/folder.log"))));
    EXPECT_FALSE(tvWriteTFile(QString::fromStdString(dir.file("no/such/folder.log")), "x"));
    EXPECT_FALSE(tvCreateTFile(""));
}

// A symbolic link is refused: creating returns false, appending throws EInOutError, and the target
// keeps its text. A FIFO and a folder are refused as well.
TEST(TextFile, RefusesLinksAndOtherKinds) {
    TempFolder dir;
    const std::string target = dir.file("target.txt");
    std::ofstream(target) << "keep";
    ASSERT_EQ(::symlink(target.c_str(), dir.file("link.log").c_str()), 0);
    EXPECT_FALSE(tvCreateTFile(QString::fromStdString(dir.file("link.log"))));
    EXPECT_THROW(tvWriteTFile(QString::fromStdString(dir.file("link.log")), "x"), EInOutError);
    EXPECT_EQ(slurp(target), "keep");
    ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
    EXPECT_FALSE(tvCreateTFile(QString::fromStdString(dir.file("fifo.log"))));  // and does not block
    EXPECT_FALSE(tvCreateTFile(QString::fromStdString(dir.path())));
}

// With the executable's folder set to the temporary folder, the Windows and system folders are
// that folder without its final slash, which pop_back removes. The temporary folder keeps its
// slash.
TEST(Folders, LinuxCounterparts) {
    TempFolder dir;
    ScopedExecutableFolder exe(dir.path());
    std::string bare = dir.path();
    bare.pop_back();
    EXPECT_EQ(tvGetWinDir(), QString::fromStdString(bare));
    QString sys;
    EXPECT_TRUE(tvGetSystemDir(sys));
    EXPECT_EQ(sys, QString::fromStdString(bare));
    QString tmp;
    EXPECT_TRUE(tvGetTempDir(tmp));
    EXPECT_TRUE(tmp.endsWith('/'));
    QString cur;
    EXPECT_TRUE(tvGetCurrentDir(cur));
    EXPECT_EQ(cur, QDir::currentPath());
    EXPECT_FALSE(tvGetUserName().isEmpty());
    EXPECT_FALSE(tvGetComputerName().isEmpty());
}

// Each call creates the file itself, so two calls give two different existing empty files, and the
// test removes them.
TEST(TempFile, NewEmptyFileWithPrefix) {
    QString a, b;
    ASSERT_TRUE(tvGetTempFileName(a));
    ASSERT_TRUE(tvGetTempFileName(b));
    EXPECT_NE(a, b);
    for (const QString& n : {a, b}) {
        const QFileInfo info(n);
        EXPECT_TRUE(info.fileName().startsWith("~tv")) << n.toStdString();
        EXPECT_TRUE(info.fileName().endsWith(".tmp"));
        EXPECT_TRUE(info.isFile());
        EXPECT_EQ(info.size(), 0);
        QFile::remove(n);
    }
}

// The file's date must lie within a minute of now. When there is no match or no file, the call
// returns false and makes the date invalid, even though it still held the date from the call
// before.
TEST(FileDate, FoundOrZero) {
    TempFolder dir;
    std::ofstream(dir.file("b.daf")) << "x";
    std::ofstream(dir.file("a.daf")) << "x";
    QDateTime date;
    EXPECT_TRUE(tvGetFileDate(QString::fromStdString(dir.file("a.daf")), date));
    EXPECT_TRUE(date.isValid());
    EXPECT_LE(std::abs(date.secsTo(QDateTime::currentDateTime())), 60);
    EXPECT_TRUE(tvGetFileDate(QString::fromStdString(dir.file("*.daf")), date));
    EXPECT_FALSE(tvGetFileDate(QString::fromStdString(dir.file("*.wav")), date));
    EXPECT_FALSE(date.isValid());
    EXPECT_FALSE(tvGetFileDate(QString::fromStdString(dir.file("missing")), date));
    EXPECT_FALSE(date.isValid());
}

// Each file has a time of its own, so the date tells which one a wildcard found:
// the first matching name in name order, whatever order the files were made in.
TEST(FileDate, AWildcardTakesTheFirstMatchingName) {
    TempFolder dir;
    const struct {
        const char* name;
        std::int64_t mtime;
    } files[] = {{"c.daf", 1100000000},
                 {"b.daf", 1200000000},
                 {"ab.wav", 1300000000},
                 {"a.daf", 1400000000},
                 {"bb.daf", 1500000000}};
    for (const auto& f : files) {
        const std::string path = dir.file(f.name);
        std::ofstream(path) << "x";
        // Both the access time and the modification time are set to the file's own value.
        const timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Traced: *.daf matches a, b, bb and c and picks a.daf; b* picks b.daf over bb.daf; ?b.*
    // matches only ab.wav; ?.daf picks a.daf; b?.daf matches only bb.daf.
    const struct {
        const char* pattern;
        std::int64_t mtime;  // of the file it picks
    } table[] = {{"*.daf", 1400000000}, {"b*", 1200000000},     {"?b.*", 1300000000},
                 {"?.daf", 1400000000}, {"b?.daf", 1500000000}, {"c*", 1100000000}};
    for (const auto& row : table) {
        QDateTime date;
        ASSERT_TRUE(tvGetFileDate(QString::fromStdString(dir.file(row.pattern)), date)) << row.pattern;
        EXPECT_EQ(date.toSecsSinceEpoch(), row.mtime) << row.pattern;
    }
}

// PathInFileName returns the name unchanged. ApplicationPath places the name in the folder of the
// program path, turns backslashes into slashes, and adds no folder when the path has none.
// WindowsPath ignores the given path and uses the executable's folder. A 300-character folder name
// gives an empty result.
TEST(FullIniName, PerLocation) {
    TempFolder dir;
    ScopedExecutableFolder exe(dir.path());
    const QString exe_dir = QString::fromStdString(dir.path());
    EXPECT_EQ(tvGetFullIniName(TFileLocation::PathInFileName, "/whatever/x", "a.ini"), "a.ini");
    EXPECT_EQ(tvGetFullIniName(TFileLocation::ApplicationPath, "/opt/q/quelmo", "a.ini"), "/opt/q/a.ini");
    EXPECT_EQ(tvGetFullIniName(TFileLocation::ApplicationPath, "C:\\P\\quelmo.exe", "a.ini"), "C:/P/a.ini");
    EXPECT_EQ(tvGetFullIniName(TFileLocation::ApplicationPath, "quelmo", "a.ini"), "a.ini");
    EXPECT_EQ(tvGetFullIniName(TFileLocation::WindowsPath, "/ignored/", "a.ini"), exe_dir + "a.ini");
    const QString deep = "/" + QString(300, 'd') + "/quelmo";
    EXPECT_EQ(tvGetFullIniName(TFileLocation::ApplicationPath, deep, "a.ini"), "");
}

TEST(MemoryStatus, SixtyFourBitFigures) {
    const MemoryStatus m = tvGetMemoryStatus();
    // Available memory may not exceed the total, and the load is a percentage from 0 to 100.
    EXPECT_GT(m.total_phys, 0u);
    EXPECT_LE(m.avail_phys, m.total_phys);
    EXPECT_LE(m.memory_load, 100u);
    EXPECT_GT(m.total_virtual, std::uint64_t{1} << 32);  // a 64-bit address space is not cut to 4 GiB
}

}  // namespace
}  // namespace quelmo
