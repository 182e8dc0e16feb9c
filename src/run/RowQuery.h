// SPDX-License-Identifier: MIT
// One row of the company list turned into its cleaned values and into the two query URLs.
#pragma once

#include "list/ColumnBindings.h"

#include <QString>
#include <QStringView>
#include <QUrl>

namespace ordela {

struct RunSettings;

/// CurrentKey, CurrentCompany and CurrentAddress of a row: cleaned, not normalised.
struct RowValues
{
    QString currentKey;
    QString currentCompany;
    QString currentAddress;

    /// A row without a company name or an address is written without a query.
    bool skipped() const { return currentCompany.isEmpty() || currentAddress.isEmpty(); }
};

/// The texts a query is made of: NormalizeCompanyName of the company and AddressSearchHead of the address.
struct QueryTexts
{
    QString normalizedCompany;
    QString addressHead;
};

/// Key field: every '"' removed, trimmed (U+0000..U+0020 at both ends).
QString CleanKeyField(const QString& field);
/// Company field: '"', '?', '*', '+' removed, '(' -> '（', ')' -> '）', trimmed. "Foo (Inc)" -> "Foo （Inc）".
QString CleanCompanyField(const QString& field);
/// Address field: FoldWidth, '"', '?', '*', '+' removed, '(' and ')' -> '-', trimmed. 東京都(港区) -> 東京都-港区-.
QString CleanAddressField(const QString& field);

/// Splits one list line (SplitListLine) and cleans the bound fields; an unbound column or one beyond
/// the line's fields leaves its value empty.
RowValues CleanRow(QStringView line, const ColumnBindings& columns);

QueryTexts MakeQueryTexts(const RowValues& row);

/// The whole-URL percent encoder the map query goes through. Scheme, host and path (everything up
/// to the first "?") pass as they are; a "#" in the query splits off a fragment that is appended
/// again unencoded. In the query, "%" with two hexadecimal digits passes, U+0021..U+007F pass except
/// * < > # % { } | \ ^ [ ] " and `, and everything else becomes %XX per UTF-8 byte (upper case).
/// "https://h/maps?q=a b" -> "https://h/maps?q=a%20b".
QString EncodeWholeUrl(QStringView url);

/// The map search: <scheme://host[:port] of mapBaseUrl>/maps?hl=ja&q=<company> <head>, whole-URL
/// encoded. "%", "&", "=" and "#" inside the company name or the head are encoded first (%25, %26,
/// %3D, %23), so the site searches for exactly the row's text.
QString MapQueryText(const QUrl& mapBaseUrl, const QueryTexts& texts);
QUrl BuildMapQueryUrl(const QUrl& mapBaseUrl, const QueryTexts& texts);

/// The fallback service request: <scheme>://[user:password@]<host[:port]>/api/brenlist/search.php
/// ?id=<head>&n=<company>&m=t&c=<code>, the credentials only while plainServiceUrl is 0. Every value,
/// the user name and the password are percent-encoded (UTF-8; only A-Z a-z 0-9 - . _ ~ pass), so no
/// value can add or change a key of the request.
QString ServiceQueryText(const RunSettings& deploy, const QueryTexts& texts, const QString& dailyAccessCode,
                         int plainServiceUrl);
QUrl BuildServiceQueryUrl(const RunSettings& deploy, const QueryTexts& texts, const QString& dailyAccessCode,
                          int plainServiceUrl);

} // namespace ordela
