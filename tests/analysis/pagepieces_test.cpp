// SPDX-License-Identifier: MIT
#include "analysis/PagePieces.h"
#include "text/Unicommon.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

namespace ordela {
using namespace Qt::StringLiterals;
namespace {

// Collects every piece PieceSplitter yields, calling next until it returns false and copying each
// view, so the result can be compared with the list SplitText makes.
QStringList ViewPieces(const QString& text)
{
    QStringList pieces;
    PieceSplitter splitter(text);
    QStringView piece;
    while (splitter.next(piece))
        pieces.append(piece.toString());
    return pieces;
}

TEST(PagePieces, sameAsSplitTextAtCommas)
{
    // The inputs cover no text, commas alone, leading, doubled and trailing commas, quotes and
    // backslashes that must not change where pieces start, non-ASCII text, a run of 1000 commas
    // and NUL characters on both sides of a comma.
    const QString texts[] = {
        u""_s,
        u","_s,
        u",,,"_s,
        u"a"_s,
        u",a,,b,"_s,
        u"a,b"_s,
        u" , "_s,
        u"\"[[\\\"0,x\""_s,
        u"東京,,大阪,"_s,
        QString(1000, u','),
        QString(3, QChar(0)) + u',' + QString(2, QChar(0)),
    };
    for (const QString& text : texts) {
        SCOPED_TRACE(text.toStdString());
        QStringList expected;
        SplitText(text, u","_s, expected);
        EXPECT_EQ(ViewPieces(text), expected);
    }
}

TEST(PagePieces, windowKeepsRecentPiecesAndStopsAtTheEnd)
{
    QStringList numbers;
    for (int i = 0; i < 200; ++i)
        numbers.append(QString::number(i));
    // Joining with ",," puts an empty piece between each pair of numbers, yet at(150) is expected
    // to be "150", so the window numbers only the non-empty pieces.
    const QString text = numbers.join(u",,");
    PieceWindow window(text);
    ASSERT_TRUE(window.has(150));
    EXPECT_EQ(window.at(150), u"150");
    EXPECT_TRUE(window.has(150 - PieceWindow::kCapacity + 1));
    EXPECT_EQ(window.at(150 - PieceWindow::kCapacity + 1), QString::number(150 - PieceWindow::kCapacity + 1));
    EXPECT_TRUE(window.has(199));
    // Only the numbers 0 to 199 exist, so piece 200 lies past the end.
    EXPECT_FALSE(window.has(200));
}

// A window over the end of a page: its first piece has the number given, there is none before it.
TEST(PagePieces, windowNumberedFromAGivenPiece)
{
    PieceWindow window(u",a,,b,c"_s, 4000);
    EXPECT_FALSE(window.has(3999));
    ASSERT_TRUE(window.has(4000));
    EXPECT_EQ(window.at(4000), u"a");
    ASSERT_TRUE(window.has(4002));
    EXPECT_EQ(window.at(4002), u"c");
    EXPECT_TRUE(window.has(4000)); // still within the window's reach
    EXPECT_FALSE(window.has(3999));
    EXPECT_FALSE(window.has(4003));
}

} // namespace
} // namespace ordela
