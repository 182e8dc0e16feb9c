// SPDX-License-Identifier: MIT
// What a shard result file belongs to, kept in a small file beside it (OUT.csv.shard.json) so that the
// result file itself stays exactly what every consumer of result files expects.
#pragma once

#include "run/RowQuery.h"
#include "run/RunShard.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace ordela {

struct ShardIdentity
{
    QByteArray listSha256; // of the list file's bytes, 64 lower-case hexadecimal digits
    qint64 listBytes = 0;
    int listRows = 0; // the whole list's data rows, after the header line
    RunShard shard;
    RowRange rows; // the share's rows among them
    ColumnBindings columns;
    bool headerOption = true;
    bool debug = false;
    /// The run over the share completed; the result file then was `resultBytes` long and had the
    /// SHA-256 `resultSha256` (64 lower-case hexadecimal digits; empty in files of older versions).
    bool complete = false;
    qint64 resultBytes = -1;
    QByteArray resultSha256;

    /// What makes `other` a share of another run, in words; empty when it is not.
    QString differenceFrom(const ShardIdentity& other) const;
};

/// "OUT.csv" -> "OUT.csv.shard.json".
QString ShardIdentityPath(const QString& resultPath);

struct ShardIdentityRead
{
    std::optional<ShardIdentity> identity;
    bool missing = false; // no identity file at all
    QString errorString;
};

ShardIdentityRead ReadShardIdentity(const QString& resultPath);

/// Writes the identity beside the result file, atomically: a reader sees the old file or the new
/// one, never a part. Empty when done, else what failed.
QString WriteShardIdentity(const QString& resultPath, const ShardIdentity& identity);

/// Marks the share complete with the result file's size and SHA-256 as it is now, and writes the
/// identity as WriteShardIdentity does. Empty when done, else what failed.
QString WriteCompletedShardIdentity(const QString& resultPath, ShardIdentity identity);

struct ListFingerprint
{
    QByteArray sha256; // empty when the file could not be read
    qint64 bytes = 0;
    QString errorString;
};

/// SHA-256 of the list file, read in blocks.
ListFingerprint FingerprintListFile(const QString& path);

} // namespace ordela
