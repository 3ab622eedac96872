// The about box and its system-information lines, fed with figures made here.
#include "app/about_box.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTreeWidget>
#include <cstdio>

#include "app/sysinfo.h"

// Readable failure output for texts.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace quelmo {
namespace {

// Each row holds the parts of an OsVersionInfo and the whole expected line, shaped "<name> Version
// <major>.<minor> (Build <build>: <service>)". The name depends on the platform and then on major,
// minor and build. A platform or minor the formatter has no name for leaves the name empty, so the
// line starts with a space. The build prints as a full unsigned 32-bit number, up to 4294967295.
TEST(OsVersionLine, NamesByPlatform) {
    const struct {
        std::uint32_t platform, major, minor, build;
        const char* service;
        const char* line;
    } table[] = {
        {kPlatformNT, 6, 1, 7601, "Service Pack 1", "Windows NT Version 6.1 (Build 7601: Service Pack 1)"},
        {kPlatformNT, 10, 0, 19045, "", "Windows NT Version 10.0 (Build 19045: )"},
        {kPlatformNT, 5, 0, 2195, "", "Windows 2000 Version 5.0 (Build 2195: )"},
        {kPlatformNT, 5, 1, 2600, "SP3", "Windows XP Version 5.1 (Build 2600: SP3)"},
        {kPlatformWin9x, 4, 0, 950, "", "Windows 95 Version 4.0 (Build 950: )"},
        {kPlatformWin9x, 4, 0, 1111, "", "Windows 95 OSR2 Version 4.0 (Build 1111: )"},
        {kPlatformWin9x, 4, 0, 67109814u, "", "Windows 95 Thai Version 4.0 (Build 67109814: )"},
        {kPlatformWin9x, 4, 10, 2222, "A", "Windows 98 SE Version 4.10 (Build 2222: A)"},
        {kPlatformWin9x, 4, 10, 1998, "", "Windows 98 Version 4.10 (Build 1998: )"},
        {kPlatformWin9x, 4, 90, 3000, "", "Windows Me Version 4.90 (Build 3000: )"},
        {kPlatformWin9x, 4, 50, 1, "", " Version 4.50 (Build 1: )"},  // unknown minor: no name
        {kPlatformWin32s, 1, 30, 1, "", "Win32s Version 1.30 (Build 1: )"},
        {7, 1, 2, 3, "", " Version 1.2 (Build 3: )"},  // unknown platform
        {kPlatformLinux, 6, 1, 0, "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64",
         "Linux Version 6.1 (Build 0: Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64)"},
        {0xFFFFFFFFu, 1, 2, 4294967295u, "", " Version 1.2 (Build 4294967295: )"},
    };
    for (const auto& row : table) {
        OsVersionInfo v;
        v.platform_id = row.platform;
        v.major = row.major;
        v.minor = row.minor;
        v.build = row.build;
        v.service_text = QString::fromLatin1(row.service);
        // The Linux row's expected name equals system_name, and only that row sets it.
        if (row.platform == kPlatformLinux) v.system_name = "Linux";
        EXPECT_EQ(format_os_version(v), QString::fromLatin1(row.line));
    }
    // A default OsVersionInfo with an unknown platform prints 0.0 and build 0, and its
    // 200-character service text is cut to the first 128 characters.
    OsVersionInfo longer;
    longer.platform_id = 7;
    longer.service_text = QString(200, 'x');
    EXPECT_EQ(format_os_version(longer), " Version 0.0 (Build 0: " + QString(128, 'x') + ")");
}

// The line of this machine, against what the kernel says of itself.
TEST(OsVersionLine, ThisMachine) {
    // The kernel's release, such as 6.1.0-18-amd64, is read as major.minor.patch. At least two
    // numbers must parse, and patch stays 0 when only two do. The expected head uses the kernel's
    // system name and takes the patch number as the build.
    struct utsname u {};
    ASSERT_EQ(uname(&u), 0);
    unsigned major = 0, minor = 0, patch = 0;
    ASSERT_GE(std::sscanf(u.release, "%u.%u.%u", &major, &minor, &patch), 2) << u.release;
    QString text;
    ASSERT_TRUE(tvGetOSVersion(text));
    const QString head = QStringLiteral("%1 Version %2.%3 (Build %4: ")
                             .arg(QString::fromLocal8Bit(u.sysname))
                             .arg(major)
                             .arg(minor)
                             .arg(patch);
    EXPECT_TRUE(text.startsWith(head)) << text.toStdString() << " / " << head.toStdString();
    // The distribution's name, when it has one, then the kernel's release.
    EXPECT_TRUE(text.endsWith(QString::fromLocal8Bit(u.release) + ')')) << text.toStdString();
}

// Counts above 32 bits are grouped by the separator given. Used percentages come from the
// truncated free share: 4 GiB free of 16 GiB is 25 % free, so 75 % used. 1001 of 2000 is 50.05 %,
// truncated to 50, so 50 % used. The virtual group has no used line, which makes eleven lines.
TEST(MemoryLines, ElevenLinesWithSixtyFourBitCounts) {
    MemoryStatus m;
    m.total_phys = 17179869184ull;  // 16 GiB
    m.avail_phys = 4294967296ull;
    m.total_page_file = 2000;
    m.avail_page_file = 1001;
    m.total_virtual = 140737488351232ull;
    m.avail_virtual = 140737000000000ull;
    QStringList lines;
    ASSERT_TRUE(format_mem_info(m, lines, ','));
    EXPECT_EQ(lines,
              (QStringList{"--- Physical Memory ---", "Total Memory: 17,179,869,184",
                           "Available Memory: 4,294,967,296", "Memory Used: 75%", "--- Page Memory ---",
                           "Total Page File Size: 2,000", "Available Page Size: 1,001", "Page File Used: 50%",
                           "--- Virtual Memory ---", "Total Virtual Memory: 140,737,488,351,232",
                           "Available Virtual Memory: 140,737,000,000,000"}));
}

TEST(MemoryLines, NoSwapShowsZeroAndNoPhysicalTotalFails) {
    MemoryStatus m;
    m.total_phys = 1000;
    m.avail_phys = 333;  // 33.3 % free: truncated to 33, so 67 % used
    QStringList lines;
    // With '.' as the separator, 1000 groups as 1.000. A page file with a zero total shows zeros
    // and 0 % used.
    ASSERT_TRUE(format_mem_info(m, lines, '.'));
    EXPECT_EQ(lines.value(3), "Memory Used: 67%");
    EXPECT_EQ(lines.value(5), "Total Page File Size: 0");
    EXPECT_EQ(lines.value(6), "Available Page Size: 0");
    EXPECT_EQ(lines.value(7), "Page File Used: 0%");
    EXPECT_EQ(lines.value(1), "Total Memory: 1.000");

    // With no physical total, the call fails at the Memory Used line and leaves only the header,
    // total and available lines. The eleven lines of the earlier call are not kept, so each call
    // fills the list afresh.
    MemoryStatus none;
    EXPECT_FALSE(format_mem_info(none, lines));
    EXPECT_EQ(lines.size(), 3);  // the lines before the failing one stay
}

// Digits are grouped by three from the right. A null QChar gives no separator, and the largest
// 64-bit value splits into seven groups.
TEST(MemoryLines, Grouping) {
    EXPECT_EQ(format_grouped(0, ','), "0");
    EXPECT_EQ(format_grouped(999, ','), "999");
    EXPECT_EQ(format_grouped(1000, ','), "1,000");
    EXPECT_EQ(format_grouped(18446744073709551615ull, ' '), "18 446 744 073 709 551 615");
    EXPECT_EQ(format_grouped(1234567, QChar()), "1234567");
}

// A known type puts two spaces and a name after the colon, so 586 shows as Pentium. A type with no
// name, such as 8664 or 0, leaves only the label and one space. The type line is at index 2 of the
// list.
TEST(ProcessorLines, TypesAndFormats) {
    const struct {
        std::uint32_t type;
        const char* line;
    } types[] = {{386, "Processor Type:  386"},
                 {486, "Processor Type:  486"},
                 {586, "Processor Type:  Pentium"},
                 {4000, "Processor Type:  MIPS Risc 4000"},
                 {21064, "Processor Type:  ALPHA"},
                 {8664, "Processor Type: "},
                 {0, "Processor Type: "}};
    for (const auto& row : types) {
        ProcessorInfo p;
        p.type = row.type;
        EXPECT_EQ(format_processor_info(p, 1.0).value(2), QString::fromLatin1(row.line)) << row.type;
    }
    // The revision's high and low bytes print as 158.10. The speed is rounded to two decimals, so
    // 2893.2149 gives 2893.21.
    ProcessorInfo p{9, 8, 586, 6, (158u << 8) | 10u};
    EXPECT_EQ(format_processor_info(p, 2893.2149),
              (QStringList{"Processor ID: 9", "Numbers of Processors: 8", "Processor Type:  Pentium",
                           "Level 6  Rev. 158.10", "Processor Speed: 2893.21 mHz"}));
    EXPECT_EQ(format_cpu_speed_line(std::nullopt), "Processor Speed: measuring");
}

TEST(ProcessorLines, ThisMachine) {
    const auto p = read_processor_info();
    ASSERT_TRUE(p);
    EXPECT_GE(p->processors, 1u);
    // A short measurement is enough to see a clock of some MHz.
    EXPECT_GT(tvGetCpuSpeed(20), 1.0);
}

// Figures made by the test.
class FakeQueries : public SystemQueries {
  public:
    // Each flag decides whether its query reports success. A failed OS query still writes a text,
    // which the box must not show. A failed memory query comes from a physical total of 0, which
    // makes format_mem_info fail. Processor lines are filled even when cpu_ok is false.
    bool os_ok = true, reg_ok = true, mem_ok = true, cpu_ok = true;
    QString os_line = "Linux Version 6.1 (Build 0: Test)";
    QStringList reg{"Registered Owner: Ann", "Organization: Radio", "SN: 42"};
    // The box reads the CPU speed through this shared future. A test sets the promise before
    // building the box to have the speed ready at once, or afterwards to have it arrive later.
    std::promise<double> speed;
    std::shared_future<double> speed_future = speed.get_future().share();

