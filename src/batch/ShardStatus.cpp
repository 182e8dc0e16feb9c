// SPDX-License-Identifier: MIT
#include "batch/ShardStatus.h"

#include "batch/BatchCommands.h"
#include "run/RunHold.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>

namespace ordela {

using namespace Qt::StringLiterals;

namespace {

// More shares than this are not listed one by one when they have no state: their count says it.
constexpr int kMaxListedShards = 4096;
// A time left beyond a year is no estimate.
constexpr double kMaxMsLeft = 366.0 * 24 * 3600 * 1000;

// Each return from ReadOne fills exactly one of the two: the problem lambda sets only `problem`,
// and the success paths set only `status`.
struct ReadResult
{
    std::optional<ShardStatus> status;
    std::optional<StatusProblem> problem;
};

// Reads one state file and works out what the views show from it: the age of its last update,
// whether it is stale, and the time left. `now` is passed in, not read here, so every share in one
// report is measured against the same instant.
ReadResult ReadOne(const QString& statePath, const QString& name, const QDateTime& now)
{
    ReadResult result;
    // Records the problem and returns the result in one step, so each check below can end in a
    // single return while `status` stays empty.
    const auto problem = [&](StatusProblem::Kind kind, const QString& reason) {
        result.problem = StatusProblem{kind, QDir::toNativeSeparators(statePath), reason};
        return result;
    };
    // A FIFO or a device would hold the view up, or never end.
    if (!QFileInfo(statePath).isFile())
        return problem(StatusProblem::Kind::Unreadable, u"not a regular file"_s);
    QFile file(statePath);
    if (!file.open(QIODevice::ReadOnly))
        return problem(StatusProblem::Kind::Unreadable, u"cannot be read: "_s + file.errorString());
    // A state file is a few hundred bytes; anything much larger is not one.
    constexpr qint64 kMaxStateBytes = 1 << 20;
    // Asking for one byte past the limit tells an oversized file from one exactly at the limit
    // without reading the rest. A 1 MiB file yields kMaxStateBytes bytes and passes; anything
    // longer yields kMaxStateBytes + 1 and is refused.
    const QByteArray bytes = file.read(kMaxStateBytes + 1);
    if (bytes.size() > kMaxStateBytes)
        return problem(StatusProblem::Kind::Unreadable, u"not a state file (over 1 MiB)"_s);
    // A state file that does not parse becomes an Unreadable problem carrying the parser's own
    // error text.
    Result<LiveState> state = ParseLiveState(bytes);
    if (!state)
        return problem(StatusProblem::Kind::Unreadable, state.error());
    ShardStatus status;
    status.name = name;
    status.state = std::move(state).value();
    const LiveState& s = *status.state;
    status.sharded = s.sharded;
    status.shard = s.shard;
    status.shareRows = s.shareRows;
    status.rowsDone = s.rowsDone;
    // Clamped at zero so that a state written with a clock ahead of this one gives an age of 0,
    // not a negative age, which the views read as not known.
    status.msSinceUpdate = std::max<qint64>(0, s.updated.msecsTo(now));
    // A finished share returns here before staleness and rate are worked out, so it is never stale
    // and its msLeft is only 0 or -1.
    if (s.stage == LiveState::Stage::Finished) {
        // Only a completed run has nothing left; an interrupted one has its rows left, at no rate.
        status.msLeft = s.end == RunEnd::Completed ? 0 : -1;
        result.status = status;
        return result;
    }
    // When no row time was recorded, the age of the last update stands in for it. A running share
    // is stale when either its update or its last row is older than kStaleAfterMs; a holding share
    // is stale only by the age of its update.
    const qint64 sinceRow = s.lastRowAt.isValid() ? s.lastRowAt.msecsTo(now) : status.msSinceUpdate;
    status.stale
        = status.msSinceUpdate > kStaleAfterMs || (s.stage == LiveState::Stage::Running && sinceRow > kStaleAfterMs);
    // rowsLeft() is -1 when the share or its progress is not known, and a rate of 0 or less gives
    // no estimate; in either case msLeft is left as it was.
    const int left = status.rowsLeft();
    if (s.rowsPerMinute > 0 && left >= 0) {
        // Example: 1200 rows left at 300 rows a minute gives 1200 * 60000 / 300 = 240000 ms, four
        // minutes. An estimate beyond kMaxMsLeft is dropped rather than shown.
        const double ms = double(left) * 60000.0 / s.rowsPerMinute;
        if (ms <= kMaxMsLeft)
            status.msLeft = qint64(ms);
    }
    result.status = status;
    return result;
}

// Negative counts mean not known and print "?"; an empty share counts as fully done. Otherwise the
// result is truncated: 199 of 200 gives 99%, and 2 of 3 gives 66%.
QString Percent(int done, int of)
{
    if (done < 0 || of < 0)
        return u"?"_s;
    if (of == 0)
        return u"100%"_s;
    // Rounded down: 99.6% is not done.
    return QString::number(int(100.0 * done / of)) + u'%';
}

// A negative count means not known.
QString Count(int value)
{
    return value >= 0 ? QString::number(value) : u"?"_s;
}

// For example "2/8" for share 2 of 8, or "whole" for a run that was not split.
QString ShardName(const ShardStatus& s)
{
    return s.sharded ? QStringLiteral("%1/%2").arg(s.shard.index).arg(s.shard.count) : u"whole"_s;
}

// A negative age means there was never an update, shown as "-".
QString Ago(qint64 ms)
{
    return ms < 0 ? u"-"_s : ConsoleDuration(ms) + u" ago"_s;
}

// Shown in UTC to the second, so lines from machines in different time zones compare directly.
QString TimeText(const QDateTime& time)
{
    return time.isValid() ? time.toUTC().toString(u"yyyy-MM-dd HH:mm:ss"_s) + u" UTC"_s : u"?"_s;
}

// Shows a time when there is a positive estimate and "0" when nothing is left. Otherwise it falls
// back to the bare count of rows left, which needs no rate, or "?" when even that is not known.
QString LeftText(const ShardStatus& s)
{
    if (s.msLeft > 0)
        return ConsoleDuration(s.msLeft);
    if (s.msLeft == 0)
        return u"0"_s;
    const int rows = s.rowsLeft();
    return rows >= 0 ? QStringLiteral("%1 rows").arg(rows) : u"?"_s;
}

// Never-started shares and a zero rate both show "-"; a negative rate means not known and shows
// "?". Any other rate is shown to one decimal.
QString RateText(const ShardStatus& s)
{
    if (!s.state)
        return u"-"_s;
    if (s.state->rowsPerMinute < 0)
        return u"?"_s;
    return s.state->rowsPerMinute > 0 ? QString::number(s.state->rowsPerMinute, 'f', 1) : u"-"_s;
}

// Control and format characters go first, newlines among them, so they need no escape. Backslashes
// are escaped before quotes, so the backslashes added in front of quotes are not doubled again.
QString PromLabel(const QString& value)
{
    QString escaped = PrintableText(value);
    escaped.replace(u'\\', u"\\\\"_s).replace(u'"', u"\\\""_s);
    return escaped;
}

// The shares of a split run that have no state file yet, shown where they belong as never started;
// named as the run's other shard files are, when they follow one pattern.
void AddMissingShards(RunStatus& run)
{
    // Called only on runs that CollectStatus created with at least one share, so constFirst() has
    // an element. Whole runs and runs with more shares than kMaxListedShards are left alone;
    // Summarize counts the unlisted shares of the latter as never started.
    const ShardStatus& first = run.shards.constFirst();
    if (!first.sharded || first.shard.count > kMaxListedShards)
        return;
    int listRows = -1;
    // Marks each index that has a state file. The list's row count comes from any share that
    // recorded a positive one; every share here still has a state, because the missing ones are
    // added only below.
    QList<bool> present(first.shard.count, false);
    for (const ShardStatus& s : std::as_const(run.shards)) {
        present[s.shard.index] = true;
        if (s.state->listRows > 0)
            listRows = s.state->listRows;
    }
    const QString folder = QFileInfo(first.name).path();
    // Looks for the first share's own index and count in its file name, each surrounded by
    // non-digits. Example: for share 3/8 in "out-3-of-8.csv" the captures are "out-", "-of-" and
    // ".csv", so share 5 is named "out-5-of-8.csv". Without a match the name is "shard 5/8" in the
    // same folder.
    const QRegularExpression numbered(
        QStringLiteral("^(.*\\D)%1(\\D+)%2(\\D*)$").arg(first.shard.index).arg(first.shard.count));
    const QRegularExpressionMatch match = numbered.match(QFileInfo(first.name).fileName());
    for (int k = 0; k < first.shard.count; ++k) {
        if (present[k])
            continue;
        ShardStatus missing;
        missing.name
            = QDir(folder).filePath(match.hasMatch() ? match.captured(1) + QString::number(k) + match.captured(2)
                                            + QString::number(first.shard.count) + match.captured(3)
                                                     : QStringLiteral("shard %1/%2").arg(k).arg(first.shard.count));
        missing.sharded = true;
        missing.shard = RunShard{k, first.shard.count};
        // Rows are known only when some share recorded the list's rows; ShardRowRange splits them
        // as the run does.
        if (listRows >= 0)
            missing.shareRows = ShardRowRange(listRows, missing.shard).count;
        // Appended with no state, so they count as never started. The stable sort in CollectStatus
        // then moves them to their index.
        run.shards.append(missing);
    }
}

// Adds up one run's shares. Row totals count only when every share knows its rows. The estimated
// end is now plus the longest time left among unfinished shares, since the shares run side by
// side.
void Summarize(RunStatus& run, const QDateTime& now)
{
    RunStatusSummary& sum = run.summary;
    qint64 longestLeft = 0;
    bool endKnown = true;
    for (const ShardStatus& s : std::as_const(run.shards)) {
        ++sum.shards;
        // A single share with unknown rows makes the run's row totals unknown, rather than leaving
        // a sum that counts too few.
        if (s.shareRows >= 0 && s.rowsDone >= 0) {
            sum.rowsDone += s.rowsDone;
            sum.rows += s.shareRows;
        } else {
            sum.rowsKnown = false;
        }
        if (s.stale)
            ++sum.stale;
        if (!s.state) {
            ++sum.neverStarted;
            endKnown = false;
            continue;
        }
        switch (s.state->stage) {
        case LiveState::Stage::Running:
            ++sum.running;
            break;
        case LiveState::Stage::Holding:
            ++sum.holding;
            break;
        case LiveState::Stage::Finished:
            if (s.state->end == RunEnd::Completed)
                ++sum.complete;
            else
                ++sum.failed;
            break;
        }
        // Only unfinished shares bear on the end. One with no estimate (msLeft < 0) makes the end
        // unknown.
        if (s.state->stage != LiveState::Stage::Finished) {
            if (s.msLeft < 0)
                endKnown = false;
            longestLeft = std::max(longestLeft, s.msLeft);
        }
    }
    // A run of more shares than are listed: the others have not started.
    if (run.sharded && run.shardCount > sum.shards) {
        // Example: a run of 5000 shares is not filled in by AddMissingShards (5000 >
        // kMaxListedShards). With 3 state files read, 4997 are counted here as never started and
        // the run counts 5000 shares.
        sum.neverStarted += run.shardCount - sum.shards;
        sum.shards = run.shardCount;
        sum.rowsKnown = false;
        // Without a state for every share, neither the rows nor the end can be known.
        endKnown = false;
    }
    // Shares that ended without completing will not end by themselves.
    if (endKnown && sum.failed == 0 && sum.running + sum.holding > 0)
        sum.estimatedEnd = now.addMSecs(longestLeft);
}

// A shard is running or holding, has ended as a state file records it, or has never started.
QList<const char*> PrometheusShardStates()
{
    // The full set of state label values. Every shard gets one sample per value, 1 for its own
    // state and 0 for the rest, so a series never vanishes when a shard changes state. The order
    // is the stages other than Finished, then the endings that have a state name, then
    // never_started.
    QList<const char*> states;
    for (const LiveState::Stage stage : kLiveStages) {
        if (stage != LiveState::Stage::Finished)
            states.append(StageName(stage));
    }
    for (const RunEnd end : kRunEnds) {
        if (RunEndWords(end).stateName)
            states.append(RunEndWords(end).stateName);
    }
    states.append("never_started");
    return states;
}

// A finished shard is labelled by how it ended, any other by its stage.
const char* PrometheusShardState(const ShardStatus& s)
{
    if (!s.state)
        return "never_started";
    return s.state->stage == LiveState::Stage::Finished ? StateNameOf(s.state->end) : StageName(s.state->stage);
}

// Negative means not known and becomes JSON null.
QJsonValue NumberOrNull(qint64 value)
{
    return value >= 0 ? QJsonValue(double(value)) : QJsonValue();
}

} // namespace

// Drops every character in the control and format categories: escapes and newlines, and also
// invisible marks such as bidirectional overrides. Names and reasons read from disk then cannot
// move the cursor or reorder the text on a terminal.
QString PrintableText(const QString& text)
{
    QString printable;
    printable.reserve(text.size());
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            continue;
        printable += c;
    }
    return printable;
}

