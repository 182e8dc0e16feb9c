// SPDX-License-Identifier: MIT
// The capture script's value turned into the page text the analysers read.
#pragma once

#include <QString>
#include <QStringView>

namespace ordela {

/// The capture failed when the script gave nothing back: the empty text or "null".
/// The same query is then sent again.
bool CaptureFailed(QStringView resultAsJson);

/// CapturedPage from the script's JSON text (the URI-encoded page in a JSON string's quotes, which
/// stay): each run of "%XX" escapes is read as UTF-8, every "+" becomes a space, every other character
/// passes. Broken input reads as follows:
///  - a "%" without two hexadecimal digits behind it passes as it is ("%G1" stays "%G1");
///  - bytes of a run that are not UTF-8 give one U+FFFD per maximal ill-formed subsequence (Unicode's
///    recommended practice): "%E3%81" cut at the end of its run gives one U+FFFD, "%FF" one, an
///    encoded surrogate "%ED%A0%80" three;
///  - an unpaired UTF-16 surrogate among the other characters becomes U+FFFD, so the analysers always
///    get well-formed text.
/// "%E9%9B%BB+1" -> "電 1". Time and memory are linear in the input.
QString DecodeCapturedPage(QStringView resultAsJson);

} // namespace ordela