    bool osVersion(QString& text) override {
        text = os_ok ? os_line : "Windows";
        return os_ok;
    }
    bool registration(QStringList& lines) override {
        lines = reg;
        return reg_ok;
    }
    bool memInfo(QStringList& lines) override {
        MemoryStatus m;
        m.total_phys = mem_ok ? 1000 : 0;
        return format_mem_info(m, lines);
    }
    bool processorInfo(QStringList& lines, std::optional<double> mhz) override {
        lines = format_processor_info(ProcessorInfo{9, 2, 586, 6, 0x0102}, mhz);
        return cpu_ok;
    }
    std::shared_future<double> cpuSpeed() override { return speed_future; }
};

QStringList top_level(const QTreeWidget* tree) {
    QStringList out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) out << tree->topLevelItem(i)->text(0);
    return out;
}

QStringList children(const QTreeWidgetItem* item) {
    QStringList out;
    for (int i = 0; i < item->childCount(); ++i) out << item->child(i)->text(0);
    return out;
}

TEST(AboutBox, LayoutAndDisplay) {
    FakeQueries q;
    TfrmAbout about(nullptr, &q);
    // Before pSetDisplay, the title is "About " with its trailing space and the version label
    // reads Unknown.
    EXPECT_EQ(about.windowTitle(), "About ");
    EXPECT_EQ(about.size(), QSize(342, 361));
    EXPECT_EQ(about.LabelVersion()->text(), "Unknown");
    EXPECT_EQ(about.LabelCopyright()->text(), "");
    EXPECT_EQ(about.BtnOK()->text(), "&OK");
    const auto actions = about.PopupMnuTreeView()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Expand All");
    EXPECT_EQ(actions[1]->text(), "Collapse All");

    // pSetDisplay can be called again: each call replaces title, signature, version and notice,
    // and the logo panel follows the latest flag. isVisibleTo answers relative to the box, which
    // is never shown here.
    for (bool logo : {false, true}) {
        about.pSetDisplay("Quelmo", "1.2.2.77", "A notice", logo);
        EXPECT_EQ(about.windowTitle(), "About Quelmo");
        EXPECT_EQ(about.fcLabelSignature()->text(), "Quelmo");
        EXPECT_EQ(about.LabelVersion()->text(), "1.2.2.77");
        EXPECT_EQ(about.LabelCopyright()->text(), "A notice");
        EXPECT_EQ(about.PanelLogo()->isVisibleTo(&about), logo);
    }
    // Gives the speed future held by the box a value before the box and the fake go out of scope.
    q.speed.set_value(1.0);
}

