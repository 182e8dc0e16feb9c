// SPDX-License-Identifier: MIT
#include "list/ListPreviewModel.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace ordela;

namespace {

TEST(ListPreviewModel, EmptyGridHasShapeButNoText)
{
    ListPreviewModel model;
    // The call takes the column count first and the row count second, as the two checks that
    // follow show.
    model.clear(8, 2);
    EXPECT_EQ(model.columnCount(), 8);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.cellText(0, 0), QString());
    // A row inside the grid reads as empty text, and rowFields on it gives an empty list.
    EXPECT_TRUE(model.rowFields(1).isEmpty());
}

TEST(ListPreviewModel, CellsAreTheFieldsOfEachLine)
{
    ListPreviewModel model;
    // Quoted commas, doubled quotes and empty fields come out as SplitListLine gives them; a line
    // below the last row only widens the grid.
    const QStringList lines = {QStringLiteral("\"a,b\",\"say \"\"hi\"\"\",,x"), QString(), QStringLiteral("1,2"),
                               QStringLiteral("w,i,d,e,r")};
    EXPECT_EQ(model.showLines(lines, 4), 5);
    EXPECT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.columnCount(), 5);

    // Row 0 holds titleText of each column. Row r holds the fields of line r-1. Row 4, column 5
    // and row -1 lie outside the 4 by 5 grid and read as empty text.
    const struct
    {
        int row;
        int column;
        QString text;
    } cells[] = {
        {0, 0, QStringLiteral("【000】")},
        {0, 4, QStringLiteral("【004】")},
        {1, 0, QStringLiteral("a,b")},
        {1, 1, QStringLiteral("say \"hi\"")},
        {1, 2, QString()},
        {1, 3, QStringLiteral("x")},
        {1, 4, QString()},
        {2, 0, QString()},
        {3, 1, QStringLiteral("2")},
        {4, 0, QString()},
        {1, 5, QString()},
        {-1, 0, QString()},
    };
    for (const auto& c : cells) {
        SCOPED_TRACE(testing::Message() << c.row << "," << c.column);
        EXPECT_EQ(model.cellText(c.row, c.column), c.text);
        // Each cell is read through cellText and through the item model's default data role, so
        // the two must agree.
        EXPECT_EQ(model.index(c.row, c.column).data().toString(), c.text);
    }
    EXPECT_EQ(model.rowFields(1),
              (QStringList{QStringLiteral("a,b"), QStringLiteral("say \"hi\""), QString(), QStringLiteral("x")}));
    EXPECT_TRUE(model.rowFields(2).isEmpty()); // an empty line has no field
    EXPECT_EQ(model.rowFields(3), (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
    // The title row has no fields of its own.
    EXPECT_TRUE(model.rowFields(0).isEmpty());
}

// Numbers are padded with zeros to three digits but never cut: 7 gives 【007】 and 1000000 keeps all
// seven digits.
TEST(ListPreviewModel, TitlesGrowPastThreeDigits)
{
    EXPECT_EQ(ListPreviewModel::titleText(7), QStringLiteral("【007】"));
    EXPECT_EQ(ListPreviewModel::titleText(999), QStringLiteral("【999】"));
    EXPECT_EQ(ListPreviewModel::titleText(1000000), QStringLiteral("【1000000】"));
}

TEST(ListPreviewModel, LinesWithoutFieldsLeaveTheModelAsItWas)
{
    ListPreviewModel model;
    model.showLines({QStringLiteral("a,b")}, 2);
    // Two empty lines give no field, so showLines returns 0. The grid from the first call stays: 2
    // rows with "b" at (1,1).
    EXPECT_EQ(model.showLines({QString(), QString()}, 3), 0);
    EXPECT_EQ(model.rowCount(), 2);
    EXPECT_EQ(model.cellText(1, 1), QStringLiteral("b"));
}

// Each cell's kind follows the bindings and the header option, and the view hears of every change.
TEST(ListPreviewModel, CellKindsFollowBindingsAndHeaderOption)
{
    ListPreviewModel model;
    // Row 0 holds the titles, row 1 the line "No,会社,住所,x", and rows 2 and 3 the two data lines.
    model.showLines({QStringLiteral("No,会社,住所,x"), QStringLiteral("1,a,b,c"), QStringLiteral("2,d,e,f")}, 4);
    int changes = 0;
    // Every dataChanged must span the whole 4 by 4 grid, from (0,0) to (3,3), and carry only
    // CellKindRole.
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                         EXPECT_EQ(from, model.index(0, 0));
                         EXPECT_EQ(to, model.index(3, 3));
                         EXPECT_EQ(roles, QList<int>{ListPreviewModel::CellKindRole});
                         ++changes;
                     });
    model.setBindings(ColumnBindings{0, 1, 2});
    const auto kind = [&](int row, int column) {
        return PreviewCellKind(model.index(row, column).data(ListPreviewModel::CellKindRole).toInt());
    };
    // With the header option on, row 1 is Header and data starts at row 2. With it off, row 1 is
    // already data, so column 1 there is Company. Row 0 stays Title either way, and the unbound
    // column 3 stays Plain.
    const struct
    {
        bool header;
        int row;
        int column;
        PreviewCellKind kind;
    } cells[] = {
        {true, 0, 1, PreviewCellKind::Title},   {true, 1, 1, PreviewCellKind::Header},
        {true, 2, 0, PreviewCellKind::Key},     {true, 2, 1, PreviewCellKind::Company},
        {true, 3, 2, PreviewCellKind::Address}, {true, 3, 3, PreviewCellKind::Plain},
        {false, 0, 1, PreviewCellKind::Title},  {false, 1, 1, PreviewCellKind::Company},
        {false, 1, 3, PreviewCellKind::Plain},
    };
    for (const auto& cell : cells) {
        // setHeaderOption is called once per case even when the value does not change. The count
        // below needs each of these calls to emit dataChanged.
        model.setHeaderOption(cell.header);
        EXPECT_EQ(kind(cell.row, cell.column), cell.kind) << cell.header << ' ' << cell.row << ' ' << cell.column;
    }
    // One signal comes from setBindings and one from each of the 9 cases, so 1 + 9 = 10.
    EXPECT_EQ(changes, 1 + int(std::size(cells)));
    model.setBindings(ColumnBindings{});
    // Empty bindings turn the company column back to Plain.
    EXPECT_EQ(kind(2, 1), PreviewCellKind::Plain);
}

} // namespace
