// SPDX-License-Identifier: MIT
// The list preview as the grid shows it: a title row naming the columns, then the first lines of
// the list split into fields. A cell's text is made only when a view asks for it, and a line is
// kept as one string plus the end of each field, so a line of a million commas costs a few MB and
// the view draws only the cells on screen.
#pragma once

#include "list/ColumnBindings.h"

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>

namespace ordela {

/// What a preview cell is, which decides how it is drawn (the model's CellKindRole).
enum class PreviewCellKind {
    Title,   // row 0, the column numbers
    Header,  // the list's first line while the header option is on, bound or not
    Company, // a data cell of the column bound to the company name
    Address,
    Key,
    Plain, // a data cell of an unbound column
};

class ListPreviewModel final : public QAbstractTableModel
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ListPreviewModel)
public:
    explicit ListPreviewModel(QObject* parent = nullptr);

    /// An empty grid of this shape: no titles, no text in any cell.
    void clear(int columns, int rows);

    /// Shows `lines` under the title row: grid row r + 1 holds the fields of lines[r] (SplitListLine)
    /// for the first `rows` - 1 lines. The column count is the largest field count of all of
    /// `lines`, so lines below the last row still widen the grid. Returns that count; when it is 0
    /// (no line has a field) the model is left as it was.
    int showLines(const QStringList& lines, int rows);

    /// "【000】" for column 0: the number with at least three digits, "【1000】" beyond 999.
    static QString titleText(int column);

    /// What the cell shows; empty outside the grid and after a line's last field.
    QString cellText(int row, int column) const;

    /// The fields of grid row `row` (1 and below) as the line split them, without empty cells
    /// after its last field. Empty for the title row and outside the grid.
    QStringList rowFields(int row) const;

    /// data() of this role: the cell's PreviewCellKind, as an int.
    static constexpr int CellKindRole = Qt::UserRole + 1;
    PreviewCellKind cellKind(int row, int column) const;
    /// The bindings and the header option the cell kinds follow; the view is told of the change.
    void setBindings(const ColumnBindings& bindings);
    void setHeaderOption(bool headerOption);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    // One line's fields end to end; field i is text[ends[i - 1], ends[i]) with ends[-1] = 0. A
    // QStringList would cost 24 bytes for each empty field of a line of commas.
    struct PackedLine
    {
        QString text;
        QList<qsizetype> ends;
    };
    static PackedLine pack(const QStringList& fields);
    void allKindsChanged();

    QList<PackedLine> m_lines; // grid rows 1, 2, ...; rows below them are empty
    int m_rows = 0;
    int m_columns = 0;
    bool m_titled = false;
    ColumnBindings m_bindings;
    bool m_headerOption = true;
};

} // namespace ordela
