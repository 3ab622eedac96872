/*
 * Tests ReportView, a tree-style view over a ReportModel of cart fields. Named layouts choose
 * which columns show and in what order, and column widths come from field defaults or from a
 * ColumnWidthStore keyed by section name plus layout name. Header clicks sort the model and set
 * the sort indicator, typing searches the sorted column, and clicks are reported as signals.
 * MapWidthStore keeps widths in memory and counts every write, so tests can see when the view
 * saves. CartList wires the model, view and store together, and the tests drive the widgets with
 * synthesized mouse and key events.
 */
#include "app/report_view.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <map>

#include "app/cart_list_fields.h"
#include "app/column_width_store.h"
#include "platform/profile.h"
#include "tests/app/qt_print.h"
#include "tests/support/cart_fixtures.h"

namespace quelmo {
namespace {

// An in-memory width store: each section maps to a list of widths indexed by the column's position
// in its layout.
class MapWidthStore : public ColumnWidthStore {
  public:
    std::optional<int> readWidth(const QString& section, int position) override {
        auto it = sections.find(section);
        // A missing section, or a position past the stored list, yields no width, so the view
        // falls back to the field's default.
        if (it == sections.end() || position >= int(it->second.size())) return std::nullopt;
        return it->second[std::size_t(position)];
    }
    bool writeWidths(const QString& section, const std::vector<int>& widths) override {
        // The count rises before the full check, so failed attempts are counted too; the retry
        // test expects two writes after two failures.
        ++writes;
        if (full) return false;
        sections[section] = widths;
        return true;
    }
    std::map<QString, std::vector<int>> sections;
    int writes = 0;
    bool full = false;  // every write fails, as on a full disk
};

// model is declared before view, so it is built first; the view is handed a pointer to it.
struct CartList {
    ReportModel model{cartListFields()};
    ReportView view{&model, cartListLayouts()};
    std::shared_ptr<MapWidthStore> store = std::make_shared<MapWidthStore>();

