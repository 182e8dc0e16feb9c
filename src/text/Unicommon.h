// SPDX-License-Identifier: MIT
// Common text helpers: width folding, splitting, full-width mapping and name similarity.
#pragma once

#include <QString>
#include <QStringList>

namespace ordela {

/// Folds full-width digits, the ideographic space and dash variants to ASCII
/// (sixteen replacement passes, in order). 「１２３－４５６」 -> 「123-456」.
QString FoldWidth(const QString& text);

/// Appends the non-empty pieces of `text` between occurrences of `delimiter` to `list`.
/// The list is not cleared first. 「,a,,b,」 with "," appends 「a」 and 「b」.
void SplitText(const QString& text, const QString& delimiter, QStringList& list);

/// Maps ASCII U+0021..U+007E to U+FF01..U+FF5E, the space to U+3000 and half-width katakana
/// to full width; a letter and a following voiced/semi-voiced mark become one precomposed letter
/// where Unicode has one (ｶﾞ -> ガ, ﾊﾟ -> パ, ｳﾞ -> ヴ, ﾜﾞ -> ヷ), else the mark is ゛/゜ on its own.
QString ToFullWidth(const QString& text);

/// Score 0..100 of how far the shorter name is contained, character by character, in the longer,
/// after both are mapped with ToFullWidth; 0 when the two share a Latin letter.
/// 「X山田」 and 「山田商店」 -> 66.
int NameSimilarity(const QString& a, const QString& b);

/// The replace-all rule every replacement table follows: one left-to-right pass, every
/// non-overlapping occurrence, ASCII and full-width Latin letters compared without case;
/// inserted text is never scanned again.
QString ReplaceAll(const QString& text, QStringView pattern, QStringView replacement);

/// Removes the characters U+0000..U+0020 from both ends (U+3000 stays).
QString TrimControl(const QString& text);

} // namespace ordela
