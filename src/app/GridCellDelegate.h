// SPDX-License-Identifier: MIT
// Paints every cell of the list preview through the main window's drawing rules, so selection
// and focus never change a cell's colours.
#pragma once

#include <QStyledItemDelegate>

namespace ordela {

class TFrmMain;

class GridCellDelegate final : public QStyledItemDelegate
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GridCellDelegate)
public:
    explicit GridCellDelegate(const TFrmMain* window, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    const TFrmMain* m_window;
};

} // namespace ordela
