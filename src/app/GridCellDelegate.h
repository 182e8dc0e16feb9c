// SPDX-License-Identifier: MIT
// Paints every cell of the list preview from the kind the model gives it (title, header, bound
// column, plain), so selection and focus never change a cell's colours.
#pragma once

#include "list/ListPreviewModel.h"

#include <QColor>
#include <QStyledItemDelegate>

class QPalette;

namespace ordela {

/// Colours of the bound columns, as the Windows palette names them.
inline constexpr QColor clTeal{0, 128, 128};
inline constexpr QColor clPurple{128, 0, 128};
inline constexpr QColor clOlive{128, 128, 0};

class GridCellDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GridCellDelegate)
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    struct CellColors
    {
        QColor fill;
        QColor text;
    };
    /// The colours of a cell of this kind in a grid of this palette.
    static CellColors Colors(PreviewCellKind kind, const QPalette& palette);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

} // namespace ordela