// -1 when the share's size is not known, or when the share has started but its progress is not. A
// share that has not started has all its rows left. Clamped at zero: 500 rows with 120 done gives
// 380, and 510 done gives 0.
int ShardStatus::rowsLeft() const
{
    if (shareRows < 0 || (state && rowsDone < 0))
        return -1;
    return std::max(0, shareRows - (state ? rowsDone : 0));
}

// One phrase per shard for the text view. A holding shard gives its time and reason, and a shard
// that did not complete gives its exit code.
QString ShardStatus::stateText() const
{
    if (!state)
        return u"never started"_s;
    const LiveState& s = *state;
    QString text;
    switch (s.stage) {
    case LiveState::Stage::Running:
        text = u"running"_s;
        break;
    case LiveState::Stage::Holding:
        text = QStringLiteral("holding since %1: %2").arg(TimeText(s.holdingSince), PrintableText(s.holdReason));
        break;
    case LiveState::Stage::Finished:
        text = u"finished: "_s + QLatin1StringView(StateNameOf(s.end));
        if (s.end != RunEnd::Completed)
            text += QStringLiteral(" (exit %1)").arg(s.exitCode);
        break;
    }
    // Staleness wraps the state rather than replacing it, so the reader still sees what the shard
    // was doing.
    if (stale)
        text = u"stale ("_s + text + u", no move for over 10 min)"_s;
    return text;
}