TEST(AboutBox, TreeOrderAndFailures) {
    {
        FakeQueries q;
        // A speed set before the box is built appears in the tree at once, as the fifth processor
        // line.
        q.speed.set_value(2400.5);  // already measured
        TfrmAbout about(nullptr, &q);
        QTreeWidget* tree = about.TVSysInfo();
        EXPECT_EQ(top_level(tree),
                  (QStringList{"Operatiing System", "Memory Information", "Processor Information"}));
        // The version line comes first under the first node, followed by the registration lines in
        // their order.
        EXPECT_EQ(children(tree->topLevelItem(0)),
                  (QStringList{"Linux Version 6.1 (Build 0: Test)", "Registered Owner: Ann",
                               "Organization: Radio", "SN: 42"}));
        EXPECT_EQ(tree->topLevelItem(1)->childCount(), 11);
        EXPECT_EQ(children(tree->topLevelItem(2)).value(4), "Processor Speed: 2400.50 mHz");
        // Nodes start collapsed, and expand all and collapse all act on every top-level node.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(tree->topLevelItem(i)->isExpanded());
        about.puExpandAllNodesClick();
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(tree->topLevelItem(i)->isExpanded());
        about.puCollapseAllNodesClick();
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(tree->topLevelItem(i)->isExpanded());
        // Application info becomes a new last top-level node, with the given lines as its
        // children.
        about.pAddApplicationInfoToTV("Engine", {"a", "b"});
        EXPECT_EQ(top_level(tree).last(), "Engine");
        EXPECT_EQ(children(tree->topLevelItem(3)), (QStringList{"a", "b"}));
    }
    {
        // With every query failing, only the first node remains. It holds Unknown rather than the
        // text the failed OS query wrote, and the other failed queries add nothing.
        FakeQueries q;
        q.os_ok = false;
        q.reg_ok = false;
        q.mem_ok = false;
        q.cpu_ok = false;
        q.speed.set_value(1.0);
        TfrmAbout about(nullptr, &q);
        EXPECT_EQ(top_level(about.TVSysInfo()), (QStringList{"Operatiing System"}));
        EXPECT_EQ(children(about.TVSysInfo()->topLevelItem(0)), (QStringList{"Unknown"}));
    }
    {
        // Registration that opened nothing: only the version line.
        FakeQueries q;
        q.reg.clear();
        q.mem_ok = false;
        q.speed.set_value(1.0);
        TfrmAbout about(nullptr, &q);
        // A failed memory query drops only its own node, and the processor node still follows the
        // first.
        EXPECT_EQ(top_level(about.TVSysInfo()), (QStringList{"Operatiing System", "Processor Information"}));
        EXPECT_EQ(about.TVSysInfo()->topLevelItem(0)->childCount(), 1);
    }
}

