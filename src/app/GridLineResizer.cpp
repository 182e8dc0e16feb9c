// SPDX-License-Identifier: MIT
#include "app/GridLineResizer.h"

#include <QAbstractItemModel>
#include <QMouseEvent>
#include <QTableView>

#include <algorithm>
#include <cstdlib>

namespace ordela {
namespace {

// The column or row whose far line (its last pixel, where the view draws the grid line) lies
// within the grip of `pos`, given the view's at, position-of and size-of for that direction.
template <typename At, typename Position, typename Size>
std::optional<int> sectionBeforeLine(int pos, int count, At at, Position position, Size size)
{
    // An empty model, or a position before the viewport's start, has no line.
    if (count <= 0 || pos < 0)
        return std::nullopt;
    int section = at(pos);
    if (section < 0)
        section = count - 1; // past the last one: only its own line can be near
    else if (section > 0 && pos - position(section) < GridLineResizer::kGrip)
        section -= 1; // just after a line: it belongs to the one before
    // Worked case with column 0 at 0 (width 80) and column 1 at 80 (width 60). At pos 81 the
    // pointer is in column 1 but only 1 pixel past its start, so section 0 is taken; its line is
    // 0+80-1=79, 2 pixels away, so it is grabbed. At pos 85 section 1 stays, its line is 139, and
    // nothing is grabbed.
    const int line = position(section) + size(section) - 1;
    if (std::abs(pos - line) > GridLineResizer::kGrip)
        return std::nullopt;
    return section;
}

} // namespace

// Parenting to the view makes the view own and delete the filter.
GridLineResizer::GridLineResizer(QTableView* view)
    : QObject(view)
    , m_view(view)
{
    // Mouse tracking makes the viewport send moves with no button held, which the hover cursor
    // needs.
    view->viewport()->setMouseTracking(true);
    view->viewport()->installEventFilter(this);
}

std::optional<GridLineResizer::Line> GridLineResizer::lineAt(QPoint viewportPos) const
{
    const QAbstractItemModel* model = m_view->model();
    if (!model)
        return std::nullopt;
    // Columns are tried first, so near a crossing of a column edge and a row edge the column wins.
    const auto column = sectionBeforeLine(
        viewportPos.x(), model->columnCount(), [this](int x) { return m_view->columnAt(x); },
        [this](int c) { return m_view->columnViewportPosition(c); }, [this](int c) { return m_view->columnWidth(c); });
    if (column)
        return Line{Qt::Horizontal, *column};
    const auto row = sectionBeforeLine(
        viewportPos.y(), model->rowCount(), [this](int y) { return m_view->rowAt(y); },
        [this](int r) { return m_view->rowViewportPosition(r); }, [this](int r) { return m_view->rowHeight(r); });
    if (row)
        return Line{Qt::Vertical, *row};
    return std::nullopt;
}

void GridLineResizer::updateCursor(QPoint viewportPos)
{
    // During a drag the cursor keeps the dragged line's orientation even after the pointer leaves
    // the grip.
    const auto line = m_drag ? m_drag : lineAt(viewportPos);
    if (line) {
        m_view->viewport()->setCursor(line->orientation == Qt::Horizontal ? Qt::SplitHCursor : Qt::SplitVCursor);
        m_cursorShown = true;
    } else if (m_cursorShown) {
        m_view->viewport()->unsetCursor();
        m_cursorShown = false;
    }
}

bool GridLineResizer::eventFilter(QObject* watched, QEvent* event)
{
    // Only the viewport's events are handled; anything else goes to the base filter.
    if (watched != m_view->viewport())
        return QObject::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        const QPoint pos = mouse->position().toPoint();
        const auto line = lineAt(pos);
        if (!line)
            break;
        // A double-click on a line fits that section and is consumed. A press records the
        // pointer's coordinate and the section's size at that moment, then is consumed so the view
        // neither selects nor edits the cell under it.
        if (event->type() == QEvent::MouseButtonDblClick) {
            if (line->orientation == Qt::Horizontal)
                m_view->resizeColumnToContents(line->section);
            else
                m_view->resizeRowToContents(line->section);
            return true;
        }
        m_drag = line;
        const bool across = line->orientation == Qt::Horizontal;
        m_dragStart = across ? pos.x() : pos.y();
        m_startSize = across ? m_view->columnWidth(line->section) : m_view->rowHeight(line->section);
        return true;
    }
    case QEvent::MouseMove: {
        const QPoint pos = static_cast<QMouseEvent*>(event)->position().toPoint();
        if (!m_drag) {
            updateCursor(pos);
            break;
        }
        const bool across = m_drag->orientation == Qt::Horizontal;
        // The new size is the start size plus the pointer's travel, floored at kMinimumSize. From
        // width 80 pressed at x 79, moving to x 40 gives 41; moving to x 0 gives 1, which is
        // raised to 6.
        const int size = std::max(kMinimumSize, m_startSize + (across ? pos.x() : pos.y()) - m_dragStart);
        if (across)
            m_view->setColumnWidth(m_drag->section, size);
        else
            m_view->setRowHeight(m_drag->section, size);
        return true;
    }
    case QEvent::MouseButtonRelease:
        if (m_drag && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            // The click that ends a drag is not a click on a cell: it neither binds nor selects.
            m_drag.reset();
            // With the drag cleared, the cursor falls back to what hovering at the release point
            // shows.
            updateCursor(static_cast<QMouseEvent*>(event)->position().toPoint());
            return true;
        }
        break;
    case QEvent::Leave:
        // While a drag is on, leaving the viewport keeps the splitter cursor.
        if (!m_drag && m_cursorShown) {
            m_view->viewport()->unsetCursor();
            m_cursorShown = false;
        }
        break;
    default:
        break;
    }
    // Events not consumed above carry on to the view.
    return QObject::eventFilter(watched, event);
}

} // namespace ordela
