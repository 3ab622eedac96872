/*
 * Keeps a report list's rows as one UTF-8 arena, a span per record and field, and a table of
 * numeric sort values, and presents them to Qt views as a flat table. Rows enter through addRow.
 * Inside a beginUpdate/endUpdate bracket they are stored but not shown; the outermost endUpdate
 * builds the display order, sorts it and resets the model. order_ maps each display row to a
 * stored record, and text, bytes, value, findPrefix and sort all go through it. While a bracket is
 * open, sort only records the field and direction for endUpdate to apply.
 */
#include "app/report_model.h"

#include <algorithm>

namespace quelmo {
namespace {

// Folds only ASCII A–Z, so accented or other non-ASCII bytes keep their case and compare as they
// are.
inline unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

// An empty prefix matches any text, so findPrefix with an empty prefix returns row 0 when there
// are rows.
bool startsWithFolded(std::string_view text, std::string_view prefix) {
    if (prefix.size() > text.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (fold(static_cast<unsigned char>(text[i])) != fold(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

}  // namespace

// Gives each Value-sorted field its own column in a record's value row. For example, fields {Text,
// Value, Text, Value} get slots {-1, 0, -1, 1} and valueFields_ = 2.
ReportModel::ReportModel(std::vector<ReportField> fields, QObject* parent)
    : QAbstractTableModel(parent), fields_(std::move(fields)) {
    valueSlot_.assign(fields_.size(), -1);
    for (std::size_t f = 0; f < fields_.size(); ++f)
        if (fields_[f].sortKind == SortKind::Value) valueSlot_[f] = valueFields_++;
}

void ReportModel::beginUpdate() {
    // Only the outermost begin signals busy, so nested brackets fire busyChanged(true) once.
    if (updateDepth_++ == 0) emit busyChanged(true);
}

void ReportModel::endUpdate() {
    // An endUpdate without a matching begin is ignored rather than driving the depth negative.
    if (updateDepth_ == 0) return;
    if (--updateDepth_ > 0) return;
    // Publish every record added since the list was last shown.
    std::vector<std::uint32_t> order(records_);
    // Starts from file order, so records that tie under the sort keep their insertion order.
    for (std::uint32_t i = 0; i < records_; ++i) order[i] = i;
    // The sort chosen while the bracket was open is applied here, before the view sees any row.
    if (sortField_ >= 0) sortRecords(order, sortField_, sortOrder_);
    beginResetModel();
    order_ = std::move(order);
    endResetModel();
    emit busyChanged(false);
}

void ReportModel::clear() {
    beginResetModel();
    // Also frees the memory, so a rebuilt list does not keep the capacity of a larger earlier one.
    arena_.clear();
    arena_.shrink_to_fit();
    spans_.clear();
    spans_.shrink_to_fit();
    values_.clear();
    values_.shrink_to_fit();
    order_.clear();
    order_.shrink_to_fit();
    records_ = 0;
    endResetModel();
}

// Estimates only; it sizes spans and values by the model's field count, not by the rows' own.
void ReportModel::reserve(std::size_t rows, std::size_t textBytes) {
    arena_.reserve(textBytes);
    spans_.reserve(rows * fields_.size());
    values_.reserve(rows * std::size_t(valueFields_));
}

// Fields the row lacks are stored empty with kNoValue, and row fields beyond the model's are
// ignored, so every record has exactly fields_.size() spans.
void ReportModel::addRow(const ReportRow& row) {
    const int n = int(fields_.size());
    for (int f = 0; f < n; ++f) {
        static const std::string none;
        const std::string& utf8 = f < row.fieldCount() ? row.utf8(f) : none;
        // Texts longer than a span can describe are cut (no cart text comes near).
        const std::size_t len = std::min<std::size_t>(utf8.size(), 0xFFFF);
        spans_.push_back(Span{std::uint32_t(arena_.size()), std::uint16_t(len)});
        arena_.append(utf8.data(), len);
        if (valueSlot_[f] >= 0) values_.push_back(f < row.fieldCount() ? row.value(f) : ReportRow::kNoValue);
    }
    // Record numbers are never reused until clear, so order_ entries stay valid as rows are added.
    const std::uint32_t record = records_++;
    if (updateDepth_ == 0) {
        // Outside an update a row is shown at once, at the end.
        const int at = int(order_.size());
        beginInsertRows({}, at, at);
        order_.push_back(record);
        endInsertRows();
    }
}

// Records are laid out row-major: record 3, field 2 of 5 fields is span 3*5+2 = 17.
std::string_view ReportModel::bytesAt(std::uint32_t record, int field) const {
    const Span& s = spans_[std::size_t(record) * fields_.size() + std::size_t(field)];
    return std::string_view(arena_.data() + s.offset, s.length);
}

QString ReportModel::text(int row, int field) const {
    if (row < 0 || row >= count() || field < 0 || field >= int(fields_.size())) return {};
    const std::string_view b = bytesAt(order_[std::size_t(row)], field);
    return QString::fromUtf8(b.data(), qsizetype(b.size()));
}

std::string ReportModel::bytes(int row, int field) const {
    if (row < 0 || row >= count() || field < 0 || field >= int(fields_.size())) return {};
    return std::string(bytesAt(order_[std::size_t(row)], field));
}

// Returns kNoValue for bad coordinates and for text-sorted fields, so callers need no separate
// check.
std::int64_t ReportModel::value(int row, int field) const {
    if (row < 0 || row >= count() || field < 0 || field >= int(fields_.size()) || valueSlot_[field] < 0)
        return ReportRow::kNoValue;
    return values_[std::size_t(order_[std::size_t(row)]) * std::size_t(valueFields_) +
                   std::size_t(valueSlot_[field])];
}

// Uses stable sorts, so equal keys keep the order they had in `order`, which is the previous
// display order when called from sort.
void ReportModel::sortRecords(std::vector<std::uint32_t>& order, int field, Qt::SortOrder direction) const {
    // The keys are copied next to their record numbers first, so the sort
    // itself runs over one compact array and never chases a record.
    const bool up = direction == Qt::AscendingOrder;
    // A field with a value slot sorts by number. Because kNoValue is the smallest int64, rows
    // without a value come first when ascending and last when descending.
    const int slot = valueSlot_[field];
    if (slot >= 0) {
        struct Entry {
            std::int64_t value;
            std::uint32_t record;
        };
        std::vector<Entry> e(order.size());
        const std::size_t w = std::size_t(valueFields_);
        for (std::size_t i = 0; i < order.size(); ++i)
            e[i] = Entry{values_[std::size_t(order[i]) * w + std::size_t(slot)], order[i]};
        if (up)
            std::stable_sort(e.begin(), e.end(),
                             [](const Entry& a, const Entry& b) { return a.value < b.value; });
        else
            std::stable_sort(e.begin(), e.end(),
                             [](const Entry& a, const Entry& b) { return b.value < a.value; });
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = e[i].record;
        return;
    }

    // Texts: a folded copy, and its first eight bytes as a number that orders
    // like the bytes, which settles most comparisons without the text.
    struct Entry {
        std::uint64_t head;
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t record;
    };
    std::string folded;
    std::vector<Entry> e(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string_view b = bytesAt(order[i], field);
        const std::uint32_t at = std::uint32_t(folded.size());
        std::uint64_t head = 0;
        for (std::size_t k = 0; k < b.size(); ++k) {
            const unsigned char c = fold(static_cast<unsigned char>(b[k]));
            folded.push_back(char(c));
            // Bytes are packed big-endian, so comparing heads compares the first eight folded
            // bytes in order. For example, "Ab" gives 0x6162000000000000, which is below "abc" at
            // 0x6162630000000000.
            if (k < 8) head |= std::uint64_t(c) << (56 - 8 * k);
        }
        e[i] = Entry{head, at, std::uint32_t(b.size()), order[i]};
    }
    const char* base = folded.data();
    // Only texts whose first eight folded bytes agree reach the full comparison of the folded
    // copies.
    const auto less = [base](const Entry& a, const Entry& b) {
        if (a.head != b.head) return a.head < b.head;
        return std::string_view(base + a.offset, a.length) < std::string_view(base + b.offset, b.length);
    };
    // Descending uses the reversed comparison rather than reversing the result, so stability still
    // keeps tied rows in their previous order.
    if (up)
        std::stable_sort(e.begin(), e.end(), less);
    else
        std::stable_sort(e.begin(), e.end(), [&less](const Entry& a, const Entry& b) { return less(b, a); });
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = e[i].record;
}

void ReportModel::sort(int column, Qt::SortOrder order) {
    if (column < 0 || column >= int(fields_.size()) || !fields_[std::size_t(column)].sortable) return;
    sortField_ = column;
    sortOrder_ = order;
    // During an update order_ holds only the published rows, so sorting it would miss the rest.
    if (updating()) return;  // applied when the update ends

    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    // The records behind the persistent indexes are captured before the reorder, because their row
    // numbers change with it.
    const QModelIndexList before = persistentIndexList();
    std::vector<std::uint32_t> records;
    records.reserve(std::size_t(before.size()));
    for (const QModelIndex& i : before) records.push_back(order_[std::size_t(i.row())]);

    sortRecords(order_, column, order);

    if (!before.isEmpty()) {
        // Where each record went, for the persistent indexes only.
        std::vector<int> rowOf(records_, -1);
        // This inverse map is complete because, outside an update, order_ holds every stored
        // record exactly once.
        for (std::size_t r = 0; r < order_.size(); ++r) rowOf[order_[r]] = int(r);
        QModelIndexList after;
        after.reserve(before.size());
        for (qsizetype k = 0; k < before.size(); ++k)
            after.push_back(index(rowOf[records[std::size_t(k)]], before[k].column()));
        changePersistentIndexList(before, after);
    }
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

// A linear scan in display order, so the match found is the topmost one on screen.
int ReportModel::findPrefix(int field, const QString& prefix) const {
    if (field < 0 || field >= int(fields_.size())) return -1;
    const QByteArray p = prefix.toUtf8();
    const std::string_view pv(p.constData(), std::size_t(p.size()));
    for (std::size_t r = 0; r < order_.size(); ++r)
        if (startsWithFolded(bytesAt(order_[r], field), pv)) return int(r);
    return -1;
}

// Counts reserved capacity rather than used size, and leaves out the field descriptions.
std::size_t ReportModel::heapBytes() const {
    return arena_.capacity() + spans_.capacity() * sizeof(Span) + values_.capacity() * sizeof(std::int64_t) +
           order_.capacity() * sizeof(std::uint32_t);
}

int ReportModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count();
}

int ReportModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(fields_.size());
}

QVariant ReportModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    switch (role) {
        case Qt::DisplayRole:
            return text(index.row(), index.column());
        case Qt::TextAlignmentRole:
            // Every cell in a column takes its field's horizontal alignment, vertically centred.
            return QVariant::fromValue(fields_[std::size_t(index.column())].alignment | Qt::AlignVCenter);
        default:
            return {};
    }
}

QVariant ReportModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= int(fields_.size())) return {};
    const ReportField& f = fields_[std::size_t(section)];
    switch (role) {
        case Qt::DisplayRole:
            return f.caption;
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(f.alignment | Qt::AlignVCenter);
        case Qt::InitialSortOrderRole:
            // Makes a first click on any column sort ascending.
            return int(Qt::AscendingOrder);
        default:
            return {};
    }
}

}  // namespace quelmo