    CartList() {
        // Widths are then saved under this name plus "." and the layout name, for example
        // "Zy2.AudioFiles.Basic".
        view.setWidthStore(store, "Zy2.AudioFiles");
        view.resize(510, 255);
    }
    void addCarts(int n) {
        for (int i = 0; i < n; ++i) {
            ReportRow r(kCartFieldCount);
            // Cart i is numbered 1000+i, and its description "Spot" plus 9999−i padded to four
            // digits. So i=0 gives "1000.daf" and "Spot 9999".
            r.setAsString(kCartNumber, QString("%1.daf").arg(1000 + i));
            // Descriptions run the other way, so a sort on them reverses the list.
            r.setAsString(kDescription, QString("Spot %1").arg(9999 - i, 4, 10, QChar('0')));
            // Odd carts get type "M" and even carts "S".
            r.setAsString(kType, i % 2 ? "M" : "S");
            r.setAsString(kActualLength, QString("00:00:%1").arg(i % 60, 2, 10, QChar('0')));
            // The actual length's text and value both come from i % 60 seconds, so it sorts by
            // value.
            r.setValue(kActualLength, i % 60);
            model.addRow(r);
        }
    }
};

// Sends a press and then a release straight to the widget; the release reports no buttons still
// held.
void click(QWidget* w, const QPoint& at) {
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(w, &release);
}

void clickHeader(ReportView& v, int field) {
    QHeaderView* h = v.header();
    // Clicks the middle of the field's section, in the header viewport's coordinates.
    click(h->viewport(),
          QPoint(h->sectionViewportPosition(field) + h->sectionSize(field) / 2, h->height() / 2));
}

// Walks the sections in visual order, maps each to its logical field and skips hidden ones, so the
// captions come out as shown on screen.
QStringList shownCaptions(const ReportView& v) {
    QStringList out;
    for (int visual = 0; visual < v.header()->count(); ++visual) {
        const int logical = v.header()->logicalIndex(visual);
        if (!v.header()->isSectionHidden(logical))
            out << v.model()->headerData(logical, Qt::Horizontal, Qt::DisplayRole).toString();
    }
    return out;
}

TEST(ReportView, NamedViewsShowTheirColumnsInOrder) {
    CartList l;
    const struct {
        const char* view;
        QStringList captions;
    } cases[] = {
        {"Default",
         {"Cart#", "Type", "Description", "Agency", "Log Length", "Start Date", "Stop Date", "Actual Length",
          "AuxMark", "File Locale"}},
        {"Basic",
         {"Cart#", "Type", "Description", "Agency", "Log Length", "Start Date", "Stop Date", "Actual Length",
          "AuxMark"}},
        {"Main", {"Cart#", "Description", "Start Date", "Stop Date", "Actual Length", "AuxMark"}},
        {"Basic",
         {"Cart#", "Type", "Description", "Agency", "Log Length", "Start Date", "Stop Date", "Actual Length",
          "AuxMark"}},
    };
    for (const auto& c : cases) {
        l.view.setActiveView(c.view);
        EXPECT_EQ(l.view.activeView(), c.view);
        EXPECT_EQ(shownCaptions(l.view), c.captions) << c.view;
    }
    l.view.setActiveView("Nothing");  // unknown: the view stays
    EXPECT_EQ(l.view.activeView(), "Basic");
}

TEST(ReportView, DefaultWidthsThenStoredWidthsPerView) {
    CartList l;
    l.view.setActiveView("Basic");
    // Cart# is 60 wide where its numbers fit in the font (text_fit_test).
    EXPECT_EQ(l.view.header()->sectionSize(kCartNumber), l.view.defaultWidth(kCartNumber));
    EXPECT_GE(l.view.defaultWidth(kCartNumber), 60);
    // Description's default width is 150, and Type takes the view's standard width.
    EXPECT_EQ(l.view.header()->sectionSize(kDescription), 150);
    EXPECT_EQ(l.view.header()->sectionSize(kType), ReportView::kStandardWidth);
    EXPECT_EQ(l.store->writes, 0);  // unchanged widths are not written

    l.view.header()->resizeSection(kDescription, 222);
    l.view.setActiveView("Main");  // Basic's widths are written as it is left
    ASSERT_EQ(l.store->sections.count("Zy2.AudioFiles.Basic"), 1u);
    const std::vector<int>& basic = l.store->sections["Zy2.AudioFiles.Basic"];
    // Basic shows nine columns, so nine widths are written.
    ASSERT_EQ(basic.size(), 9u);
    EXPECT_EQ(basic[0], l.view.defaultWidth(kCartNumber));
    EXPECT_EQ(basic[2], 222);  // key = position in the layout

    // "Main" shows Description at position 1; a stored width there applies.
    l.store->sections["Zy2.AudioFiles.Main"] = {61, 133};
    l.view.setActiveView("Basic");
    // The 222 written for Basic when it was left is read back on return.
    EXPECT_EQ(l.view.header()->sectionSize(kDescription), 222);
    l.view.setActiveView("Main");
    EXPECT_EQ(l.view.header()->sectionSize(kCartNumber), 61);
    EXPECT_EQ(l.view.header()->sectionSize(kDescription), 133);
    EXPECT_EQ(l.view.header()->sectionSize(kStartDate),
              l.view.defaultWidth(kStartDate));  // no key: the field's own width
}

// A save that fails says so, and the widths stay to be written by the next
// save; one that has nothing to write succeeds without writing.
TEST(ReportView, AFailedWidthSaveIsReportedAndTriedAgain) {
    CartList l;
    l.view.setActiveView("Basic");
    // With no width changed, the save succeeds without calling the store.
    EXPECT_TRUE(l.view.saveWidths());
    EXPECT_EQ(l.store->writes, 0);
    l.view.header()->resizeSection(kDescription, 222);
    l.store->full = true;
    EXPECT_FALSE(l.view.saveWidths());
    EXPECT_FALSE(l.view.saveWidths());
    // Both failing saves reached the store, so the count is 2.
    EXPECT_EQ(l.store->writes, 2);
    l.store->full = false;
    // The widths still pending from the failed saves are written now.
    EXPECT_TRUE(l.view.saveWidths());
    ASSERT_EQ(l.store->sections.count("Zy2.AudioFiles.Basic"), 1u);
    EXPECT_EQ(l.store->sections["Zy2.AudioFiles.Basic"][2], 222);
    EXPECT_TRUE(l.view.saveWidths());
    // The last save had nothing new to write, so the count stays at 3.
    EXPECT_EQ(l.store->writes, 3);
}

// The settings file's store says whether the widths went into the file; a
// refused write leaves the widths stored before.
TEST(ReportView, TheSettingsFileStoreTellsAWriteThatFails) {
    fixtures::TempFolder dir;
    const std::string ini = dir.file("quelmo.ini");
    // This store writes widths into the ini file in the temporary folder.
    ProfileWidthStore store(ini);
    ASSERT_TRUE(store.writeWidths("Zy2.AudioFiles.Basic", {60, 40, 150}));
    EXPECT_EQ(store.readWidth("Zy2.AudioFiles.Basic", 2), 150);
    ::chmod(ini.c_str(), 0444);
    EXPECT_FALSE(store.writeWidths("Zy2.AudioFiles.Basic", {60, 40, 222}));
    ::chmod(ini.c_str(), 0644);
    EXPECT_EQ(store.readWidth("Zy2.AudioFiles.Basic", 2), 150);
    // Each position is stored as its own key, so key "0" holds the first width as the text "60".
    EXPECT_EQ(profile::read(ini, "Zy2.AudioFiles.Basic", "0", "?"), "60");
}

TEST(ReportView, HeaderClicksSortAscendingThenDescendingWithAnIndicator) {
    CartList l;
    // Five carts, 1000 to 1004, with descriptions Spot 9999 down to Spot 9995.
    l.addCarts(5);
    l.view.setActiveView("Basic");
    l.view.show();
    QApplication::processEvents();

    clickHeader(l.view, kDescription);
    EXPECT_EQ(l.model.sortField(), kDescription);
    EXPECT_EQ(l.model.sortOrder(), Qt::AscendingOrder);
    EXPECT_TRUE(l.view.header()->isSortIndicatorShown());
    EXPECT_EQ(l.view.header()->sortIndicatorSection(), kDescription);
    // Ascending by description puts Spot 9995, cart 1004, first.
    EXPECT_EQ(l.model.text(0, kCartNumber), "1004.daf");

    clickHeader(l.view, kDescription);
    EXPECT_EQ(l.model.sortOrder(), Qt::DescendingOrder);
    EXPECT_EQ(l.view.header()->sortIndicatorOrder(), Qt::DescendingOrder);
    // Descending puts Spot 9999, cart 1000, first.
    EXPECT_EQ(l.model.text(0, kCartNumber), "1000.daf");

    clickHeader(l.view, kType);  // not sortable: order and indicator stay
    EXPECT_EQ(l.model.sortField(), kDescription);
    EXPECT_EQ(l.view.header()->sortIndicatorSection(), kDescription);
    EXPECT_EQ(l.view.header()->sortIndicatorOrder(), Qt::DescendingOrder);
    EXPECT_EQ(l.model.text(0, kCartNumber), "1000.daf");
}

// The sort indicator sits in the top band of its section and takes no room
// from the caption: what is drawn below that band is the same sorted or not.
TEST(ReportView, ASortedColumnKeepsItsCaptionWhole) {
    CartList l;
    l.addCarts(3);
    l.view.setActiveView("Main");
    l.view.show();
    QApplication::processEvents();
    QHeaderView* h = l.view.header();
    const int band = 6;  // the indicator's
    const QRect section(h->sectionViewportPosition(kActualLength), 0, h->sectionSize(kActualLength),
                        h->height());
    const auto drawn = [&](int top, int height) {
        h->viewport()->repaint();
        return h->viewport()->grab(section).toImage().copy(0, top, section.width(), height);
    };
    // The reference images are taken before any sort: the caption area below the band, and the
    // band itself.
    const QImage caption = drawn(band, section.height() - band), top = drawn(0, band);
    for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
        // The first click sorts ascending and the second descending, matching the loop's order.
        clickHeader(l.view, kActualLength);
        ASSERT_EQ(h->sortIndicatorSection(), kActualLength);
        ASSERT_EQ(h->sortIndicatorOrder(), order);
        EXPECT_EQ(drawn(band, section.height() - band), caption) << order;
        EXPECT_NE(drawn(0, band), top) << order;  // the indicator shows
    }
}

TEST(ReportView, TheChosenRowStaysChosenAndInPlaceThroughAResort) {
    CartList l;
    l.addCarts(400);
    l.view.setActiveView("Basic");
    l.view.show();
    QApplication::processEvents();

    l.view.setCurrentRow(120);
    QScrollBar* bar = l.view.verticalScrollBar();
    // Row 120 is current and shown 5 rows below the top of the scrolled area.
    bar->setValue(115);
    const int offset = 120 - bar->value();
    // The description sort reverses the 400 rows, so row 120 (cart 1120) moves to 399 − 120 = 279.
    l.view.headerClicked(kDescription);  // reverses the list
    EXPECT_EQ(l.view.currentRow(), 279);
    EXPECT_EQ(l.model.text(l.view.currentRow(), kCartNumber), "1120.daf");
    EXPECT_TRUE(l.view.selectionModel()->isRowSelected(279, {}));
    // Keeping the offset of 5 means the scroll value becomes 274.
    EXPECT_EQ(l.view.currentRow() - bar->value(), offset);

    // A chosen row out of sight: the scroll position itself is kept.
    bar->setValue(0);
    // The cart-number sort restores the original order, so cart 1120 returns to row 120, out of
    // sight at scroll 0.
    l.view.headerClicked(kCartNumber);
    EXPECT_EQ(l.model.text(l.view.currentRow(), kCartNumber), "1120.daf");
    EXPECT_EQ(bar->value(), 0);
}

TEST(ReportView, TypingSearchesTheSortedColumn) {
    CartList l;
    l.addCarts(30);
    l.view.setActiveView("Basic");
    l.view.show();
    // Ascending by description, the 30 carts run from Spot 9970 to Spot 9999.
    l.view.headerClicked(kDescription);
    const auto type = [&](const QString& text) {
        for (QChar c : text) {
            QKeyEvent key(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(&l.view, &key);
        }
    };
    // The keys build a case-blind prefix, and "spot 998" first matches Spot 9980 in ascending
    // order.
    type("spot 998");
    EXPECT_EQ(l.model.text(l.view.currentRow(), kDescription), "Spot 9980");
    type("5");  // the keys add up
    EXPECT_EQ(l.model.text(l.view.currentRow(), kDescription), "Spot 9985");
    type("x");  // no match: the choice stays
    EXPECT_EQ(l.model.text(l.view.currentRow(), kDescription), "Spot 9985");
}

TEST(ReportView, ClicksAndDoubleClicksAreReported) {
    CartList l;
    l.addCarts(3);
    l.view.setActiveView("Basic");
    l.view.show();
    QApplication::processEvents();
    int clicks = 0, doubles = 0;
    QObject::connect(&l.view, &ReportView::listClicked, [&] { ++clicks; });
    QObject::connect(&l.view, &ReportView::listDoubleClicked, [&] { ++doubles; });
    // The centre of row 1's Cart# cell, in viewport coordinates, is where the clicks land.
    const QRect row1 = l.view.visualRect(l.model.index(1, kCartNumber));
    click(l.view.viewport(), row1.center());
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(l.view.currentRow(), 1);
    // A double-click event alone, with no press before it, is enough to raise listDoubleClicked.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, row1.center(), l.view.viewport()->mapToGlobal(row1.center()),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(l.view.viewport(), &dbl);
    EXPECT_EQ(doubles, 1);
}

}  // namespace
}  // namespace quelmo
