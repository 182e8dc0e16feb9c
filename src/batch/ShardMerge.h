// SPDX-License-Identifier: MIT
// Joins the shard result files of one list into the result file that one uninterrupted run over the
// whole list writes, byte for byte. The shards are streamed: memory stays at a few blocks whatever
// their size.
#pragma once

#include <QString>
#include <QStringList>

namespace ordela {

enum class MergeStatus {
    Merged,
    Refused, // the shards do not make one whole run, or the output cannot be made; nothing was written
    Failed,  // reading or writing failed on the way; nothing was written
};

struct MergeResult
{
    MergeStatus status = MergeStatus::Refused;
    QString errorString; // names the shard file or the share at fault
    qint64 rows = 0;     // data rows in the merged file
    qint64 bytes = 0;
};

/// Checks that `shardPaths` are every share of one run once (the same list by its fingerprint, the
/// same columns and options, each complete and unchanged since), then writes `outputPath` through a
/// temporary file that is renamed over it only at the end. An existing output is replaced only with
/// `replaceExisting`.
MergeResult MergeShardFiles(const QString& outputPath, const QStringList& shardPaths, bool replaceExisting);

} // namespace ordela
