#include "app/report_view.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <algorithm>
#include <cmath>

#include "app/cp1252.h"

namespace quelmo {
namespace {

// The band at the top of a header section that the sort indicator takes.
constexpr int kIndicatorBand = 6;

// A header whose sort indicator takes no room from the caption: it is drawn
// small over the section's top edge, centred, so a caption that fits its
// column still fits once the column is sorted.
class ReportHeader : public QHeaderView {
  public:
    using QHeaderView::QHeaderView;

  protected:
    void initStyleOptionForIndex(QStyleOptionHeader* option, int logicalIndex) const override {
        QHeaderView::initStyleOptionForIndex(option, logicalIndex);
        option->sortIndicator = QStyleOptionHeader::None;
    }
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override {
        QHeaderView::paintSection(painter, rect, logicalIndex);
        if (!isSortIndicatorShown() || logicalIndex != sortIndicatorSection()) return;
        QStyleOptionHeader arrow;
        arrow.initFrom(this);
        arrow.orientation = Qt::Horizontal;
        arrow.rect = QRect(rect.left(), rect.top(), rect.width(), kIndicatorBand);
        // As Qt's own header shows it: ascending points down.
        arrow.sortIndicator = sortIndicatorOrder() == Qt::AscendingOrder ? QStyleOptionHeader::SortDown
                                                                         : QStyleOptionHeader::SortUp;
        painter->save();
        painter->setClipRect(rect);
        style()->drawPrimitive(QStyle::PE_IndicatorHeaderArrow, &arrow, painter, this);
        painter->restore();
    }
};

// Every character that a cart or inventory text can hold: its bytes are Windows-1252.
const QString& cartTextCharacters() {
    static const QString all = [] {
        std::string bytes;
        for (int b = 0x20; b <= 0xFF; ++b) bytes.push_back(char(b));
        QString printable;
        for (const QChar c : fromCp1252(bytes))
            if (c.isPrint()) printable += c;
        return printable;
    }();
    return all;
}

// Rows tall enough for the ink of all those characters, in the face in use and
// in those that stand in for its missing glyphs: the font's height (its ascent
// and descent as it states them) leaves descenders, accents and some capitals
// under the grid line or outside the row. The text is centred on that height
// as the style draws it; descenders keep a clear pixel above the grid line.
int rowHeightFor(const QFont& font) {
    const QFontMetricsF fm(font);
    const QRect ink = QFontMetrics(font).tightBoundingRect(cartTextCharacters());
    const int line = int(std::ceil(fm.ascent() + fm.descent()));
    for (int height = line; height < line + 4 * (ink.height() + 4); ++height) {
        const double baseline = (height - line) / 2 + fm.ascent();
        if (baseline + ink.top() >= 0.0 && baseline + ink.bottom() <= height - 3.0) return height;
    }
    return line + ink.height();
}

class ReportRowDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        if (option.font.key() != fontKey_) {
            fontKey_ = option.font.key();
            rowHeight_ = rowHeightFor(option.font);
        }
        size.setHeight(std::max(size.height(), rowHeight_));
        return size;
    }

  private:
    // Measured once per font: every row asks.
    mutable QString fontKey_;
    mutable int rowHeight_ = 0;
};

}  // namespace

ReportView::ReportView(ReportModel* model, std::vector<ReportLayout> layouts, QWidget* parent)
    : QTreeView(parent), model_(model), layouts_(std::move(layouts)) {
    setModel(model_);
    setItemDelegate(new ReportRowDelegate(this));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSortingEnabled(false);  // sorting is ours: only sortable fields react
    setHeader(new ReportHeader(Qt::Horizontal, this));

    QHeaderView* h = header();
    h->setStretchLastSection(false);
    h->setSectionsClickable(true);
    h->setSectionsMovable(false);
    h->setSortIndicatorShown(false);
    connect(h, &QHeaderView::sectionClicked, this, [this](int logical) {
        headerClicked(logical);
        showSortIndicator();  // the header flips its own indicator on every click; ours holds
    });
    connect(h, &QHeaderView::sectionResized, this, [this](int, int, int) {
        if (!applying_) widthsChanged_ = true;
    });
    // A rebuilt list keeps its sort; the model re-sorts when it publishes rows.
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { showSortIndicator(); });
    searchClock_.start();
}

