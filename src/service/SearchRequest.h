// SPDX-License-Identifier: MIT
// The pieces of one lookup request that need no socket: the query keys, the Basic credentials
// and the comparisons that must not leak timing.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace ordela {

/// The path of the lookup; every other path is answered 404.
inline constexpr QByteArrayView kSearchPath = "/api/brenlist/search.php";

struct SearchQuery
{
    QString addressHead; // "id"
    QString companyKey;  // "n"
    QString mode;        // "m"
    QString accessCode;  // "c"
};

struct SearchQueryParse
{
    std::optional<SearchQuery> query;
    QString errorString; // why the query was refused (answered 400); never holds a value
};

/// Splits the raw query (the bytes after '?', as they arrived) into the four keys, in any order.
/// Values are percent-decoded ("+" is a space) and read as UTF-8; raw non-ASCII bytes pass as
/// they are, so both an encoded and a browser's unencoded form are accepted. Refused: a missing
/// or repeated key, an empty key name, a broken escape ("%G1", "%4"), bytes that are not UTF-8.
/// Unknown keys are ignored: a company name with an unencoded "&" leaves a tail without "=".
SearchQueryParse ParseSearchQuery(QByteArrayView rawQuery);

/// Equality whose running time depends only on the lengths, not on where the texts differ.
bool ConstantTimeEquals(QByteArrayView a, QByteArrayView b) noexcept;

/// True when `authorization` (the Authorization header's value) is "Basic " and the Base64 of
/// exactly user ":" password (UTF-8). The comparison takes the same time wherever it differs.
bool CheckBasicAuthorization(QByteArrayView authorization, const QString& user, const QString& password);

} // namespace ordela
