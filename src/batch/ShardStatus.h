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
    QString name;                   // the result file (its state file beside it, OUT.csv.state.json)
    std::optional<LiveState> state; // none: a shard of its run that has not written a state yet
    RunShard shard;                 // also for a never started shard found missing among its run's
    bool sharded = false;
    int shareRows = -1; // -1: not known (a never started shard of a run nobody has read,
                        // or a figure in the file that cannot be true)
    int rowsDone = 0;   // -1: not known
    bool stale = false;
    qint64 msSinceUpdate = -1; // -1: no file
    qint64 msLeft = -1;        // at its rate; -1: not known, 0: completed

    /// Rows of the share not written yet; -1: not known.
    int rowsLeft() const;
    /// "running", "holding since ...", "finished: completed", "never started", "stale (...)"; with
    /// the state file's own text stripped of control characters.
    QString stateText() const;
};

struct RunStatusSummary
{
    int rowsDone = 0;
    int rows = 0;          // of every known share
    bool rowsKnown = true; // every share's size and rows done are known
    int shards = 0;
    int complete = 0;
    int running = 0;
    int holding = 0;
    int failed = 0; // finished other than completed: interrupted, cancelled, failed
    int stale = 0;
    int neverStarted = 0;
    QDateTime estimatedEnd; // invalid: not known (a share without a rate), or every share finished
};

/// One run: the shards of one list split in N shares (the list's fingerprint and N tell them from
/// another run's), or one whole run.
struct RunStatus
{
    QByteArray listSha256; // a split run's list; empty for a whole run
    int shardCount = 1;
    bool sharded = false;
    QList<ShardStatus> shards; // by K; a run with very many shares lists those that have a state only
    RunStatusSummary summary;

    /// "3f2a9c1e0b7d/5" for a split run, the result file for a whole one: the run's label.
    QString key() const;
};

/// A path given to status that could not be shown: missing, or not a state file.
struct StatusProblem
{
    enum class Kind { Missing, Unreadable };
    Kind kind = Kind::Missing;
    QString path;
    QString reason;

    QString text() const; // "PATH: REASON", control characters stripped
};

struct StatusReport
{
    QList<RunStatus> runs; // in the order they were first met
    QList<StatusProblem> problems;
    QDateTime at;

    /// 0: every path shown; 1: a state file could not be read; 2: a path is missing or nothing
    /// was found (also when some state file could not be read).
    int exitCode() const;
};

/// Reads the states that `paths` name: a state file, a result file (its state beside it), or a folder
/// (every state file in it). Shards of a split run that have no state file yet are listed as never
/// started, with their share when the run's list size is known. A path that is missing, a result file
/// with no state beside it, a folder without state files and a file that is not a state file are
/// problems, named with their reason.
StatusReport CollectStatus(const QStringList& paths, const QDateTime& now);

/// Text from a state file or the file system for a terminal: control characters (escape sequences,
/// C1 and Unicode format characters) taken out.
QString PrintableText(const QString& text);

/// One block per run, each with its total; the problems are not in it (they go to standard error).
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
