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

#include <algorithm>

namespace ordela {

using namespace Qt::StringLiterals;

namespace {

ShardStatus ReadOne(const QString& statePath, const QString& name, const QDateTime& now)
{
    ShardStatus status;
    status.name = name;
    QFile file(statePath);
    if (!file.exists())
        return status;
    if (!file.open(QIODevice::ReadOnly)) {
        status.readError = file.errorString();
        return status;
    }
    // A state file is a few hundred bytes; anything much larger is not one.
    status.state = ParseLiveState(file.read(1 << 20), &status.readError);
    if (!status.state)
        return status;
    const LiveState& s = *status.state;
    status.sharded = s.sharded;
    status.shard = s.shard;
    status.shareRows = s.shareRows;
    status.rowsDone = s.rowsDone;
    status.msSinceUpdate = std::max<qint64>(0, s.updated.msecsTo(now));
    if (s.stage == LiveState::Stage::Finished) {
        status.msLeft = 0;
        return status;
    }
    const qint64 sinceRow = s.lastRowAt.isValid() ? s.lastRowAt.msecsTo(now) : status.msSinceUpdate;
    status.stale = status.msSinceUpdate > kStaleAfterMs || (s.stage == LiveState::Stage::Running && sinceRow > kStaleAfterMs);
    if (s.rowsPerMinute > 0)
        status.msLeft = qint64(double(std::max(0, s.shareRows - s.rowsDone)) * 60000.0 / s.rowsPerMinute);
    return status;
}

QString Percent(int done, int of)
{
    if (of <= 0)
        return done > 0 || of == 0 ? u"100%"_s : u"-"_s;
    return QString::number(100.0 * done / of, 'f', 0) + u'%';
}

QString ShardName(const ShardStatus& s)
{
    return s.sharded ? QStringLiteral("%1/%2").arg(s.shard.index).arg(s.shard.count) : u"whole"_s;
}

QString Ago(qint64 ms)
{
    return ms < 0 ? u"-"_s : ConsoleDuration(ms) + u" ago"_s;
}

QString TimeText(const QDateTime& time)
{
    return time.toUTC().toString(u"yyyy-MM-dd HH:mm:ss"_s) + u" UTC"_s;
}

QString PromLabel(const QString& value)
{
    QString escaped = value;
    escaped.replace(u'\\', u"\\\\"_s).replace(u'"', u"\\\""_s).replace(u'\n', u"\\n"_s);
    return escaped;
}

} // namespace

QString ShardStatus::stateText() const
{
    if (!state)
        return readError.isEmpty() ? u"never started"_s : u"unreadable: "_s + readError;
    const LiveState& s = *state;
    QString text;
    switch (s.stage) {
    case LiveState::Stage::Running: text = u"running"_s; break;
    case LiveState::Stage::Holding:
        text = QStringLiteral("holding since %1: %2").arg(TimeText(s.holdingSince), s.holdReason);
        break;
    case LiveState::Stage::Finished:
        text = u"finished: "_s + QLatin1StringView(EndName(s.end));
        if (s.end != LiveState::End::Completed)
            text += QStringLiteral(" (exit %1)").arg(s.exitCode);
        break;
    }
    if (stale)
        text = u"stale ("_s + text + u", no move for over 10 min)"_s;
    return text;
}

StatusReport CollectStatus(const QStringList& paths, const QDateTime& now)
{
    StatusReport report;
    report.at = now;
    QList<ShardStatus> found;
    for (const QString& path : paths) {
        const QFileInfo info(path);
        if (info.isDir()) {
            const QDir folder(path);
            const QStringList names = folder.entryList({u"*"_s + kLiveStateSuffix}, QDir::Files, QDir::Name);
            for (const QString& name : names)
                found.append(ReadOne(folder.filePath(name), folder.filePath(name.chopped(kLiveStateSuffix.size())), now));
            if (names.isEmpty())
                report.errors << QStringLiteral("%1: no run's state file in this folder").arg(path);
        } else if (path.endsWith(kLiveStateSuffix)) {
            if (!info.exists())
                report.errors << QStringLiteral("%1 does not exist").arg(path);
            else
                found.append(ReadOne(path, path.chopped(kLiveStateSuffix.size()), now));
        } else {
            found.append(ReadOne(LiveStatePath(path), path, now));
        }
    }

    // The shares of one split run: the same list and number of shares. Those without a file yet
    // are shown where they belong, as never started.
    QMap<QString, QList<ShardStatus>> runs;
    QStringList order;
    for (const ShardStatus& status : std::as_const(found)) {
        const QString key = status.sharded
                                ? QStringLiteral("%1/%2").arg(QString::fromLatin1(status.state->listSha256)).arg(status.shard.count)
                                : u"#"_s + status.name;
        if (!runs.contains(key))
            order << key;
        runs[key].append(status);
    }
    for (const QString& key : std::as_const(order)) {
        QList<ShardStatus>& shards = runs[key];
        const ShardStatus& first = shards.constFirst();
        if (first.sharded) {
            int listRows = -1;
            QList<bool> present(first.shard.count, false);
            for (const ShardStatus& s : std::as_const(shards)) {
                present[s.shard.index] = true;
                if (s.state->listRows > 0 || s.state->shareRows > 0)
                    listRows = s.state->listRows;
            }
            const QString folder = QFileInfo(first.name).path();
            for (int k = 0; k < first.shard.count; ++k) {
                if (present[k])
                    continue;
                ShardStatus missing;
                // Named as its run's other shard files are, when they follow one pattern.
                const QRegularExpression numbered(
                    QStringLiteral("^(.*\\D)%1(\\D+)%2(\\D*)$").arg(first.shard.index).arg(first.shard.count));
                const QRegularExpressionMatch match = numbered.match(QFileInfo(first.name).fileName());
                missing.name = QDir(folder).filePath(
                    match.hasMatch() ? match.captured(1) + QString::number(k) + match.captured(2)
                                           + QString::number(first.shard.count) + match.captured(3)
                                     : QStringLiteral("shard %1/%2").arg(k).arg(first.shard.count));
                missing.sharded = true;
                missing.shard = RunShard{k, first.shard.count};
                if (listRows >= 0)
                    missing.shareRows = ShardRowRange(listRows, missing.shard).count;
                shards.append(missing);
            }
            std::stable_sort(shards.begin(), shards.end(),
                             [](const ShardStatus& a, const ShardStatus& b) { return a.shard.index < b.shard.index; });
        }
        report.shards.append(shards);
    }

    RunStatusSummary& sum = report.summary;
    qint64 longestLeft = 0;
    bool endKnown = true;
    for (const ShardStatus& s : std::as_const(report.shards)) {
        ++sum.shards;
        sum.rowsDone += s.rowsDone;
        if (s.shareRows >= 0)
            sum.rows += s.shareRows;
        else
            sum.rowsKnown = false;
        if (s.stale)
            ++sum.stale;
        if (!s.state) {
            ++sum.neverStarted;
            endKnown = false;
            continue;
        }
        switch (s.state->stage) {
        case LiveState::Stage::Running: ++sum.running; break;
        case LiveState::Stage::Holding: ++sum.holding; break;
        case LiveState::Stage::Finished:
            if (s.state->end == LiveState::End::Completed)
                ++sum.complete;
            else
                ++sum.failed;
            break;
        }
        if (s.state->stage != LiveState::Stage::Finished) {
            if (s.msLeft < 0)
                endKnown = false;
            longestLeft = std::max(longestLeft, s.msLeft);
        }
    }
    if (endKnown && sum.running + sum.holding > 0)
        sum.estimatedEnd = now.addMSecs(longestLeft);
    return report;
}

QString StatusText(const StatusReport& report)
{
    QStringList lines;
    lines << u"shard   rows              rows/min  left          updated       state"_s;
    for (const ShardStatus& s : report.shards) {
        const QString rows = QStringLiteral("%1/%2").arg(s.state ? QString::number(s.rowsDone) : u"-"_s,
                                                         s.shareRows >= 0 ? QString::number(s.shareRows) : u"?"_s);
        const QString rate = s.state && s.state->rowsPerMinute > 0 ? QString::number(s.state->rowsPerMinute, 'f', 1) : u"-"_s;
        const QString left = s.msLeft > 0 ? ConsoleDuration(s.msLeft) : s.msLeft == 0 ? u"0"_s : u"-"_s;
        QString state = s.stateText();
        if (!s.sharded || report.shards.size() > 1)
            state += u"  "_s + QDir::toNativeSeparators(s.name);
        if (s.state && !s.state->proxy.isEmpty())
            state += u"  via "_s + s.state->proxy;
        lines << QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                     .arg(ShardName(s), -7)
                     .arg(rows, -12)
                     .arg(s.state ? Percent(s.rowsDone, s.shareRows) : u"-"_s, 4)
                     .arg(rate, 9)
                     .arg(left, -13)
                     .arg(Ago(s.msSinceUpdate), -13)
                     .arg(state);
    }
    const RunStatusSummary& sum = report.summary;
    QString end;
    if (sum.estimatedEnd.isValid())
        end = u"estimated end "_s + TimeText(sum.estimatedEnd);
    else if (sum.shards > 0 && sum.complete == sum.shards)
        end = u"all complete"_s;
    else
        end = u"end not known yet"_s;
    lines << QStringLiteral("all: %1/%2 rows (%3), %4/%5 shards complete, %6 running, %7 holding, %8 failed, "
                            "%9 never started%10; %11")
                 .arg(sum.rowsDone)
                 .arg(sum.rowsKnown ? QString::number(sum.rows) : u"?"_s)
                 .arg(sum.rowsKnown ? Percent(sum.rowsDone, sum.rows) : u"-"_s)
                 .arg(sum.complete)
                 .arg(sum.shards)
                 .arg(sum.running)
                 .arg(sum.holding)
                 .arg(sum.failed)
                 .arg(sum.neverStarted)
                 .arg(sum.stale > 0 ? QStringLiteral(", %1 stale").arg(sum.stale) : QString())
                 .arg(end);
    for (const QString& error : report.errors)
        lines << u"ordela-batch: "_s + error;
    return lines.join(u'\n') + u'\n';
}

QByteArray StatusJson(const StatusReport& report)
{
    QJsonArray shards;
    for (const ShardStatus& s : report.shards) {
        QJsonObject shard{
            {u"file"_s, s.name},
            {u"shard"_s, s.sharded ? QJsonValue(QJsonObject{{u"index"_s, s.shard.index}, {u"count"_s, s.shard.count}})
                                   : QJsonValue()},
            {u"shareRows"_s, s.shareRows >= 0 ? QJsonValue(s.shareRows) : QJsonValue()},
            {u"rowsDone"_s, s.rowsDone},
            {u"stale"_s, s.stale},
            {u"secondsSinceUpdate"_s, s.msSinceUpdate >= 0 ? QJsonValue(double(s.msSinceUpdate / 1000)) : QJsonValue()},
            {u"secondsLeft"_s, s.msLeft >= 0 ? QJsonValue(double(s.msLeft / 1000)) : QJsonValue()},
        };
        if (!s.state) {
            shard.insert(u"state"_s, s.readError.isEmpty() ? u"never started"_s : u"unreadable"_s);
        } else {
            const LiveState& st = *s.state;
            shard.insert(u"state"_s, QString::fromLatin1(StageName(st.stage)));
            shard.insert(u"rowsPerMinute"_s, st.rowsPerMinute);
            shard.insert(u"proxy"_s, st.proxy);
            shard.insert(u"updated"_s, st.updated.toUTC().toString(Qt::ISODate));
            if (st.stage == LiveState::Stage::Holding)
                shard.insert(u"holding"_s, QJsonObject{{u"why"_s, st.holdReason},
                                                       {u"since"_s, st.holdingSince.toUTC().toString(Qt::ISODate)}});
            if (st.stage == LiveState::Stage::Finished) {
                shard.insert(u"end"_s, QString::fromLatin1(EndName(st.end)));
                shard.insert(u"exitCode"_s, st.exitCode);
            }
        }
        shards.append(shard);
    }
    const RunStatusSummary& sum = report.summary;
    const QJsonObject total{
        {u"rowsDone"_s, sum.rowsDone},
        {u"rows"_s, sum.rowsKnown ? QJsonValue(sum.rows) : QJsonValue()},
        {u"shards"_s, sum.shards},
        {u"complete"_s, sum.complete},
        {u"running"_s, sum.running},
        {u"holding"_s, sum.holding},
        {u"failed"_s, sum.failed},
        {u"stale"_s, sum.stale},
        {u"neverStarted"_s, sum.neverStarted},
        {u"estimatedEnd"_s, sum.estimatedEnd.isValid() ? QJsonValue(sum.estimatedEnd.toUTC().toString(Qt::ISODate)) : QJsonValue()},
    };
    QJsonObject json{{u"at"_s, report.at.toUTC().toString(Qt::ISODate)}, {u"shards"_s, shards}, {u"total"_s, total}};
    if (!report.errors.isEmpty())
        json.insert(u"errors"_s, QJsonArray::fromStringList(report.errors));
    return QJsonDocument(json).toJson(QJsonDocument::Indented);
}

QByteArray StatusPrometheus(const StatusReport& report)
{
    QString out;
    const auto family = [&](const char* name, const char* help) {
        out += QStringLiteral("# HELP %1 %2\n# TYPE %1 gauge\n").arg(QLatin1StringView(name), QLatin1StringView(help));
    };
    const auto labels = [](const ShardStatus& s) {
        return QStringLiteral("file=\"%1\",shard=\"%2\",shards=\"%3\"")
            .arg(PromLabel(s.name))
            .arg(s.sharded ? s.shard.index : 0)
            .arg(s.sharded ? s.shard.count : 1);
    };
    const auto sample = [&](const char* name, const QString& labelText, double value) {
        out += QStringLiteral("%1{%2} %3\n").arg(QLatin1StringView(name), labelText, QString::number(value, 'g', 15));
    };
    family("ordela_shard_rows_done", "Rows of the shard's share written so far.");
    for (const ShardStatus& s : report.shards)
        sample("ordela_shard_rows_done", labels(s), s.rowsDone);
    family("ordela_shard_rows", "Rows of the shard's share (-1: not known).");
    for (const ShardStatus& s : report.shards)
        sample("ordela_shard_rows", labels(s), s.shareRows);
    family("ordela_shard_state", "1 for the state the shard is in.");
    const char* states[] = {"running", "holding", "completed", "interrupted", "cancelled", "failed", "never_started"};
    for (const ShardStatus& s : report.shards) {
        QString current = u"never_started"_s;
        if (s.state)
            current = s.state->stage == LiveState::Stage::Finished ? QString::fromLatin1(EndName(s.state->end))
                                                                   : QString::fromLatin1(StageName(s.state->stage));
        for (const char* state : states)
            sample("ordela_shard_state", labels(s) + QStringLiteral(",state=\"%1\"").arg(QLatin1StringView(state)),
                   current == QLatin1StringView(state) ? 1 : 0);
    }
    family("ordela_shard_rows_per_minute", "Rows a minute over the shard's last rows.");
    for (const ShardStatus& s : report.shards)
        sample("ordela_shard_rows_per_minute", labels(s), s.state ? s.state->rowsPerMinute : 0);
    family("ordela_shard_seconds_since_update", "Seconds since the shard's state was written (-1: never).");
    for (const ShardStatus& s : report.shards)
        sample("ordela_shard_seconds_since_update", labels(s), s.msSinceUpdate < 0 ? -1 : s.msSinceUpdate / 1000);
    family("ordela_shard_stale", "1 when a running shard has not moved for 10 minutes.");
    for (const ShardStatus& s : report.shards)
        sample("ordela_shard_stale", labels(s), s.stale ? 1 : 0);
    const RunStatusSummary& sum = report.summary;
    family("ordela_run_rows_done", "Rows written by every shard shown.");
    out += QStringLiteral("ordela_run_rows_done %1\n").arg(sum.rowsDone);
    family("ordela_run_rows", "Rows of every shard shown (-1: not known).");
    out += QStringLiteral("ordela_run_rows %1\n").arg(sum.rowsKnown ? sum.rows : -1);
    family("ordela_run_shards", "Shards by state.");
    const std::pair<const char*, int> counts[] = {{"complete", sum.complete}, {"running", sum.running},
                                                  {"holding", sum.holding},   {"failed", sum.failed},
                                                  {"stale", sum.stale},       {"never_started", sum.neverStarted}};
    for (const auto& [state, count] : counts)
        out += QStringLiteral("ordela_run_shards{state=\"%1\"} %2\n").arg(QLatin1StringView(state)).arg(count);
    family("ordela_run_estimated_end_seconds", "Unix time the last shard is expected to end (0: not known).");
    out += QStringLiteral("ordela_run_estimated_end_seconds %1\n")
               .arg(sum.estimatedEnd.isValid() ? sum.estimatedEnd.toSecsSinceEpoch() : 0);
    return out.toUtf8();
}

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
        if (!ok || o.watchSeconds < 1 || o.watchSeconds > 86400) {
            parse.errorString = QStringLiteral("--watch needs a number of seconds from 1, not \"%1\"").arg(parser.value(watch));
            return parse;
        }
    }
    if (int(o.json) + int(o.prometheus) + int(o.watchSeconds > 0) > 1) {
        parse.errorString = u"--json, --prometheus and --watch cannot be given together"_s;
        return parse;
    }
    o.paths = parser.positionalArguments();
    if (o.paths.isEmpty()) {
        parse.errorString = u"status needs the result files (OUT.csv) or a folder that holds them"_s;
        return parse;
    }
    parse.ok = true;
    return parse;
}

} // namespace ordela
