// A report list: a tree view without branches over a ReportModel, with named
// layouts ("views": which fields show, in which order), header-click sorting of
// the sortable fields, incremental key search on the sorted field, horizontal
// grid lines, rows tall enough for every character the texts can hold, and
// per-layout column widths kept in the settings file.
//
// User-interface thread only.
#pragma once

#include <QElapsedTimer>
#include <QTreeView>
#include <memory>
#include <optional>
#include <vector>

#include "app/report_model.h"

namespace quelmo {

struct ReportLayout {
    QString name;
    std::vector<int> fields;  // shown fields, in column order
};

// Where a list keeps its column widths: one section per layout, one key per
// column position ("0", "1", ...).
class ColumnWidthStore {
  public:
    virtual ~ColumnWidthStore() = default;
    virtual std::optional<int> readWidth(const QString& section, int position) = 0;
    // False when they could not be written.
    virtual bool writeWidths(const QString& section, const std::vector<int>& widths) = 0;
};

class ReportView : public QTreeView {
    Q_OBJECT
  public:
    // Width of a field whose layout gives none.
    static constexpr int kStandardWidth = 75;

    ReportView(ReportModel* model, std::vector<ReportLayout> layouts, QWidget* parent = nullptr);
    ~ReportView() override;

    ReportModel* reportModel() const { return model_; }

    // Sections are named `storeName` + "." + layout name (Zy2.AudioFiles.Basic).
    void setWidthStore(std::shared_ptr<ColumnWidthStore> store, const QString& storeName);

    // Makes a layout active: the widths of the one before are written when they
    // changed, the new one's are read. An unknown name changes nothing.
    void setActiveView(const QString& name);
    QString activeView() const;
    const std::vector<ReportLayout>& layouts() const { return layouts_; }
    // Fields shown by the active layout, in column order.
    std::vector<int> shownFields() const;

    // A field's width where no stored width applies: its designed width (or the
    // standard one), widened where the view's font and style need more to show
    // the caption and the field's longest texts whole.
    int defaultWidth(int field) const;

    // Writes the active layout's widths if they changed. False when they could
    // not be written: they count as changed still, so the next save tries again.
    bool saveWidths();

    // The current row in display order, or -1 (an empty list, or one being rebuilt).
    int currentRow() const;
    void setCurrentRow(int row);

    // Header click on a field: sorts it ascending, a second click descending.
    // Fields that are not sortable are left alone.
    void headerClicked(int field);

    void keyboardSearch(const QString& search) override;

  signals:
    // A list without a current row that gets the focus keeps none: nothing is
    // chosen that is not highlighted, and the first Down highlights the first row.
    //
    // OnClick: a left-button click anywhere in the list.
    void listClicked();
    // The list's choice is to be taken: the current row changed, by any means
    // (arrow keys, Page Up/Down, Home/End, type-ahead, a click of either button,
    // setCurrentRow), or a left click landed on the row that was current
    // already. Once per click, so a click that moves the row reports it once.
    void rowChosen();
    // OnDblClick.
    void listDoubleClicked();

  protected:
    // A new font or style sizes the default widths again, unless the user
    // has resized a column since the layout was applied.
    void changeEvent(QEvent* event) override;
    void drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                 const QModelIndex& index) const override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void focusInEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    void applyLayout(const ReportLayout& layout);
    // What the caption and the longest texts of a field need, in pixels.
    int neededWidth(int field) const;
    void sortKeepingPlace(int field, Qt::SortOrder order);
    void showSortIndicator();
    QString sectionName(const ReportLayout& layout) const;

    ReportModel* model_;
    std::vector<ReportLayout> layouts_;
    int active_ = -1;
    bool widthsChanged_ = false;
    bool applying_ = false;
    std::shared_ptr<ColumnWidthStore> store_;
    QString storeName_;
    QString search_;
    QElapsedTimer searchClock_;
    bool pressing_ = false;    // between a button press and its release
    bool pressChose_ = false;  // that press already reported rowChosen
    bool focusing_ = false;    // inside focusInEvent: Qt's own current row is no choice
};

}  // namespace quelmo
