/*
 * Tests ReportModel, a table of ReportRow entries whose columns are described by ReportField
 * entries. A field sorts either as text, ignoring letter case, or by an integer value stored
 * beside its text. The helpers build a three-field model, add rows and read a column back in its
 * shown order. The tests cover stable sorting, refused sorts on a field flagged not sortable,
 * nested begin/endUpdate batches, persistent indexes that follow their rows through a sort,
 * case-blind prefix search and the Qt model roles.
 */
#include "app/report_model.h"

#include <gtest/gtest.h>

#include <QPersistentModelIndex>

#include "tests/app/qt_print.h"

namespace quelmo {
namespace {

// Name sorts as text and Date by value; Kind's fifth member is false, and the tests show a sort on
// that field being refused.
std::vector<ReportField> twoFields() {
    return {{"Name", "Name", Qt::AlignLeft, -1, true, SortKind::Text},
            {"Date", "Date", Qt::AlignRight, -1, true, SortKind::Value},
            {"Kind", "Kind", Qt::AlignCenter, -1, false, SortKind::Text}};
}

// The date field carries both its shown text and a value, so a sort on it can order by the value
// while the text is shown.
void add(ReportModel& m, const QString& name, const QString& date, std::int64_t value,
         const QString& kind = {}) {
    ReportRow r(3);
    r.setAsString(0, name);
    r.setAsString(1, date);
    r.setValue(1, value);
    r.setAsString(2, kind);
    m.addRow(r);
}

// Reads the texts in the current row order, so the list reflects whichever sort ran last.
QStringList column(const ReportModel& m, int field) {
    QStringList out;
    for (int r = 0; r < m.count(); ++r) out << m.text(r, field);
    return out;
}

TEST(ReportModel, TextsSortWithoutLetterCaseAndDatesByTheirValue) {
    ReportModel m(twoFields());
    // As text "10/1/2004" < "3/7/2004" < "9/30/2003"; by value it is the other way round.
    add(m, "beta", "10/1/2004", 38261);
    add(m, "Alpha", "3/7/2004", 38053);
    add(m, "gamma", "9/30/2003", 37894);
    add(m, "\xc3\xa9t\xc3\xa9", "1/1/1901", 367);

    // Case is ignored, so "Alpha" sorts before "beta"; the UTF-8 name is expected after all of the
    // ASCII names.
    m.sort(0, Qt::AscendingOrder);
    EXPECT_EQ(column(m, 0), (QStringList{"Alpha", "beta", "gamma", QString::fromUtf8("\xc3\xa9t\xc3\xa9")}));
    m.sort(1, Qt::AscendingOrder);
    EXPECT_EQ(column(m, 1), (QStringList{"1/1/1901", "9/30/2003", "3/7/2004", "10/1/2004"}));
    m.sort(1, Qt::DescendingOrder);
    EXPECT_EQ(column(m, 1), (QStringList{"10/1/2004", "3/7/2004", "9/30/2003", "1/1/1901"}));
    EXPECT_EQ(m.sortField(), 1);
    EXPECT_EQ(m.sortOrder(), Qt::DescendingOrder);
}

TEST(ReportModel, EqualKeysKeepTheirOrderAndUnsortableFieldsAreRefused) {
    ReportModel m(twoFields());
    // Here i % 2 gives the keys 0,1,0,1,0,1; a stable sort puts r0, r2 and r4 (key 0) before r1,
    // r3 and r5, each group in the order it was added.
    for (int i = 0; i < 6; ++i) add(m, QString("r%1").arg(i), "d", i % 2, "k");
    m.sort(1, Qt::AscendingOrder);
    EXPECT_EQ(column(m, 0), (QStringList{"r0", "r2", "r4", "r1", "r3", "r5"}));
    m.sort(2, Qt::AscendingOrder);  // not sortable: nothing changes
    EXPECT_EQ(m.sortField(), 1);
    EXPECT_EQ(column(m, 0), (QStringList{"r0", "r2", "r4", "r1", "r3", "r5"}));
}

TEST(ReportModel, AnUpdateShowsItsRowsOnlyAtItsOutermostEndAndSignalsBusyOnce) {
    ReportModel m(twoFields());
    std::vector<bool> busy;
    QObject::connect(&m, &ReportModel::busyChanged, [&](bool b) { busy.push_back(b); });
    // The descending name sort is set while the model is still empty; it stays in force and is
    // applied to the rows when the batch ends.
    m.sort(0, Qt::DescendingOrder);
    m.beginUpdate();
    m.beginUpdate();
    m.clear();
    add(m, "a", "", 0);
    add(m, "c", "", 0);
    add(m, "b", "", 0);
    EXPECT_EQ(m.rowCount(), 0);  // a click now finds no current row
    m.endUpdate();
    EXPECT_EQ(m.rowCount(), 0);
    // Only this second, outermost endUpdate shows the rows, sorted descending as c, b, a.
    m.endUpdate();
    EXPECT_EQ(column(m, 0), (QStringList{"c", "b", "a"}));  // the sort in force applies
    // busyChanged fires once, true at the first beginUpdate and false at the outermost end; the
    // nested calls add nothing.
    EXPECT_EQ(busy, (std::vector<bool>{true, false}));
    m.endUpdate();  // unbalanced: ignored
    EXPECT_EQ(busy.size(), 2u);
}

TEST(ReportModel, PersistentIndexesFollowTheirRowsThroughASort) {
    ReportModel m(twoFields());
    add(m, "c", "", 3);
    add(m, "a", "", 1);
    add(m, "b", "", 2);
    // Row 0 holds "c" before the sort; the ascending order a, b, c moves it to row 2.
    const QPersistentModelIndex chosen(m.index(0, 0));  // "c"
    m.sort(0, Qt::AscendingOrder);
    ASSERT_TRUE(chosen.isValid());
    EXPECT_EQ(chosen.row(), 2);
    EXPECT_EQ(chosen.data().toString(), "c");
}

TEST(ReportModel, PrefixSearchIgnoresCaseAndFindsTheFirstShownRow) {
    ReportModel m(twoFields());
    add(m, "1234", "", 0);
    add(m, "Jingle", "", 0);
    add(m, "jazz", "", 0);
    m.sort(0, Qt::AscendingOrder);
    // Sorted ascending, the rows are "1234", "jazz", "Jingle"; "J" matches both j names, and the
    // first shown one is jazz.
    EXPECT_EQ(m.text(m.findPrefix(0, "J"), 0), "jazz");
    EXPECT_EQ(m.text(m.findPrefix(0, "jI"), 0), "Jingle");
    EXPECT_EQ(m.findPrefix(0, "x"), -1);
    // An empty prefix matches every row, so the first row is returned.
    EXPECT_EQ(m.findPrefix(0, ""), 0);
    // Field 7 lies outside the model's three fields, so no row is found.
    EXPECT_EQ(m.findPrefix(7, "a"), -1);
}

TEST(ReportModel, ReportsTextsAlignmentsAndCaptions) {
    ReportModel m(twoFields());
    add(m, "x", "1/1/1901", 367);
    EXPECT_EQ(m.columnCount(), 3);
    EXPECT_EQ(m.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), "Date");
    EXPECT_EQ(m.data(m.index(0, 1), Qt::DisplayRole).toString(), "1/1/1901");
    EXPECT_TRUE(m.data(m.index(0, 1), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignRight);
    EXPECT_EQ(m.value(0, 1), 367);
    EXPECT_EQ(m.value(0, 0), ReportRow::kNoValue);  // a text field has no value
    // Row 5 is past the single row, so the text is an empty QString.
    EXPECT_EQ(m.text(5, 0), QString());
}

}  // namespace
}  // namespace quelmo