ReportView::~ReportView() {
    saveWidths();
}

void ReportView::setWidthStore(std::shared_ptr<ColumnWidthStore> store, const QString& storeName) {
    store_ = std::move(store);
    storeName_ = storeName;
}

QString ReportView::sectionName(const ReportLayout& layout) const {
    return storeName_ + "." + layout.name;
}

QString ReportView::activeView() const {
    return active_ >= 0 ? layouts_[std::size_t(active_)].name : QString();
}

std::vector<int> ReportView::shownFields() const {
    return active_ >= 0 ? layouts_[std::size_t(active_)].fields : std::vector<int>{};
}

bool ReportView::saveWidths() {
    if (active_ < 0 || !widthsChanged_ || !store_) return true;
    const ReportLayout& l = layouts_[std::size_t(active_)];
    std::vector<int> widths;
    widths.reserve(l.fields.size());
    for (int f : l.fields) widths.push_back(header()->sectionSize(f));
    if (!store_->writeWidths(sectionName(l), widths)) return false;
    widthsChanged_ = false;
    return true;
}

void ReportView::setActiveView(const QString& name) {
    for (std::size_t i = 0; i < layouts_.size(); ++i) {
        if (layouts_[i].name.compare(name, Qt::CaseInsensitive) != 0) continue;
        if (int(i) == active_) return;
        saveWidths();
        active_ = int(i);
        applyLayout(layouts_[i]);
        return;
    }
}

void ReportView::applyLayout(const ReportLayout& layout) {
    applying_ = true;
    QHeaderView* h = header();
    const int n = model_->columnCount();
    for (int f = 0; f < n; ++f) h->setSectionHidden(f, true);
    for (std::size_t pos = 0; pos < layout.fields.size(); ++pos) {
        const int f = layout.fields[pos];
        if (f < 0 || f >= n) continue;
        h->setSectionHidden(f, false);
        const int from = h->visualIndex(f);
        if (from != int(pos)) h->moveSection(from, int(pos));
        int width = defaultWidth(f);
        if (store_) {
            if (std::optional<int> stored = store_->readWidth(sectionName(layout), int(pos));
                stored && *stored > 0 && *stored < 10000)
                width = *stored;
        }
        h->resizeSection(f, width);
    }
    applying_ = false;
    widthsChanged_ = false;
}

int ReportView::defaultWidth(int field) const {
    if (field < 0 || field >= model_->columnCount()) return kStandardWidth;
    const int designed = model_->fields()[std::size_t(field)].defaultWidth;
    return std::max(designed < 0 ? kStandardWidth : designed, neededWidth(field));
}

int ReportView::neededWidth(int field) const {
    const ReportField& f = model_->fields()[std::size_t(field)];
    QStyleOptionHeader h;
    h.initFrom(header());
    h.orientation = Qt::Horizontal;
    h.section = field;
    h.text = f.caption;
    h.fontMetrics = QFontMetrics(header()->font());
    // Without the sort indicator: it shows on the sorted column only.
    int needed = style()->sizeFromContents(QStyle::CT_HeaderSection, &h, QSize(), header()).width();
    if (f.longest.isEmpty()) return needed;

    QStyleOptionViewItem cell;
    initViewItemOption(&cell);
    cell.features |= QStyleOptionViewItem::HasDisplay;
    cell.displayAlignment = f.alignment | Qt::AlignVCenter;
    // Digits are measured as the widest digit of the font.
    QChar widest = QLatin1Char('0');
    for (char c = '1'; c <= '9'; ++c)
        if (cell.fontMetrics.horizontalAdvance(QLatin1Char(c)) > cell.fontMetrics.horizontalAdvance(widest))
            widest = QLatin1Char(c);
    for (QString text : f.longest) {
        for (QChar& c : text)
            if (c.isDigit()) c = widest;
        cell.text = text;
        needed = std::max(needed,
                          style()->sizeFromContents(QStyle::CT_ItemViewItem, &cell, QSize(), this).width());
    }
    return needed;
}

void ReportView::changeEvent(QEvent* event) {
    QTreeView::changeEvent(event);
    if ((event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) && active_ >= 0 &&
        !widthsChanged_)
        applyLayout(layouts_[std::size_t(active_)]);
}