// Names a run in every view. A whole run is named by its printable file name; a split run by the
// first 12 hex digits of the list's fingerprint and its share count, which is short yet keeps runs
// over other lists apart.
QString RunStatus::key() const
{
    if (!sharded)
        return shards.isEmpty() ? QString() : PrintableText(QDir::toNativeSeparators(shards.constFirst().name));
    return QStringLiteral("%1/%2").arg(QString::fromLatin1(listSha256.left(12)), QString::number(shardCount));
}

// Printable, so the text can go straight to a terminal.
QString StatusProblem::text() const
{
    return PrintableText(path + u": "_s + reason);
}

// Returns 2 when a given path was missing or no run was found at all. It returns 1 when some state
// file was unreadable but runs were found, and 0 otherwise. Missing outranks unreadable because
// the loop returns at the first missing problem.
int StatusReport::exitCode() const
{
    bool unreadable = false;
    for (const StatusProblem& problem : problems) {
        if (problem.kind == StatusProblem::Kind::Missing)
            return 2;
        unreadable = true;
    }
    if (runs.isEmpty())
        return 2;
    return unreadable ? 1 : 0;
}

// Turns each path into state files: a folder gives each file in it with the state suffix, in name
// order; a state file is read as given; any other path is taken as a result file whose state file
// lies beside it. Each file is read once, then readable shares are grouped into runs, missing
// shares are filled in, and each run is summed.
StatusReport CollectStatus(const QStringList& paths, const QDateTime& now)
{
    StatusReport report;
    report.at = now;
    QList<ShardStatus> found;
    QSet<QString> seen; // a state file named twice (its folder and itself) is one
    const auto read = [&](const QString& statePath, const QString& name) {
        // Keyed by the absolute path, so "a/x" and "./a/x" are one file.
        if (seen.contains(QFileInfo(statePath).absoluteFilePath()))
            return;
        seen.insert(QFileInfo(statePath).absoluteFilePath());
        ReadResult result = ReadOne(statePath, name, now);
        if (result.problem)
            report.problems.append(*result.problem);
        else
            found.append(*result.status);
    };
    const auto missing = [&](const QString& path, const QString& reason) {
        report.problems.append(StatusProblem{StatusProblem::Kind::Missing, QDir::toNativeSeparators(path), reason});
    };
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir()) {
            const QDir folder(path);
            const QStringList names = folder.entryList({u"*"_s + kLiveStateSuffix}, QDir::Files, QDir::Name);
            // The name shown is the result file's path, that is, the state file's path without the
            // suffix.
            for (const QString& name : names)
                read(folder.filePath(name), folder.filePath(name.chopped(kLiveStateSuffix.size())));
            // A folder with no state file is a Missing problem, which makes the exit code 2.
            if (names.isEmpty())
                missing(path, u"no run's state file in this folder"_s);
        } else if (path.endsWith(kLiveStateSuffix)) {
            if (!info.exists())
                missing(path, u"does not exist"_s);
            else
                read(path, path.chopped(kLiveStateSuffix.size()));
        } else if (QFileInfo::exists(LiveStatePath(path))) {
            // A result file with its state file beside it.
            read(LiveStatePath(path), path);
        } else {
            missing(path,
                    info.exists() ? QStringLiteral("no state file beside it (%1): not a run of ordela-batch, or "
                                                   "one that has not started yet")
                                        .arg(QFileInfo(LiveStatePath(path)).fileName())
                                  : u"does not exist"_s);
        }
    }

    // The shares of one split run: the same list and number of shares; a whole run is a run of its own.
    QMap<QString, qsizetype> runIndex;
    for (const ShardStatus& status : std::as_const(found)) {
        const LiveState& s = *status.state;
        // The "#" prefix keeps whole-run keys apart from split ones. The folder is added only when
        // there is no fingerprint, so fingerprinted shares of one list join one run wherever they
        // lie, while unfingerprinted ones join only within a folder.
        const QString key = status.sharded
            ? QStringLiteral("%1/%2/%3")
                  .arg(QString::fromLatin1(s.listSha256))
                  .arg(status.shard.count)
                  // Without a fingerprint only its folder tells the runs apart.
                  .arg(s.listSha256.isEmpty() ? QFileInfo(status.name).path() : QString())
            : u"#"_s + status.name;
        if (!runIndex.contains(key)) {
            RunStatus run;
            run.sharded = status.sharded;
            run.listSha256 = s.listSha256;
            run.shardCount = status.sharded ? status.shard.count : 1;
            // The map holds each run's position in report.runs, so runs keep the order in which
            // their first state file was read.
            runIndex.insert(key, report.runs.size());
            report.runs.append(run);
        }
        QList<ShardStatus>& shards = report.runs[runIndex.value(key)].shards;
        // Two files of one share (copies): both are shown, the later first.
        shards.append(status);
    }
    for (RunStatus& run : report.runs) {
        // Missing shares are added before the sort so they land at their index, and the summary
        // comes last so it counts them. Being stable, the sort keeps copies of one share in the
        // order they were added.
        AddMissingShards(run);
        std::stable_sort(run.shards.begin(), run.shards.end(),
                         [](const ShardStatus& a, const ShardStatus& b) { return a.shard.index < b.shard.index; });
        Summarize(run, now);
    }
    return report;
}

