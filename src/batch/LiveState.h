// SPDX-License-Identifier: MIT
// What a batch run is doing now, kept in a small file beside its result file (OUT.csv.state.json),
// so that one command can show every shard of a list split across processes or machines. The file
// is replaced whole (a reader never sees a part of it) and only ever read by others.
#pragma once

#include "run/RunOutcome.h"
#include "run/RunShard.h"
#include "text/Result.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace ordela {

/// The rows a run did, by where their line came from (the window's 検索・施設・サービス・なし・対象外).
struct LiveSourceCounts
{
    int search = 0;  // a number on the map's search results
    int place = 0;   // a number on a single place's page
    int service = 0; // a number from the directory service
    int none = 0;    // asked everywhere, no number
    int skipped = 0; // no company name or no address: no query

    int total() const { return search + place + service + none + skipped; }
    bool operator==(const LiveSourceCounts&) const = default;
};

struct LiveState
{
    enum class Stage { Running, Holding, Finished };

    QString resultFile;    // the result file's name, no folder
    QByteArray listSha256; // a shard's list, to tell the shares of one run from another's; may be empty
    bool sharded = false;
    RunShard shard;
    // Read from a file, a figure that cannot be true (not a whole number, negative, more than
    // kMaxLiveRows, more rows done than the share has) is -1: not known.
    int listRows = 0;  // data rows of the whole list
    int shareRows = 0; // rows of this run's share
    int rowsDone = 0;  // of the share, rows an earlier run left in the file included
    Stage stage = Stage::Running;
    QString holdReason; // Holding: why, in English
    QString holdText;   // Holding: why, in the window's Japanese words (no countdown)
    QDateTime holdingSince;
    QDateTime nextTryAt; // Holding: when the query goes out again; invalid: not known
    /// The rows this process did (not those an earlier run left in the file), by where their line
    /// came from.
    LiveSourceCounts sources;
    RunEnd end = RunEnd::Failed; // Finished: how, one of the ends a state file records
    int exitCode = -1;           // Finished: the process's exit code
    double rowsPerMinute = 0;    // over the last rows; 0: not known yet; -1 read from a file: not a true rate
    QString proxy;               // the network exit in use, its password shown as ***; empty: none
    QDateTime started;
    QDateTime lastRowAt; // the last row written, or the start
    QDateTime updated;
};

/// Beyond these a figure in a state file is not believed: no list holds a billion rows, and a row
/// takes a page load.
inline constexpr int kMaxLiveRows = 1000 * 1000 * 1000;
inline constexpr double kMaxLiveRowsPerMinute = 100000;

/// "OUT.csv" -> "OUT.csv.state.json".
QString LiveStatePath(const QString& resultPath);
inline constexpr QStringView kLiveStateSuffix = u".state.json";

QByteArray LiveStateJson(const LiveState& state);
/// Fails, saying why, when the bytes are not a state file of a known format: not a JSON object, no
/// format, another version, an unknown state or end, a shard that is not K/N.
Result<LiveState> ParseLiveState(const QByteArray& json);

/// Replaces the file atomically.
Result<> WriteLiveState(const QString& path, const LiveState& state);

/// "running", "holding", "finished": the state file's and status's names of the stages.
const char* StageName(LiveState::Stage stage);
inline constexpr LiveState::Stage kLiveStages[]
    = {LiveState::Stage::Running, LiveState::Stage::Holding, LiveState::Stage::Finished};

} // namespace ordela
