// SPDX-License-Identifier: MIT
#include "batch/LiveState.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace ordela {

using namespace Qt::StringLiterals;

namespace {

constexpr int kFormat = 1;

QString Time(const QDateTime& time)
{
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs) : QString();
}

QDateTime ParseTime(const QJsonValue& value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
}

const char* JsonTypeName(const QJsonDocument& document)
{
    if (document.isArray())
        return "a JSON array";
    if (document.isEmpty())
        return "empty";
    return "not a JSON object";
}

// A count of rows as a run can have written it: a whole number from 0 to kMaxLiveRows; else -1.
int Count(const QJsonValue& value)
{
    if (!value.isDouble())
        return -1;
    const double number = value.toDouble();
    if (!std::isfinite(number) || number < 0 || number > kMaxLiveRows || number != std::floor(number))
        return -1;
    return int(number);
}

} // namespace

QString LiveStatePath(const QString& resultPath)
{
    return resultPath + kLiveStateSuffix;
}

const char* StageName(LiveState::Stage stage)
{
    switch (stage) {
    case LiveState::Stage::Running:
        return "running";
    case LiveState::Stage::Holding:
        return "holding";
    case LiveState::Stage::Finished:
        return "finished";
    }
    return "";
}

QByteArray LiveStateJson(const LiveState& s)
{
    QJsonObject json{
        {u"format"_s, kFormat},
        {u"resultFile"_s, s.resultFile},
        {u"listSha256"_s, QString::fromLatin1(s.listSha256)},
        {u"listRows"_s, s.listRows},
        {u"shareRows"_s, s.shareRows},
        {u"rowsDone"_s, s.rowsDone},
        {u"state"_s, QString::fromLatin1(StageName(s.stage))},
        {u"rowsPerMinute"_s, s.rowsPerMinute},
        {u"proxy"_s, s.proxy},
        {u"started"_s, Time(s.started)},
        {u"lastRowAt"_s, Time(s.lastRowAt)},
        {u"updated"_s, Time(s.updated)},
        {u"sources"_s,
         QJsonObject{{u"search"_s, s.sources.search},
                     {u"place"_s, s.sources.place},
                     {u"service"_s, s.sources.service},
                     {u"none"_s, s.sources.none},
                     {u"skipped"_s, s.sources.skipped}}},
    };
    if (s.sharded)
        json.insert(u"shard"_s, QJsonObject{{u"index"_s, s.shard.index}, {u"count"_s, s.shard.count}});
    if (s.stage == LiveState::Stage::Holding)
        json.insert(u"holding"_s,
                    QJsonObject{{u"why"_s, s.holdReason},
                                {u"text"_s, s.holdText},
                                {u"since"_s, Time(s.holdingSince)},
                                {u"nextTry"_s, Time(s.nextTryAt)}});
    if (s.stage == LiveState::Stage::Finished) {
        json.insert(u"end"_s, QString::fromLatin1(StateNameOf(s.end)));
        json.insert(u"exitCode"_s, s.exitCode);
    }
    return QJsonDocument(json).toJson(QJsonDocument::Indented);
}

