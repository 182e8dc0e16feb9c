// SPDX-License-Identifier: MIT
// Company-name and address normalisers.
#pragma once

#include <QString>

namespace ordela {

/// Removes the seventeen legal-entity words, turns U+3000 into a space and trims.
/// 「株式会社山田商店」 -> 「山田商店」.
QString NormalizeCompanyName(const QString& name);

/// The leading part of an address used in queries: folded, postal code, spaces and hyphens
/// removed, cut just behind the first digit. 「〒１００－０００４　東京都千代田区大手町1-2-3」 ->
/// 「東京都千代田区大手町1」.
QString AddressSearchHead(const QString& address);

/// True when, after normalising both addresses, the shorter occurs in the longer; false when
/// either normalises to nothing. The text is trimmed once the prefecture is gone, so that
/// 「東京都　千代田区大手町1-2-3」 still matches 「千代田区大手町1-2-3」.
bool AddressesMatch(const QString& a, const QString& b);

} // namespace ordela
