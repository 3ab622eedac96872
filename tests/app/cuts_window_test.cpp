/*
 * Tests the cut-selection window over three cut files of one cart written by fixtures. It covers
 * the list's rows and column captions, choosing a cut by double click into the shared PlayerState,
 * an empty list, a cut whose header cannot be read, and the placement and column widths kept in
 * the settings file. The last test reaches the window through the main window's action after
 * clicking a multi-cut cart, so the cut list comes from the program rather than the fixture.
 */
#include "app/cuts_window.h"

#include <QAction>
#include <QHeaderView>
#include <QTimer>

#include "app/cart_list_fields.h"
#include "tests/app/app_fixture.h"

namespace quelmo {
namespace {

using fixtures::CartSpec;
using testing::AppFixture;

// Writes cuts 1 to 3 of 1234.daf and appends each cut's path to CutList before TCuts is built, so
// the window is made with all three.
struct CutsWindow : AppFixture {
    PlayerState state;
    std::unique_ptr<TCuts> cuts;

    void SetUp() override {
        const std::string cart = carts.file("1234.daf");
        for (int n = 1; n <= 3; ++n) {
            CartSpec s;
            s.description = "Cut " + std::to_string(n);
            s.agency = "Agency";
            s.log_length = "0:1" + std::to_string(n);
            s.start_date = static_cast<uint16_t>(n - 1);  // 0 -> 12/31/1900, 1 -> 1/1/1901
            // Shown in the list as 3/7/2004.
            s.end_date = 37687;
            state.CutList << QString::fromStdString(fixtures::write_cut_file(cart, n, s));
        }
        cuts = std::make_unique<TCuts>(state);
    }
    // Shows the window modally; `act` runs once it is up. A bounded wait closes it.
    int showModal(std::function<void()> act) {
        // A zero-delay single shot runs act once exec's event loop is running; the guard closes
        // the window after 5000 ms so a failing act cannot hang the test, and exec's result is
        // returned.
        QTimer::singleShot(0, cuts.get(), std::move(act));
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, cuts.get(), [this] { cuts->close(); });
        guard.start(5000);
        return cuts->exec();
    }
};

TEST_F(CutsWindow, ListsEveryCutWithItsHeaderTexts) {
    cuts->show();
    const ReportModel& m = *cuts->cutRows();
    ASSERT_EQ(m.count(), 3);
    // The seventh entry is not compared here; the path column is checked against CutList on its
    // own.
    const char* first[7] = {"1234-01.daf", "Cut 1", "0:11", "Agency", "12/31/1900", "3/7/2004", ""};
    for (int f = 0; f < 6; ++f) EXPECT_EQ(m.text(0, f), first[f]) << f;
    EXPECT_EQ(m.text(0, 6), state.CutList[0]);
    EXPECT_EQ(m.text(1, 4), "1/1/1901");
    // Filling the rows leaves the header of the last cut read in the shared state.
    EXPECT_EQ(state.SharedHeader.description(), "Cut 3");  // the header of the last cut
    QStringList captions;
    for (int f = 0; f < 7; ++f) captions << m.headerData(f, Qt::Horizontal, Qt::DisplayRole).toString();
    EXPECT_EQ(captions, (QStringList{"Cart", "Description", "LogLength", "Agency", "Start Date", "Stop Date",
                                     "Locale"}));
    EXPECT_TRUE(cuts->windowFlags() & Qt::WindowStaysOnTopHint);
    cuts->close();
}

TEST_F(CutsWindow, ADoubleClickChoosesTheCutAndClosesWithOk) {
    const int result = showModal([this] {
        // Row 2 with a double click must accept with the third cut's path.
        cuts->cutView()->setCurrentRow(2);
        cuts->CutViewDblClick();
    });
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_EQ(state.CurrentCartPath, state.CutList[2]);
    EXPECT_FALSE(cuts->isVisible());

    // The next showing starts unchosen: closing it is Cancel and changes nothing.
    state.CurrentCartPath = "kept";
    EXPECT_EQ(showModal([this] { cuts->close(); }), QDialog::Rejected);
    EXPECT_EQ(state.CurrentCartPath, "kept");
    EXPECT_FALSE(cuts->cutChosen());
}

TEST_F(CutsWindow, AnEmptyListCannotBeChosenFrom) {
    state.CutList.clear();
    state.CurrentCartPath = "kept";
    const int result = showModal([this] {
        EXPECT_EQ(cuts->cutRows()->count(), 0);
        cuts->CutViewDblClick();  // no current row: nothing happens
        EXPECT_TRUE(cuts->isVisible());
        cuts->reject();
    });
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_EQ(state.CurrentCartPath, "kept");
}

TEST_F(CutsWindow, ACutWhoseHeaderCannotBeReadShowsOnlyItsNameAndPath) {
    // The reader fails only for the file containing "-02" and uses the real reader otherwise, so
    // that row must keep its name and path with the other columns empty.
    cuts->setHeaderReader([](CartHeader& h, const std::string& path) {
        return path.find("-02") == std::string::npos && ReadCartFileHeader(h, path);
    });
    cuts->show();
    const ReportModel& m = *cuts->cutRows();
    ASSERT_EQ(m.count(), 3);
    EXPECT_EQ(m.text(1, 0), "1234-02.daf");
    EXPECT_EQ(m.text(1, 6), state.CutList[1]);
    for (int f = 1; f <= 5; ++f) EXPECT_EQ(m.text(1, f), "") << f;
    cuts->close();
}

TEST_F(CutsWindow, PlacementAndWidthsAreKeptInTheSettingsFile) {
    cuts->show();
    // Geometry and a column width are changed, then the window is destroyed so that both are
    // written out.
    cuts->setGeometry(20, 30, 500, 220);
    cuts->cutView()->header()->resizeSection(1, 140);
    const QPoint pos = cuts->pos();
    cuts->close();
    cuts.reset();
    // NormalPos holds left, top, right and bottom: a window at (20,30) sized 500 by 220 gives
    // "20,30,520,250".
    EXPECT_EQ(QString::fromStdString(profile::read(ini(), "TCuts", "NormalPos", "?")),
              QString("%1,%2,%3,%4").arg(pos.x()).arg(pos.y()).arg(pos.x() + 500).arg(pos.y() + 220));
    // Column widths are stored in their own section, keyed by column index.
    EXPECT_EQ(profile::read(ini(), "Cuts.CutView.RvView1", "1", "?"), "140");
    // A new window must restore position, size and column width from the file.
    cuts = std::make_unique<TCuts>(state);
    cuts->show();
    EXPECT_EQ(cuts->pos(), pos);
    EXPECT_EQ(cuts->size(), QSize(500, 220));
    EXPECT_EQ(cuts->cutView()->header()->sectionSize(1), 140);
    cuts->close();
}

// A multi-cut cart with cuts 2 and 4: clicking its row selects 1234-02, and Show Cuts must list
// both cuts, where a double click on the second row picks 1234-04.
TEST_F(AppFixture, ShowCutsListsTheCutsOfTheCartLastClicked) {
    useCartFolder();
    CartSpec multi;
    multi.multi_cut = true;
    multi.cuts = {2, 4};
    writeCart("1234.daf", multi);
    fixtures::write_cut_file(carts.file("1234.daf"), 2, {});
    fixtures::write_cut_file(carts.file("1234.daf"), 4, {});
    auto w = open();
    TCuts cuts(w->state());
    w->setForms(nullptr, nullptr, &cuts);
    testing::clickRow(*w->audioFiles(), 0);
    ASSERT_EQ(w->state().CurrentCartPath, cartPath("1234-02.daf"));
    // Runs once the window's event loop is up; the 5000 ms shot closes it otherwise, and the check
    // after trigger relies on the window being closed by then.
    QTimer::singleShot(0, &cuts, [&] {
        EXPECT_EQ(cuts.cutRows()->count(), 2);
        cuts.cutView()->setCurrentRow(1);
        cuts.CutViewDblClick();
    });
    QTimer::singleShot(5000, &cuts, [&] { cuts.close(); });
    w->showCutsAction()->trigger();
    EXPECT_EQ(w->state().CurrentCartPath, cartPath("1234-04.daf"));
}

}  // namespace
}  // namespace quelmo
