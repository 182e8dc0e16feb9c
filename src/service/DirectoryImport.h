// SPDX-License-Identifier: MIT
// Loading found numbers into the directory from a CSV file: the program's own result file or a
// plain company,address,phone,url table.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace ordela {

class DirectoryStore;

struct ImportSummary
{
    qint64 added = 0;
    qint64 updated = 0;   // known entry, new source URL
    qint64 unchanged = 0; // known entry, same source URL
    qint64 skippedNoPhone = 0;
    qint64 skippedUnusable = 0; // no company or address, or a number the program would refuse

    qint64 skipped() const { return skippedNoPhone + skippedUnusable; }
};

struct ImportResult
{
    bool ok = false;
    QString errorString; // what was wrong and on which line; nothing was imported then
    ImportSummary summary;
};

/// Which column holds what, from the header line. Accepted names: 会社名/company, 住所/address,
/// 電話番号/phone, 取得元URL/url (optional), キーNo. and unnamed columns are ignored.
struct ImportColumns
{
    int company = -1;
    int address = -1;
    int phone = -1;
    int url = -1;
    int count = 0;
};

/// Reads the header's fields. False, with `errorString`, when a column is missing or named twice.
bool ReadImportHeader(const QStringList& names, ImportColumns& columns, QString& errorString);

/// True when every quoted field of the line is closed and followed by a comma or the line end
/// ([rfc4180] 2.5-2.7). The list splitter forgives both faults; an import must not.
bool ImportLineQuotesClosed(QStringView line);

/// Imports the file in one transaction: every row or, on any fault, none. A file without a
/// byte-order mark is read once to decide its encoding: UTF-8 when the whole of it is valid UTF-8
/// with non-ASCII in it, else code page 932, and a file that reads cleanly as neither is refused
/// before anything is stored. The file is read as a stream, so its size is limited by the
/// database only. `progress` is called now and then with the lines read so far.
ImportResult ImportDirectoryFile(const QString& path, DirectoryStore& store, qint64 addedAtMs,
                                 const std::function<void(qint64)>& progress = {});

} // namespace ordela