// One block per run, blocks separated by a blank line: a heading, a table with a line per shard,
// and a total line. Gives an empty string for no runs, and otherwise ends in a newline.
QString StatusText(const StatusReport& report)
{
    QStringList lines;
    for (const RunStatus& run : report.runs) {
        if (!lines.isEmpty())
            lines << QString();
        const RunStatusSummary& sum = run.summary;
        if (run.sharded) {
            // The list's rows come from any share that recorded a positive count; "?" when none
            // did.
            int listRows = -1;
            for (const ShardStatus& s : run.shards) {
                if (s.state && s.state->listRows > 0)
                    listRows = s.state->listRows;
            }
            lines << QStringLiteral("run of list %1 (%2 rows) in %3 shards")
                         .arg(run.listSha256.isEmpty() ? u"?"_s : QString::fromLatin1(run.listSha256.left(12)),
                              Count(listRows))
                         .arg(run.shardCount);
        } else {
            lines << u"run of the whole list: "_s + run.key();
        }
        lines << u"shard   rows              rows/min  left          updated       state"_s;
        for (const ShardStatus& s : run.shards) {
            const QString rows = QStringLiteral("%1/%2").arg(s.state ? Count(s.rowsDone) : u"-"_s, Count(s.shareRows));
            QString state = s.stateText();
            if (s.sharded)
                state += u"  "_s + PrintableText(QDir::toNativeSeparators(s.name));
            if (s.state && !s.state->proxy.isEmpty())
                state += u"  via "_s + PrintableText(s.state->proxy);
            // Negative widths pad on the right and positive ones on the left, so the name and text
            // columns are left-aligned while percent and rate are right-aligned.
            lines << QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                         .arg(ShardName(s), -7)
                         .arg(rows, -12)
                         .arg(s.state ? Percent(s.rowsDone, s.shareRows) : u"-"_s, 4)
                         .arg(RateText(s), 9)
                         .arg(LeftText(s), -13)
                         .arg(Ago(s.msSinceUpdate), -13)
                         .arg(state);
        }
        QString end;
        // Order of precedence: an estimate; then all complete; then some ended early with none
        // still running or holding, which will not end by themselves; else not known.
        if (sum.estimatedEnd.isValid())
            end = u"estimated end "_s + TimeText(sum.estimatedEnd);
        else if (sum.shards > 0 && sum.complete == sum.shards)
            end = u"all complete"_s;
        else if (sum.failed > 0 && sum.running + sum.holding == 0)
            end = u"resume what ended early to go on"_s;
        else
            end = u"end not known yet"_s;
        // Meaningful only when rowsKnown; it is printed only then.
        const int left = sum.rows - sum.rowsDone;
        lines << QStringLiteral("total: %1/%2 rows (%3), %4/%5 shards complete, %6 running, %7 holding, %8 failed, "
                                "%9 never started%10, %11 rows left; %12")
                     .arg(sum.rowsKnown ? QString::number(sum.rowsDone) : u"?"_s)
                     .arg(sum.rowsKnown ? QString::number(sum.rows) : u"?"_s)
                     .arg(sum.rowsKnown ? Percent(sum.rowsDone, sum.rows) : u"?"_s)
                     .arg(sum.complete)
                     .arg(sum.shards)
                     .arg(sum.running)
                     .arg(sum.holding)
                     .arg(sum.failed)
                     .arg(sum.neverStarted)
                     .arg(sum.stale > 0 ? QStringLiteral(", %1 stale").arg(sum.stale) : QString())
                     .arg(sum.rowsKnown ? QString::number(left) : u"?"_s)
                     .arg(end);
    }
    return lines.isEmpty() ? QString() : lines.join(u'\n') + u'\n';
}

