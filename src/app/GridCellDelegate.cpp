// SPDX-License-Identifier: MIT
#include "app/GridCellDelegate.h"

#include "app/FrmMain.h"

#include <QPainter>

namespace ordela {

GridCellDelegate::GridCellDelegate(const TFrmMain* window, QObject* parent)
    : QStyledItemDelegate(parent)
    , m_window(window)
{
}

void GridCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    painter->save();
    m_window->sGridDrawCell(painter, index.column(), index.row(), option.rect);
    painter->restore();
}

} // namespace ordela
