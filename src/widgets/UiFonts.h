// SPDX-License-Identifier: MIT
// The window fonts. The Windows Gothic faces come first; where they are missing a Japanese Gothic
// of the system stands in (IPA fonts on Debian), so Japanese text never falls back to boxes.
#pragma once

#include <QFont>

namespace ordela {

/// "ＭＳ Ｐゴシック", proportional.
QFont PGothicFont(int pixelSize);

/// "ＭＳ ゴシック", fixed pitch.
QFont GothicFont(int pixelSize);

} // namespace ordela