// The same report as one indented JSON document: runs with their shards and totals, then the
// problems, with unknown numbers as null.
QByteArray StatusJson(const StatusReport& report)
{
    // Its texts too: JSON would keep a bidirectional override or a C1 control as it is, and the output
    // is read on terminals as much as by scripts.
    QJsonArray runs;
    for (const RunStatus& run : report.runs) {
        QJsonArray shards;
        for (const ShardStatus& s : run.shards) {
            // Seconds are truncated from milliseconds. A never-started share reports 0 rows done
            // rather than null, since it has done none.
            QJsonObject shard{
                {u"file"_s, PrintableText(s.name)},
                {u"shard"_s,
                 s.sharded ? QJsonValue(QJsonObject{{u"index"_s, s.shard.index}, {u"count"_s, s.shard.count}})
                           : QJsonValue()},
                {u"shareRows"_s, NumberOrNull(s.shareRows)},
                {u"rowsDone"_s, s.state ? NumberOrNull(s.rowsDone) : QJsonValue(0)},
                {u"rowsLeft"_s, NumberOrNull(s.rowsLeft())},
                {u"stale"_s, s.stale},
                {u"secondsSinceUpdate"_s, NumberOrNull(s.msSinceUpdate < 0 ? -1 : s.msSinceUpdate / 1000)},
                {u"secondsLeft"_s, NumberOrNull(s.msLeft < 0 ? -1 : s.msLeft / 1000)},
            };
            if (!s.state) {
                shard.insert(u"state"_s, u"never started"_s);
            } else {
                const LiveState& st = *s.state;
                // The stage name, so a finished shard reads as finished here and tells how it
                // ended under "end".
                shard.insert(u"state"_s, QString::fromLatin1(StageName(st.stage)));
                shard.insert(u"rowsPerMinute"_s, st.rowsPerMinute >= 0 ? QJsonValue(st.rowsPerMinute) : QJsonValue());
                shard.insert(u"proxy"_s, PrintableText(st.proxy));
                shard.insert(u"updated"_s, st.updated.toUTC().toString(Qt::ISODate));
                if (st.stage == LiveState::Stage::Holding)
                    shard.insert(u"holding"_s,
                                 QJsonObject{{u"why"_s, PrintableText(st.holdReason)},
                                             {u"since"_s, st.holdingSince.toUTC().toString(Qt::ISODate)}});
                if (st.stage == LiveState::Stage::Finished) {
                    shard.insert(u"end"_s, QString::fromLatin1(StateNameOf(st.end)));
                    shard.insert(u"exitCode"_s, st.exitCode);
                }
            }
            shards.append(shard);
        }
        const RunStatusSummary& sum = run.summary;
        const QJsonObject total{
            {u"rowsDone"_s, sum.rowsKnown ? QJsonValue(sum.rowsDone) : QJsonValue()},
            {u"rows"_s, sum.rowsKnown ? QJsonValue(sum.rows) : QJsonValue()},
            {u"rowsLeft"_s, sum.rowsKnown ? QJsonValue(sum.rows - sum.rowsDone) : QJsonValue()},
            {u"shards"_s, sum.shards},
            {u"complete"_s, sum.complete},
            {u"running"_s, sum.running},
            {u"holding"_s, sum.holding},
            {u"failed"_s, sum.failed},
            {u"stale"_s, sum.stale},
            {u"neverStarted"_s, sum.neverStarted},
            {u"estimatedEnd"_s,
             sum.estimatedEnd.isValid() ? QJsonValue(sum.estimatedEnd.toUTC().toString(Qt::ISODate)) : QJsonValue()},
        };
        // The fingerprint is given only for split runs that have one; whole runs and
        // unfingerprinted runs give null.
        runs.append(QJsonObject{
            {u"run"_s, run.key()},
            {u"listSha256"_s,
             run.sharded && !run.listSha256.isEmpty() ? QJsonValue(QString::fromLatin1(run.listSha256)) : QJsonValue()},
            {u"shardCount"_s, run.shardCount},
            {u"shards"_s, shards},
            {u"total"_s, total},
        });
    }
    QJsonArray problems;
    for (const StatusProblem& problem : report.problems)
        problems.append(
            QJsonObject{{u"path"_s, PrintableText(problem.path)},
                        {u"problem"_s, problem.kind == StatusProblem::Kind::Missing ? u"missing"_s : u"unreadable"_s},
                        {u"reason"_s, PrintableText(problem.reason)}});
    const QJsonObject json{{u"at"_s, report.at.toUTC().toString(Qt::ISODate)},
                           {u"runs"_s, runs},
                           {u"problems"_s, problems}};
    return QJsonDocument(json).toJson(QJsonDocument::Indented);
}

