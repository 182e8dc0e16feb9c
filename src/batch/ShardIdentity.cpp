// SPDX-License-Identifier: MIT
#include "batch/ShardIdentity.h"

#include "batch/Sha256.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>

namespace ordela {

using namespace Qt::StringLiterals;

namespace {

// Raised when the file's meaning changes; a reader refuses versions it does not know.
constexpr int kFormat = 1;

QJsonObject ToJson(const ShardIdentity& id)
{
    return QJsonObject{
        {u"format"_s, kFormat},
        {u"list"_s,
         QJsonObject{{u"sha256"_s, QString::fromLatin1(id.listSha256)},
                     {u"bytes"_s, double(id.listBytes)},
                     {u"rows"_s, id.listRows}}},
        {u"shard"_s,
         QJsonObject{{u"index"_s, id.shard.index},
                     {u"count"_s, id.shard.count},
                     {u"firstRow"_s, id.rows.first},
                     {u"rows"_s, id.rows.count}}},
        {u"options"_s,
         QJsonObject{{u"keyColumn"_s, id.columns.keyColumn},
                     {u"companyColumn"_s, id.columns.companyColumn},
                     {u"addressColumn"_s, id.columns.addressColumn},
                     {u"header"_s, id.headerOption},
                     {u"debug"_s, id.debug}}},
        {u"complete"_s, id.complete},
        {u"resultBytes"_s, double(id.resultBytes)},
        {u"resultSha256"_s, QString::fromLatin1(id.resultSha256)},
    };
}

bool IsSha256Hex(const QByteArray& text)
{
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Whole numbers only; JSON numbers are doubles, exact up to 2^53.
std::optional<qint64> Integer(const QJsonValue& value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    if (d != double(qint64(d)) || d < -1 || d > 9007199254740992.0)
        return std::nullopt;
    return qint64(d);
}

} // namespace

QString ShardIdentity::differenceFrom(const ShardIdentity& o) const
{
    if (listSha256 != o.listSha256 || listBytes != o.listBytes || listRows != o.listRows)
        return QStringLiteral("another list (its SHA-256 fingerprint differs)");
    if (shard.count != o.shard.count)
        return QStringLiteral("another number of shares (%1, not %2)").arg(o.shard.count).arg(shard.count);
    if (columns.keyColumn != o.columns.keyColumn || columns.companyColumn != o.columns.companyColumn
        || columns.addressColumn != o.columns.addressColumn)
        return QStringLiteral("other columns");
    if (headerOption != o.headerOption)
        return QStringLiteral("another header option");
    if (debug != o.debug)
        return QStringLiteral("another debug option");
    return QString();
}

QString ShardIdentityPath(const QString& resultPath)
{
    return resultPath + QStringLiteral(".shard.json");
}

ShardIdentityRead ReadShardIdentity(const QString& resultPath)
{
    ShardIdentityRead read;
    const QString path = ShardIdentityPath(resultPath);
    QFile file(path);
    if (!file.exists()) {
        read.missing = true;
        read.errorString = QDir::toNativeSeparators(path) + QStringLiteral(": no such file");
        return read;
    }
    // A few hundred bytes; anything much larger is not ours.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024) {
        read.errorString = QDir::toNativeSeparators(path) + u": "
            + (file.isOpen() ? QStringLiteral("too large") : file.errorString());
        return read;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    const QJsonObject root = document.object();
    const QJsonObject list = root.value(u"list").toObject();
    const QJsonObject shard = root.value(u"shard").toObject();
    const QJsonObject options = root.value(u"options").toObject();
    const auto invalid = [&read, &path](const QString& why) {
        read.errorString = QDir::toNativeSeparators(path) + QStringLiteral(": not a shard identity (%1)").arg(why);
        return read;
    };
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return invalid(parseError.errorString());
    if (Integer(root.value(u"format")) != kFormat)
        return invalid(QStringLiteral("unknown format"));

    ShardIdentity id;
    id.listSha256 = list.value(u"sha256").toString().toLatin1();
    const std::optional<qint64> numbers[] = {
        Integer(list.value(u"bytes")),
        Integer(list.value(u"rows")),
        Integer(shard.value(u"index")),
        Integer(shard.value(u"count")),
        Integer(shard.value(u"firstRow")),
        Integer(shard.value(u"rows")),
        Integer(options.value(u"keyColumn")),
        Integer(options.value(u"companyColumn")),
        Integer(options.value(u"addressColumn")),
        Integer(root.value(u"resultBytes")),
    };
    for (const std::optional<qint64>& n : numbers) {
        if (!n)
            return invalid(QStringLiteral("a number is missing"));
    }
    const bool flags
        = options.value(u"header").isBool() && options.value(u"debug").isBool() && root.value(u"complete").isBool();
    id.resultSha256 = root.value(u"resultSha256").toString().toLatin1();
    if (!id.resultSha256.isEmpty() && !IsSha256Hex(id.resultSha256))
        return invalid(QStringLiteral("the result's SHA-256"));
    if (id.listSha256.size() != 64 || !flags)
        return invalid(QStringLiteral("a field is missing"));
    id.listBytes = *numbers[0];
    id.listRows = int(*numbers[1]);
    id.shard = RunShard{int(*numbers[2]), int(*numbers[3])};
    id.rows = RowRange{int(*numbers[4]), int(*numbers[5])};
    id.columns = ColumnBindings{int(*numbers[6]), int(*numbers[7]), int(*numbers[8])};
    id.resultBytes = *numbers[9];
    id.headerOption = options.value(u"header").toBool();
    id.debug = options.value(u"debug").toBool();
    id.complete = root.value(u"complete").toBool();
    if (!id.shard.isValid() || id.listRows < 0)
        return invalid(QStringLiteral("share %1/%2").arg(id.shard.index).arg(id.shard.count));
    read.identity = id;
    return read;
}

QString WriteShardIdentity(const QString& resultPath, const ShardIdentity& identity)
{
    const QString path = ShardIdentityPath(resultPath);
    QSaveFile file(path);
    const QByteArray bytes = QJsonDocument(ToJson(identity)).toJson(QJsonDocument::Indented);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return QDir::toNativeSeparators(path) + u": " + file.errorString();
    return QString();
}

QString WriteCompletedShardIdentity(const QString& resultPath, ShardIdentity identity)
{
    const ListFingerprint result = FingerprintListFile(resultPath);
    if (result.sha256.isEmpty())
        return result.errorString;
    identity.complete = true;
    identity.resultBytes = result.bytes;
    identity.resultSha256 = result.sha256;
    return WriteShardIdentity(resultPath, identity);
}

ListFingerprint FingerprintListFile(const QString& path)
{
    const FileSha256 hashed = HashFile(path);
    return ListFingerprint{hashed.hex, hashed.bytes, hashed.errorString};
}

} // namespace ordela
