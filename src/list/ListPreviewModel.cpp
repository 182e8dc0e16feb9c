// SPDX-License-Identifier: MIT
#include "list/ListPreviewModel.h"

#include "list/ListFormat.h"

#include <algorithm>
#include <limits>

namespace ordela {

ListPreviewModel::ListPreviewModel(QObject* parent)
    : QAbstractTableModel(parent)
{}

// Negative sizes become 0. The reset drops all packed lines and the titles, so every cell reads
// empty.
void ListPreviewModel::clear(int columns, int rows)
{
    beginResetModel();
    m_lines.clear();
    m_columns = std::max(columns, 0);
    m_rows = std::max(rows, 0);
    m_titled = false;
    endResetModel();
}

// Reserves the total length first so the appends do not reallocate; `ends` gets a running offset
// after each field. Example: "ab", "", "c" give text "abc" and ends 2, 2, 3, so field 1 is text[2,
// 2), which is empty.
ListPreviewModel::PackedLine ListPreviewModel::pack(const QStringList& fields)
{
    PackedLine line;
    qsizetype length = 0;
    for (const QString& field : fields)
        length += field.size();
    line.text.reserve(length);
    line.ends.reserve(fields.size());
    for (const QString& field : fields) {
        line.text += field;
        line.ends.append(line.text.size());
    }
    return line;
}

int ListPreviewModel::showLines(const QStringList& lines, int rows)
{
    // rows - 1 because row 0 is the title row. rows 1 keeps no line; rows 10 with 4 lines keeps
    // all 4.
    const qsizetype shown = std::clamp<qsizetype>(rows - 1, 0, lines.size());
    QList<PackedLine> packed;
    packed.reserve(shown);
    qsizetype widest = 0;
    // Every line is split to find the widest, but only the first `shown` lines are packed and
    // kept.
    for (qsizetype r = 0; r < lines.size(); ++r) {
        // Split one line at a time: its list of fields is the only large allocation.
        const QStringList fields = SplitListLine(lines.at(r));
        widest = std::max(widest, fields.size());
        if (r < shown)
            packed.append(pack(fields));
    }
    // Returning before beginResetModel leaves the earlier grid, rows and titles as they were.
    if (widest == 0)
        return 0;

    beginResetModel();
    m_lines = std::move(packed);
    // Clamped because the view counts columns as int.
    m_columns = int(std::min<qsizetype>(widest, std::numeric_limits<int>::max()));
    // At least one row, so the title row exists once the grid is titled.
    m_rows = std::max(rows, 1);
    m_titled = true;
    endResetModel();
    return m_columns;
}

QString ListPreviewModel::titleText(int column)
{
    // Field width 3 with '0' pads short numbers and never cuts long ones: 7 gives 【007】 and 1234
    // gives 【1234】.
    return u'【' + QStringLiteral("%1").arg(column, 3, 10, QChar(u'0')) + u'】';
}

QString ListPreviewModel::cellText(int row, int column) const
{
    if (row < 0 || row >= m_rows || column < 0 || column >= m_columns)
        return {};
    if (row == 0)
        return m_titled ? titleText(column) : QString();
    // Rows below the kept lines are blank: after clear(), or when the list has fewer lines than
    // rows.
    if (row - 1 >= m_lines.size())
        return {};
    const PackedLine& line = m_lines.at(row - 1);
    if (column >= line.ends.size())
        return {};
    // A field runs from the previous field's end to its own end; column 0 starts at 0.
    const qsizetype start = column == 0 ? 0 : line.ends.at(column - 1);
    return line.text.sliced(start, line.ends.at(column) - start);
}

QStringList ListPreviewModel::rowFields(int row) const
{
    if (row < 1 || row - 1 >= m_lines.size() || row >= m_rows)
        return {};
    const PackedLine& line = m_lines.at(row - 1);
    QStringList fields;
    fields.reserve(line.ends.size());
    qsizetype start = 0;
    for (const qsizetype end : line.ends) {
        fields.append(line.text.sliced(start, end - start));
        start = end;
    }
    return fields;
}

int ListPreviewModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_rows;
}

int ListPreviewModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_columns;
}

QVariant ListPreviewModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid())
        return {};
    // The kind is answered for every valid index, even past a line's last field, so a bound column
    // is marked all the way down.
    if (role == CellKindRole)
        return int(cellKind(index.row(), index.column()));
    if (role != Qt::DisplayRole)
        return {};
    return cellText(index.row(), index.column());
}

// The order of the checks settles overlaps: the title row first, then the first list line while
// the header option is on, then company, address and key. An unbound role is -1, which no valid
// column matches.
PreviewCellKind ListPreviewModel::cellKind(int row, int column) const
{
    if (row == 0)
        return PreviewCellKind::Title;
    if (row == 1 && m_headerOption)
        return PreviewCellKind::Header;
    if (column == m_bindings.companyColumn)
        return PreviewCellKind::Company;
    if (column == m_bindings.addressColumn)
        return PreviewCellKind::Address;
    if (column == m_bindings.keyColumn)
        return PreviewCellKind::Key;
    return PreviewCellKind::Plain;
}

void ListPreviewModel::setBindings(const ColumnBindings& bindings)
{
    m_bindings = bindings;
    allKindsChanged();
}

void ListPreviewModel::setHeaderOption(bool headerOption)
{
    m_headerOption = headerOption;
    allKindsChanged();
}

// An empty grid has no index to name, so nothing is emitted then.
void ListPreviewModel::allKindsChanged()
{
    // One signal for the whole grid: the view repaints what is on screen, whatever the width.
    if (m_rows > 0 && m_columns > 0)
        Q_EMIT dataChanged(index(0, 0), index(m_rows - 1, m_columns - 1), {CellKindRole});
}

} // namespace ordela