// The report in the Prometheus text format. Each family gets its HELP and TYPE lines, then one
// gauge sample per shard or per run. Every family header is written even when there are no runs,
// so scrapers see a fixed set of metrics.
QByteArray StatusPrometheus(const StatusReport& report)
{
    QString out;
    const auto family = [&](const char* name, const char* help) {
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n").arg(QLatin1StringView(name), QLatin1StringView(help));
    };
    const auto runLabel = [](const RunStatus& run) { return QStringLiteral("run=\"%1\"").arg(PromLabel(run.key())); };
    const auto labels = [&](const RunStatus& run, const ShardStatus& s) {
        return QStringLiteral("%1,file=\"%2\",shard=\"%3\",shards=\"%4\"")
            .arg(runLabel(run), PromLabel(s.name))
            .arg(s.sharded ? s.shard.index : 0)
            .arg(s.sharded ? s.shard.count : 1);
    };
    // Fifteen significant digits print row counts and ten-digit Unix times in full rather than in
    // exponent form.
    const auto sample = [&](const char* name, const QString& labelText, double value) {
        out += QStringLiteral("%1{%2} %3\n").arg(QLatin1StringView(name), labelText, QString::number(value, 'g', 15));
    };
    // `value` may be any callable on a shard; its result is turned into a double by `sample`.
    const auto eachShard = [&](const char* name, const char* help, auto value) {
        family(name, help);
        for (const RunStatus& run : report.runs) {
            for (const ShardStatus& s : run.shards)
                sample(name, labels(run, s), value(s));
        }
    };
    eachShard("ordela_shard_rows_done", "Rows of the shard's share written so far (-1: not known).",
              [](const ShardStatus& s) { return s.rowsDone; });
    eachShard("ordela_shard_rows", "Rows of the shard's share (-1: not known).",
              [](const ShardStatus& s) { return s.shareRows; });
    eachShard("ordela_shard_rows_left", "Rows of the shard's share not written yet (-1: not known).",
              [](const ShardStatus& s) { return s.rowsLeft(); });
    family("ordela_shard_state", "1 for the state the shard is in.");
    const QList<const char*> states = PrometheusShardStates();
    for (const RunStatus& run : report.runs) {
        for (const ShardStatus& s : run.shards) {
            const QLatin1StringView current(PrometheusShardState(s));
            for (const char* state : states)
                sample("ordela_shard_state",
                       labels(run, s) + QStringLiteral(",state=\"%1\"").arg(QLatin1StringView(state)),
                       current == QLatin1StringView(state) ? 1 : 0);
        }
    }
    eachShard("ordela_shard_rows_per_minute", "Rows a minute over the shard's last rows (-1: not known).",
              [](const ShardStatus& s) { return s.state ? s.state->rowsPerMinute : 0; });
    eachShard("ordela_shard_seconds_since_update", "Seconds since the shard's state was written (-1: never).",
              [](const ShardStatus& s) { return s.msSinceUpdate < 0 ? -1 : s.msSinceUpdate / 1000; });
    eachShard("ordela_shard_stale", "1 when a running shard has not moved for 10 minutes.",
              [](const ShardStatus& s) { return s.stale ? 1 : 0; });
    const auto eachRun = [&](const char* name, const char* help, auto value) {
        family(name, help);
        for (const RunStatus& run : report.runs)
            sample(name, runLabel(run), value(run.summary));
    };
    eachRun("ordela_run_rows_done", "Rows written by the run's shards (-1: not known).",
            [](const RunStatusSummary& sum) { return sum.rowsKnown ? sum.rowsDone : -1; });
    eachRun("ordela_run_rows", "Rows of the run's list (-1: not known).",
            [](const RunStatusSummary& sum) { return sum.rowsKnown ? sum.rows : -1; });
    eachRun("ordela_run_rows_left", "Rows of the run not written yet (-1: not known).",
            [](const RunStatusSummary& sum) { return sum.rowsKnown ? sum.rows - sum.rowsDone : -1; });
    family("ordela_run_shards", "The run's shards by state.");
    for (const RunStatus& run : report.runs) {
        const RunStatusSummary& sum = run.summary;
        // The same six counts as the total line. Stale overlaps the others, since a stale shard is
        // also running or holding, so these do not add up to the run's shards.
        const std::pair<const char*, int> counts[]
            = {{"complete", sum.complete}, {"running", sum.running}, {"holding", sum.holding},
               {"failed", sum.failed},     {"stale", sum.stale},     {"never_started", sum.neverStarted}};
        for (const auto& [state, count] : counts)
            sample("ordela_run_shards", runLabel(run) + QStringLiteral(",state=\"%1\"").arg(QLatin1StringView(state)),
                   count);
    }
    eachRun("ordela_run_estimated_end_seconds", "Unix time the run's last shard is expected to end (0: not known).",
            [](const RunStatusSummary& sum) {
                // 0 stands for not known, since a gauge has no null.
                return sum.estimatedEnd.isValid() ? double(sum.estimatedEnd.toSecsSinceEpoch()) : 0.0;
            });
    family("ordela_status_problems", "Given paths that are missing or not state files.");
    // A single unlabelled sample: the count of paths that were missing or unreadable.
    out += QStringLiteral("ordela_status_problems %1\n").arg(report.problems.size());
    return out.toUtf8();
}

