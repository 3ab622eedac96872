// The rows of a report list (the cart list, the cut list): a table model over
// compact row records, with the list's fields, its update bracket and its sort.
//
// Rows are kept as one text arena plus small per-row records, so a list of
// 100,000 inventory rows stays a few tens of megabytes; no object per cell.
// Fields that sort by value (times, dates) carry a number next to their text.
//
// User-interface thread only.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace quelmo {

enum class SortKind { Text, Value };

struct ReportField {
    QString name;     // `CartNumber`, ...
    QString caption;  // "Cart#", ...
    Qt::Alignment alignment = Qt::AlignLeft;
    int defaultWidth = -1;  // -1: the list's standard width
    bool sortable = true;
    SortKind sortKind = SortKind::Text;
    // The longest texts the field shows (the widest of the dates and times it
    // formats), which its default width must hold whole beside its caption; a
    // digit stands for any digit. Free texts (descriptions, paths) have none.
    QStringList longest = {};
};

// One row being built: a text per field (kept as UTF-8), and a value for the
// value-sorted ones. A field may hold the bytes of a host file name or path
// instead (setBytes), which need not be UTF-8: they are shown decoded, with
// U+FFFD for what is not UTF-8, and ReportModel::bytes gives them back whole.
class ReportRow {
  public:
    explicit ReportRow(int fieldCount)
        : texts_(std::size_t(fieldCount)), values_(std::size_t(fieldCount), kNoValue) {}
    void setAsString(int field, const QString& text) { texts_[std::size_t(field)] = text.toStdString(); }
    void setUtf8(int field, std::string utf8) { texts_[std::size_t(field)] = std::move(utf8); }
    void setBytes(int field, std::string bytes) { texts_[std::size_t(field)] = std::move(bytes); }
    void setValue(int field, std::int64_t value) { values_[std::size_t(field)] = value; }
    // A field's text emptied for writing in place (keeps the string's room).
    std::string& resetUtf8(int field) {
        std::string& t = texts_[std::size_t(field)];
        t.clear();
        return t;
    }
    QString text(int field) const { return QString::fromStdString(texts_[std::size_t(field)]); }
    const std::string& utf8(int field) const { return texts_[std::size_t(field)]; }
    std::int64_t value(int field) const { return values_[std::size_t(field)]; }
    int fieldCount() const { return int(texts_.size()); }

    // Sorts before every real value.
    static constexpr std::int64_t kNoValue = std::numeric_limits<std::int64_t>::min();

  private:
    std::vector<std::string> texts_;
    std::vector<std::int64_t> values_;
};

class ReportModel : public QAbstractTableModel {
    Q_OBJECT
  public:
    explicit ReportModel(std::vector<ReportField> fields, QObject* parent = nullptr);

    const std::vector<ReportField>& fields() const { return fields_; }

    // Update bracket (nestable). While open, rows added are kept but not shown:
    // the list reports no rows until the outermost endUpdate publishes them,
    // sorted by the current sort. busyChanged fires at the outermost ends.
    void beginUpdate();
    void endUpdate();
    bool updating() const { return updateDepth_ > 0; }

    void clear();
    void addRow(const ReportRow& row);
    void reserve(std::size_t rows, std::size_t textBytes);

    // Published rows, in display order.
    int count() const { return int(order_.size()); }
    QString text(int row, int field) const;
    // The field's bytes as the row was given them (a host path's, for one).
    std::string bytes(int row, int field) const;
    std::int64_t value(int row, int field) const;

    // Current sort; -1 = file order.
    int sortField() const { return sortField_; }
    Qt::SortOrder sortOrder() const { return sortOrder_; }
    // Sorts the shown rows by a sortable field; persistent indexes (the view's
    // selection and current row) follow their rows.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    // First row in display order whose text in `field` starts with `prefix`
    // (letter case ignored), or -1.
    int findPrefix(int field, const QString& prefix) const;

    // Approximate bytes held by the rows (for the memory benchmark).
    std::size_t heapBytes() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  signals:
    void busyChanged(bool busy);

  private:
    struct Span {
        std::uint32_t offset;
        std::uint16_t length;
    };
    std::string_view bytesAt(std::uint32_t record, int field) const;
    // Byte order of UTF-8 is code point order; ASCII letters compare without case.
    void sortRecords(std::vector<std::uint32_t>& order, int field, Qt::SortOrder direction) const;
    int valueSlot(int field) const { return valueSlot_[field]; }

    std::vector<ReportField> fields_;
    std::vector<int> valueSlot_;  // per field: index into a value row, or -1
    int valueFields_ = 0;

    std::string arena_;                 // UTF-8 texts of every record
    std::vector<Span> spans_;           // records x fields
    std::vector<std::int64_t> values_;  // records x valueFields_
    std::uint32_t records_ = 0;         // stored records
    std::vector<std::uint32_t> order_;  // published rows -> record

    int updateDepth_ = 0;
    int sortField_ = -1;
    Qt::SortOrder sortOrder_ = Qt::AscendingOrder;
};

}  // namespace quelmo