Result<LiveState> ParseLiveState(const QByteArray& bytes)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return Failure(
            QStringLiteral("not a state file (%1 at byte %2)").arg(parseError.errorString()).arg(parseError.offset));
    if (!document.isObject())
        return Failure(QStringLiteral("not a state file (%1)").arg(QLatin1StringView(JsonTypeName(document))));
    const QJsonObject json = document.object();
    if (!json.value(u"format"_s).isDouble())
        return Failure(QStringLiteral("not a state file (no format)"));
    if (json.value(u"format"_s).toDouble() != kFormat)
        return Failure(QStringLiteral("a state file of another version"));
    LiveState s;
    s.resultFile = json.value(u"resultFile"_s).toString();
    s.listSha256 = json.value(u"listSha256"_s).toString().toLatin1();
    // Only hexadecimal digits: the fingerprint is shown and used as a label.
    if (!QRegularExpression(u"^[0-9a-f]{0,64}$"_s).match(QString::fromLatin1(s.listSha256)).hasMatch())
        return Failure(QStringLiteral("its list fingerprint is not SHA-256"));
    s.listRows = Count(json.value(u"listRows"_s));
    s.shareRows = Count(json.value(u"shareRows"_s));
    s.rowsDone = Count(json.value(u"rowsDone"_s));
    if (s.shareRows >= 0 && s.rowsDone > s.shareRows)
        s.rowsDone = -1; // more rows done than the share has: neither figure is shown as true
    s.rowsPerMinute = json.value(u"rowsPerMinute"_s).toDouble(-1);
    if (!std::isfinite(s.rowsPerMinute) || s.rowsPerMinute < 0 || s.rowsPerMinute > kMaxLiveRowsPerMinute)
        s.rowsPerMinute = -1;
    s.proxy = json.value(u"proxy"_s).toString();
    s.started = ParseTime(json.value(u"started"_s));
    s.lastRowAt = ParseTime(json.value(u"lastRowAt"_s));
    s.updated = ParseTime(json.value(u"updated"_s));
    // Files of an earlier version have no counts: none are known then.
    const QJsonObject sources = json.value(u"sources"_s).toObject();
    s.sources.search = sources.value(u"search"_s).toInt();
    s.sources.place = sources.value(u"place"_s).toInt();
    s.sources.service = sources.value(u"service"_s).toInt();
    s.sources.none = sources.value(u"none"_s).toInt();
    s.sources.skipped = sources.value(u"skipped"_s).toInt();
    if (const QJsonValue shard = json.value(u"shard"_s); shard.isObject()) {
        s.sharded = true;
        s.shard = RunShard{shard[u"index"_s].toInt(-1), shard[u"count"_s].toInt(0)};
        if (!s.shard.isValid())
            return Failure(QStringLiteral("its shard is not K/N"));
    }
    const QString stage = json.value(u"state"_s).toString();
    const auto knownStage = std::find_if(std::begin(kLiveStages), std::end(kLiveStages), [&](LiveState::Stage known) {
        return stage == QLatin1StringView(StageName(known));
    });
    if (knownStage == std::end(kLiveStages))
        return Failure(QStringLiteral("an unknown state \"%1\"").arg(stage));
    s.stage = *knownStage;
    switch (s.stage) {
    case LiveState::Stage::Running:
        break;
    case LiveState::Stage::Holding: {
        const QJsonObject holding = json.value(u"holding"_s).toObject();
        s.holdReason = holding.value(u"why"_s).toString();
        s.holdText = holding.value(u"text"_s).toString();
        s.holdingSince = ParseTime(holding.value(u"since"_s));
        s.nextTryAt = ParseTime(holding.value(u"nextTry"_s));
        break;
    }
    case LiveState::Stage::Finished: {
        const QString end = json.value(u"end"_s).toString();
        // Only the names a state file records; read as "failed", an unknown end would turn a run of
        // a newer version into a failure.
        const auto known = std::find_if(kRunEnds.begin(), kRunEnds.end(), [&](RunEnd e) {
            return RunEndWords(e).stateName && end == QLatin1StringView(RunEndWords(e).stateName);
        });
        if (known == kRunEnds.end())
            return Failure(QStringLiteral("an unknown end \"%1\"").arg(end));
        s.end = *known;
        s.exitCode = json.value(u"exitCode"_s).toInt(-1);
        break;
    }
    }
    if (!s.updated.isValid())
        return Failure(QStringLiteral("no time of its last update"));
    return s;
}

Result<> WriteLiveState(const QString& path, const LiveState& state)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return Failure(QStringLiteral("%1: %2").arg(path, file.errorString()));
    file.write(LiveStateJson(state));
    if (!file.commit())
        return Failure(QStringLiteral("%1: %2").arg(path, file.errorString()));
    return {};
}

} // namespace ordela
