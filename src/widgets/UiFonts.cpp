// SPDX-License-Identifier: MIT
#include "widgets/UiFonts.h"

#include <QStringList>

namespace ordela {
namespace {

QFont makeFont(const QStringList& families, int pixelSize)
{
    QFont font;
    // Qt tries the families in order and uses the first one installed. A pixel size does not scale
    // with the screen's DPI.
    font.setFamilies(families);
    font.setPixelSize(pixelSize);
    return font;
}

} // namespace

QFont PGothicFont(int pixelSize)
{
    // The Windows face is listed under both its Japanese and Latin names, followed by proportional
    // system fallbacks.
    return makeFont({QStringLiteral("ＭＳ Ｐゴシック"), QStringLiteral("MS PGothic"), QStringLiteral("IPAPGothic"),
                     QStringLiteral("Noto Sans CJK JP"), QStringLiteral("IPAGothic")},
                    pixelSize);
}

QFont GothicFont(int pixelSize)
{
    // Fixed-pitch fallbacks come first here, and the proportional IPA face comes last.
    return makeFont({QStringLiteral("ＭＳ ゴシック"), QStringLiteral("MS Gothic"), QStringLiteral("IPAGothic"),
                     QStringLiteral("Noto Sans Mono CJK JP"), QStringLiteral("IPAPGothic")},
                    pixelSize);
}

} // namespace ordela
