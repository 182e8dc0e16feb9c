// SPDX-License-Identifier: MIT
#include "app/GridCellDelegate.h"

#include <QPainter>
#include <QPalette>
#include <QWidget>

namespace ordela {

// Picks fill and text colours by kind. Title and header cells take the palette's button and
// midlight colours with its text colour. The three bound kinds use fixed colours with white text.
// Plain cells, and any value the switch does not name, fall through to the base colour.
GridCellDelegate::CellColors GridCellDelegate::Colors(PreviewCellKind kind, const QPalette& palette)
{
    const QColor fontColour = palette.color(QPalette::Active, QPalette::Text);
    switch (kind) {
    case PreviewCellKind::Title:
        return {palette.color(QPalette::Active, QPalette::Button), fontColour};
    case PreviewCellKind::Header:
        // cl3DLight: Qt's Windows theme fills Midlight from COLOR_3DLIGHT (Light is the white highlight).
        return {palette.color(QPalette::Active, QPalette::Midlight), fontColour};
    case PreviewCellKind::Company:
        return {clTeal, Qt::white};
    case PreviewCellKind::Address:
        return {clPurple, Qt::white};
    case PreviewCellKind::Key:
        return {clOlive, Qt::white};
    case PreviewCellKind::Plain:
        break;
    }
    return {palette.color(QPalette::Active, QPalette::Base), fontColour};
}

void GridCellDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const auto kind = PreviewCellKind(index.data(ListPreviewModel::CellKindRole).toInt());
    // The grid's own palette and font, not the option's: those carry the selection's state.
    const QWidget* grid = option.widget ? option.widget : nullptr;
    const CellColors colours = Colors(kind, grid ? grid->palette() : option.palette);
    const QString text = index.data(Qt::DisplayRole).toString();
    const QRect rect = option.rect;
    // Saving and restoring keeps the pen and font set here from carrying over to the next cell
    // this painter draws.
    painter->save();
    painter->fillRect(rect, colours.fill);
    painter->setPen(colours.text);
    painter->setFont(grid ? grid->font() : option.font);
    // Title text is centred and never elided. Other cells keep a 2-pixel inset on every side and
    // are cut with an ellipsis to the inset's width, so a 100-pixel-wide cell shows at most 96
    // pixels of text.
    if (kind == PreviewCellKind::Title) {
        painter->drawText(rect.adjusted(2, 3, -2, -3), Qt::AlignCenter | Qt::TextSingleLine, text);
    } else {
        const QRect inner = rect.adjusted(2, 2, -2, -2);
        // The font metrics are read after setFont, so elision measures with the grid's font.
        const QString shown = painter->fontMetrics().elidedText(text, Qt::ElideRight, inner.width());
        painter->drawText(inner, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }
    painter->restore();
}

} // namespace ordela
