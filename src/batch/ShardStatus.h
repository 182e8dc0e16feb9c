// SPDX-License-Identifier: MIT
// ordela-batch status: one view of the runs (whole, or the shards of a split list) whose live state
// files it is given or finds in a folder. It only reads.
#pragma once

#include "batch/LiveState.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace ordela {

/// A running or holding run whose rows have not moved, or whose file has not been renewed, for this
/// long is shown as stale: its process is likely gone or stuck.
inline constexpr qint64 kStaleAfterMs = 10 * 60 * 1000;

struct ShardStatus
{
    QString name;                   // the state file, or the result file a state was expected for
    std::optional<LiveState> state; // none: never started (or its file could not be read)
    QString readError;              // the file is there but is not a state file
    RunShard shard;                 // also for a never started shard found missing among its run's
    bool sharded = false;
    int shareRows = -1;             // -1: not known (a never started shard of a run nobody has read)
    int rowsDone = 0;
    bool stale = false;
    qint64 msSinceUpdate = -1;      // -1: no file
    qint64 msLeft = -1;             // at its rate; -1: not known, 0: finished

    /// "running", "holding", "finished: completed", "never started", "stale", ...
    QString stateText() const;
};

struct RunStatusSummary
{
    int rowsDone = 0;
    int rows = 0;            // of every known share
    bool rowsKnown = true;   // every share's size is known
    int shards = 0;
    int complete = 0;
    int running = 0;
    int holding = 0;
    int failed = 0;          // finished other than completed: interrupted, cancelled, failed
    int stale = 0;
    int neverStarted = 0;
    QDateTime estimatedEnd;  // invalid: not known (a share without a rate), or every share finished
};

struct StatusReport
{
    QList<ShardStatus> shards; // in the order of the runs, each run's shards by K
    RunStatusSummary summary;
    QStringList errors;        // arguments that are neither a file nor a folder
    QDateTime at;
};

/// Reads the states that `paths` name: a state file, a result file (its state beside it), or a folder
/// (every state file in it). Shards of a split run that have no state file yet are listed as never
/// started, with their share when the run's list size is known.
StatusReport CollectStatus(const QStringList& paths, const QDateTime& now);

QString StatusText(const StatusReport& report);
QByteArray StatusJson(const StatusReport& report);
/// The Prometheus text exposition format, for node_exporter's textfile collector.
QByteArray StatusPrometheus(const StatusReport& report);

struct StatusOptions
{
    QStringList paths;
    bool json = false;
    bool prometheus = false;
    int watchSeconds = 0; // 0: once
};

struct StatusOptionsParse
{
    StatusOptions options;
    bool ok = false;
    bool helpRequested = false;
    QString errorString;
};

/// The arguments after "status": [--json | --prometheus | --watch SECONDS] FILE...|FOLDER...
StatusOptionsParse ParseStatusOptions(const QStringList& arguments);

} // namespace ordela