// Each line of the tree can be read whole, however wide: a line wider than
// the box makes the tree scroll sideways; short lines need no scrolling.
TEST(AboutBox, ALineWiderThanTheBoxCanBeReadWhole) {
    const QString wide =
        "Linux Version 6.1 (Build 0: Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64 with a longer "
        "tail)";
    for (const QString& line : {QString("Linux Version 6.1 (Build 0: Test)"), wide}) {
        SCOPED_TRACE(line.toStdString());
        FakeQueries q;
        q.os_line = line;
        q.speed.set_value(1.0);
        TfrmAbout about(nullptr, &q);
        // The box is shown, its nodes expanded and events processed, so the tree has laid out its
        // items before their rectangles are measured.
        about.show();
        about.puExpandAllNodesClick();
        QCoreApplication::processEvents();
        QTreeWidget* tree = about.TVSysInfo();
        QTreeWidgetItem* item = tree->topLevelItem(0)->child(0);
        ASSERT_EQ(item->text(0), line);
        const QRect cell = tree->visualItemRect(item);
        // The margin is the focus-frame margin plus one, on each side. A cell at least that much
        // wider than the text's advance leaves room for the whole line.
        const int margins = 2 * (tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1);
        EXPECT_GE(cell.width(), QFontMetrics(tree->font()).horizontalAdvance(line) + margins);
        const bool wider = line == wide;
        // The horizontal scroll bar has a range only for the line wider than the viewport.
        EXPECT_EQ(tree->horizontalScrollBar()->maximum() > 0, wider);
        if (!wider) continue;
        // Scrolled to its end, the line's end is in sight.
        tree->horizontalScrollBar()->setValue(tree->horizontalScrollBar()->maximum());
        QCoreApplication::processEvents();
        // Scrolled to the end, the item's right edge, allowing the same margins, lies within the
        // viewport.
        EXPECT_LE(tree->visualItemRect(item).right(), tree->viewport()->width() + margins);
    }
}

// The speed is unset when the box is built, so its line starts as measuring. After set_value,
// events run in 20 ms slices for at most 3 s until the box replaces the line, and 1234.567 shows
// rounded to 1234.57.
TEST(AboutBox, SpeedArrivesLaterWithoutBlocking) {
    FakeQueries q;
    TfrmAbout about(nullptr, &q);
    ASSERT_NE(about.speedItem(), nullptr);
    EXPECT_EQ(about.speedItem()->text(0), "Processor Speed: measuring");
    q.speed.set_value(1234.567);
    QDeadlineTimer deadline(3000);
    while (about.speedItem()->text(0) == "Processor Speed: measuring" && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(about.speedItem()->text(0), "Processor Speed: 1234.57 mHz");
}

TEST(AboutBox, ThisMachinesTree) {
    // Built without a query object, the box reads this machine, and its first version line must
    // match tvGetOSVersion.
    TfrmAbout about;
    const QStringList top = top_level(about.TVSysInfo());
    EXPECT_EQ(top.value(0), "Operatiing System");
    QString version;
    ASSERT_TRUE(tvGetOSVersion(version));
    EXPECT_EQ(children(about.TVSysInfo()->topLevelItem(0)).value(0), version);
    EXPECT_TRUE(top.contains("Memory Information"));
    EXPECT_TRUE(top.contains("Processor Information"));
}

}  // namespace
}  // namespace quelmo