int ReportView::currentRow() const {
    const QModelIndex i = currentIndex();
    return i.isValid() ? i.row() : -1;
}

void ReportView::setCurrentRow(int row) {
    if (row < 0 || row >= model_->count()) return;
    const std::vector<int> shown = shownFields();
    const QModelIndex i = model_->index(row, shown.empty() ? 0 : shown.front());
    setCurrentIndex(i);
    scrollTo(i);
}

void ReportView::showSortIndicator() {
    QHeaderView* h = header();
    const QSignalBlocker block(h);
    if (model_->sortField() < 0) {
        h->setSortIndicatorShown(false);
        return;
    }
    h->setSortIndicator(model_->sortField(), model_->sortOrder());
    h->setSortIndicatorShown(true);
}

void ReportView::headerClicked(int field) {
    if (field < 0 || field >= model_->columnCount() || !model_->fields()[std::size_t(field)].sortable) return;
    Qt::SortOrder order = Qt::AscendingOrder;
    if (model_->sortField() == field && model_->sortOrder() == Qt::AscendingOrder)
        order = Qt::DescendingOrder;
    sortKeepingPlace(field, order);
    showSortIndicator();
}

void ReportView::sortKeepingPlace(int field, Qt::SortOrder order) {
    QScrollBar* bar = verticalScrollBar();
    const int top = bar->value();
    const int before = currentRow();
    const bool seen = before >= 0 && viewport()->rect().intersects(visualRect(currentIndex()));
    model_->sort(field, order);
    if (seen) {
        // The chosen row stays where the user saw it.
        executeDelayedItemsLayout();
        bar->setValue(currentRow() - (before - top));
    } else {
        bar->setValue(top);
    }
}

void ReportView::keyboardSearch(const QString& search) {
    if (search.isEmpty() || model_->count() == 0) return;
    if (searchClock_.restart() > QApplication::keyboardInputInterval()) search_.clear();
    int field = model_->sortField();
    if (field < 0) {
        const std::vector<int> shown = shownFields();
        field = shown.empty() ? 0 : shown.front();
    }
    search_ += search;
    int row = model_->findPrefix(field, search_);
    if (row < 0) {
        search_ = search;  // start again from the key just typed
        row = model_->findPrefix(field, search_);
    }
    if (row >= 0) setCurrentRow(row);
}

void ReportView::drawRow(QPainter* painter, const QStyleOptionViewItem& option,
                         const QModelIndex& index) const {
    QTreeView::drawRow(painter, option, index);
    painter->save();
    painter->setPen(palette().color(QPalette::Midlight));
    painter->drawLine(option.rect.bottomLeft(), option.rect.bottomRight());
    painter->restore();
}

void ReportView::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
    QTreeView::currentChanged(current, previous);
    if (focusing_) return;
    if (current.isValid() == previous.isValid() && current.row() == previous.row()) return;
    if (pressing_) pressChose_ = true;
    emit rowChosen();
}

void ReportView::focusInEvent(QFocusEvent* event) {
    // Qt makes the first row current, without highlighting it, when a list
    // without a current row gets the focus from the keyboard or the window:
    // that row would be played unseen, and the first Down would move past it.
    const bool hadCurrent = currentIndex().isValid();
    focusing_ = true;
    QTreeView::focusInEvent(event);
    if (!hadCurrent && currentIndex().isValid()) selectionModel()->clearCurrentIndex();
    focusing_ = false;
}

void ReportView::mousePressEvent(QMouseEvent* event) {
    pressing_ = true;
    pressChose_ = false;
    QTreeView::mousePressEvent(event);
}

void ReportView::mouseReleaseEvent(QMouseEvent* event) {
    QTreeView::mouseReleaseEvent(event);
    const bool chose = pressChose_;
    pressing_ = false;
    pressChose_ = false;
    if (event->button() != Qt::LeftButton) return;
    if (!chose) emit rowChosen();
    emit listClicked();
}

void ReportView::mouseDoubleClickEvent(QMouseEvent* event) {
    // The first click of the pair has made the choice; the second one's
    // release does not make it again.
    pressing_ = true;
    pressChose_ = true;
    QTreeView::mouseDoubleClickEvent(event);
    if (event->button() == Qt::LeftButton) emit listDoubleClicked();
}

}  // namespace quelmo