// Single-dash words count as long options, so "-json" is "--json". The program name goes first
// because the parser takes the first argument as the program. A help request returns before any
// other check, with ok left false.
StatusOptionsParse ParseStatusOptions(const QStringList& arguments)
{
    StatusOptionsParse parse;
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(CommandLineOptions(StatusCommand()));
    const QString json = u"json"_s;
    const QString prometheus = u"prometheus"_s;
    const QString watch = u"watch"_s;
    const QString help = u"help"_s;
    if (!parser.parse(QStringList{u"ordela-batch status"_s} + arguments)) {
        parse.errorString = parser.errorText();
        return parse;
    }
    if (parser.isSet(help)) {
        parse.helpRequested = true;
        return parse;
    }
    StatusOptions& o = parse.options;
    o.json = parser.isSet(json);
    o.prometheus = parser.isSet(prometheus);
    if (parser.isSet(watch)) {
        bool ok = false;
        o.watchSeconds = parser.value(watch).toInt(&ok);
        // The interval must be a whole number from 1 second up to one day (86400 seconds).
        if (!ok || o.watchSeconds < 1 || o.watchSeconds > 86400) {
            parse.errorString
                = QStringLiteral("--watch needs a number of seconds from 1, not \"%1\"").arg(parser.value(watch));
            return parse;
        }
    }
    // At most one output mode may be chosen; a watch counts as chosen when its interval is
    // positive.
    if (int(o.json) + int(o.prometheus) + int(o.watchSeconds > 0) > 1) {
        parse.errorString = u"--json, --prometheus and --watch cannot be given together"_s;
        return parse;
    }
    o.paths = parser.positionalArguments();
    // Status needs at least one path to look at.
    if (o.paths.isEmpty()) {
        parse.errorString = u"status needs the result files (OUT.csv) or a folder that holds them"_s;
        return parse;
    }
    parse.ok = true;
    return parse;
}

} // namespace ordela
