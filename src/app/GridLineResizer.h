// SPDX-License-Identifier: MIT
// Column and row sizing for a table view whose headers are hidden (the preview grid draws its own
// title row): the lines between cells act as a header's section edges do. Over a line the pointer
// becomes a splitter, dragging moves the line, a double-click fits the column or row to its text.
#pragma once

#include <QObject>
#include <QPoint>
#include <Qt>

#include <optional>

class QTableView;

namespace ordela {

class GridLineResizer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(GridLineResizer)
public:
    /// Watches the view's viewport; owned by the view. Install it after any other filter on the
    /// viewport that reacts to clicks: it runs first and keeps a drag's clicks to itself.
    explicit GridLineResizer(QTableView* view);

    /// Pixels either side of a line that grab it.
    static constexpr int kGrip = 3;
    /// The smallest size a drag leaves, so that the line can still be grabbed.
    static constexpr int kMinimumSize = 2 * kGrip;

    struct Line
    {
        Qt::Orientation orientation; // Horizontal: a column's right edge; Vertical: a row's bottom edge
        int section;                 // the column or row before the line
    };
    /// The line under a viewport position, columns before rows.
    std::optional<Line> lineAt(QPoint viewportPos) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void updateCursor(QPoint viewportPos);

    QTableView* m_view;
    std::optional<Line> m_drag;
    int m_dragStart = 0; // the pointer's coordinate across the line at the press
    int m_startSize = 0;
    bool m_cursorShown = false;
};

} // namespace ordela
