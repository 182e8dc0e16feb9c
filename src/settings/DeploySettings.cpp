// SPDX-License-Identifier: MIT
#include "settings/DeploySettings.h"

#include "settings/ProfileIni.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <functional>
#include <optional>

namespace ordela {
namespace {

const QString kDeploy = QStringLiteral("Deploy");
const QString kDirectory = QStringLiteral("Directory");

// Turns a problem into the terminal's explanation. Proxy passes on the parser's own English
// reason; the other kinds build it from the kind and the range stored in the problem. For example,
// SettleMs = "abc" gives "expected milliseconds from 0 to 600000".
QString englishReason(const DeployProblem& problem)
{
    switch (problem.kind) {
    case DeployProblem::Kind::Url:
        return QStringLiteral("expected http(s)://host[:port]");
    case DeployProblem::Kind::Milliseconds:
        return QStringLiteral("expected milliseconds from %1 to %2").arg(problem.minimum).arg(problem.maximum);
    case DeployProblem::Kind::Count:
        return QStringLiteral("expected a whole number from %1 to %2").arg(problem.minimum).arg(problem.maximum);
    case DeployProblem::Kind::HostPort:
        return QStringLiteral("expected host:port");
    case DeployProblem::Kind::TlsPair:
        return QStringLiteral("TlsCertificate and TlsKey must be set together");
    case DeployProblem::Kind::Proxy:
        return problem.reason;
    }
    // Reached only when `kind` holds a value outside the enumerators; it keeps every path
    // returning a string.
    return {};
}

// The window's counterpart of englishReason. Unlike it, Proxy gets a fixed description of the
// accepted forms rather than `problem.reason`.
QString japaneseReason(const DeployProblem& problem)
{
    switch (problem.kind) {
    case DeployProblem::Kind::Url:
        return QStringLiteral("http:// または https:// で始まり、ホスト名を含むアドレスを指定してください（例: "
                              "https://www.google.co.jp）。");
    case DeployProblem::Kind::Milliseconds:
        return QStringLiteral("%1 から %2 までの整数（ミリ秒）を指定してください。")
            .arg(problem.minimum)
            .arg(problem.maximum);
    case DeployProblem::Kind::Count:
        return QStringLiteral("%1 から %2 までの整数を指定してください。").arg(problem.minimum).arg(problem.maximum);
    case DeployProblem::Kind::HostPort:
        return QStringLiteral(
            "「ホスト:ポート番号」の形で指定してください（ポート番号は 1 から 65535、例: 127.0.0.1:8931）。");
    case DeployProblem::Kind::TlsPair:
        return QStringLiteral("TlsCertificate と TlsKey は両方とも指定するか、両方とも空にしてください。");
    case DeployProblem::Kind::Proxy:
        return QStringLiteral(
            "http://[ユーザー名:パスワード@]ホスト:ポート番号 または socks5://ホスト:ポート番号 の形で"
            "指定してください（SOCKS5 ではユーザー名とパスワードを使用できません）。");
    }
    return {};
}

// One terminal line per problem, with the path as given, e.g. `deploy.ini: [Deploy] PauseMs = "-5"
// cannot be used: expected milliseconds from 0 to 600000`. A TlsPair problem shows an empty value.
QString describe(const QString& path, const DeployProblem& problem)
{
    return QStringLiteral("%1: [%2] %3 = \"%4\" cannot be used: %5")
        .arg(path, problem.section, problem.key, problem.value, englishReason(problem));
}

// A value that cannot be used; the walk below adds the section and the key.
DeployProblem Unusable(DeployProblem::Kind kind, const QString& value, int minimum = 0, int maximum = 0,
                       const QString& reason = QString())
{
    // The section and key stay empty here. ReadTable fills the section, and fills the key only
    // when the reader left it empty, so tlsPair's chosen key survives.
    return DeployProblem{kind, QString(), QString(), value, minimum, maximum, reason};
}

using Reading = std::optional<DeployProblem>; // nullopt: the value went into the settings

// How one key's text goes into a settings part. It only sees a key that is there and not empty: a
// key left out or left empty keeps the member's default, the part's own initialiser.
template <typename Part> using Reader = std::function<Reading(Part& part, const QString& text)>;

// One row of a table: the key's name in the file and the reader that puts its text into a member
// of Part.
template <typename Part> struct Key
{
    QString name;
    Reader<Part> read;
};

// One section's keys for one part, read in this order (the problems are listed in it), and the rule
// that spans several keys of the part, if any.
template <typename Part> struct Table
{
    QString section;
    QList<Key<Part>> keys;
    // Runs after every row, so it sees the final values, defaults included, even when a row's own
    // reader failed.
    std::function<Reading(Part& part)> acrossKeys = {};
};

// Every row is read even after a failure, so one load lists every unusable value of every table,
// not just the first. A reader that fails leaves its member at the default.
template <typename Part>
void ReadTable(const ProfileIni& ini, const Table<Part>& table, Part& part, QList<DeployProblem>& problems)
{
    auto report = [&](DeployProblem problem, const QString& key) {
        problem.section = table.section;
        if (problem.key.isEmpty())
            problem.key = key;
        problems.append(problem);
    };
    for (const Key<Part>& key : table.keys) {
        const std::optional<QString> text = ini.readString(table.section, key.name);
        // A missing key and a key written as "SettleMs=" are treated alike: the member keeps its
        // default and nothing is reported.
        if (!text || text->isEmpty())
            continue;
        if (Reading problem = key.read(part, *text))
            report(*problem, key.name);
    }
    if (table.acrossKeys) {
        if (Reading problem = table.acrossKeys(part))
            report(*problem, QString());
    }
}

// The readers, one per kind of value.

enum class UrlPath { Kept, Dropped };

// http(s)://host[:port]. A base address drops its path: the query builders add their own.
template <typename Part> Reader<Part> Url(QUrl Part::*member, UrlPath path)
{
    return [member, path](Part& part, const QString& text) -> Reading {
        QUrl url(text, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty() || (url.scheme() != u"http" && url.scheme() != u"https"))
            return Unusable(DeployProblem::Kind::Url, text);
        if (path == UrlPath::Dropped)
            url.setPath(QString());
        part.*member = url;
        return std::nullopt;
    };
}

template <typename Part> Reader<Part> WholeNumber(DeployProblem::Kind kind, int Part::*member, int minimum, int maximum)
{
    // toInt sets `ok` false for text that is not an integer or does not fit an int. The range is
    // inclusive: LoadTimeoutMs = "500" is below 1000 and is reported with 1000 and 600000.
    return [=](Part& part, const QString& text) -> Reading {
        bool ok = false;
        const int value = text.toInt(&ok);
        if (!ok || value < minimum || value > maximum)
            return Unusable(kind, text, minimum, maximum);
        part.*member = value;
        return std::nullopt;
    };
}

// Milliseconds and Count differ only in the Kind, which picks the wording of the messages.
template <typename Part> Reader<Part> Milliseconds(int Part::*member, int minimum, int maximum)
{
    return WholeNumber(DeployProblem::Kind::Milliseconds, member, minimum, maximum);
}

template <typename Part> Reader<Part> Count(int Part::*member, int minimum, int maximum)
{
    return WholeNumber(DeployProblem::Kind::Count, member, minimum, maximum);
}

enum class Spaces { Kept, Trimmed };

// Never fails. The reader trims only with Trimmed, so the service credentials and salt are stored
// exactly as ProfileIni returns them.
template <typename Part> Reader<Part> Text(QString Part::*member, Spaces spaces = Spaces::Kept)
{
    return [member, spaces](Part& part, const QString& text) -> Reading {
        part.*member = spaces == Spaces::Trimmed ? text.trimmed() : text;
        return std::nullopt;
    };
}

template <typename Part> Reader<Part> Proxy(std::optional<ProxySetting> Part::*member)
{
    return [member](Part& part, const QString& text) -> Reading {
        // A value of spaces alone counts as unset and keeps the default, like an empty one.
        if (text.trimmed().isEmpty())
            return std::nullopt;
        const ProxyParse parse = ParseProxyUrl(text);
        if (!parse.proxy) // the message shows the value: without its password
            return Unusable(DeployProblem::Kind::Proxy, RedactProxyText(text), 0, 0, parse.reason);
        part.*member = parse.proxy;
        return std::nullopt;
    };
}

// host:port, the host an address or a name; an IPv6 address in brackets loses them.
template <typename Part> Reader<Part> HostPort(QString Part::*host, quint16 Part::*port)
{
    // Splitting at the last colon lets "[::1]:8931" give host "::1" and port 8931. `colon > 0`
    // refuses ":8931", which has no host. A port of 0, above 65535 or with non-digits is refused.
    return [host, port](Part& part, const QString& text) -> Reading {
        const qsizetype colon = text.lastIndexOf(u':');
        bool ok = false;
        const uint number = colon > 0 ? QStringView(text).mid(colon + 1).toUInt(&ok) : 0;
        if (!ok || number == 0 || number > 65535)
            return Unusable(DeployProblem::Kind::HostPort, text);
        QString name = text.left(colon);
        if (name.startsWith(u'[') && name.endsWith(u']'))
            name = name.mid(1, name.size() - 2);
        part.*host = name;
        part.*port = static_cast<quint16>(number);
        return std::nullopt;
    };
}

// A relative path means a file beside deploy.ini, whatever folder the program starts in.
QString BesideFile(const QDir& folder, const QString& path)
{
    // absoluteFilePath keeps an absolute path and joins a relative one to the file's folder;
    // cleanPath then folds "..". For example, folder /opt/app and "certs/../key.pem" give
    // "/opt/app/key.pem".
    return QDir::cleanPath(folder.absoluteFilePath(path));
}

template <typename Part> Reader<Part> FileBeside(QString Part::*member, const QDir& folder)
{
    // The QDir is captured by value because the lambda lives on in the returned Table after
    // DirectoryKeys' reference parameter is gone.
    return [member, folder](Part& part, const QString& text) -> Reading {
        part.*member = BesideFile(folder, text);
        return std::nullopt;
    };
}

// The tables: adding a key is adding a row (and its member, with its default, to the part).

Table<RunSettings> RunKeys()
{
    using S = RunSettings;
    // Rows are read, and their problems listed, in this order. Most waits allow 0 to 600000 ms;
    // LoadTimeoutMs needs at least 1000, and RetryWaitMs allows 100 to 900000. LeanBrowser is a 0
    // or 1 switch. Only AccessCheckUrl keeps its path.
    return {kDeploy,
            {
                {QStringLiteral("MapBaseUrl"), Url(&S::mapBaseUrl, UrlPath::Dropped)},
                {QStringLiteral("ServiceBaseUrl"), Url(&S::serviceBaseUrl, UrlPath::Dropped)},
                {QStringLiteral("AccessCheckUrl"), Url(&S::accessCheckUrl, UrlPath::Kept)},
                {QStringLiteral("ServiceUser"), Text(&S::serviceUser)},
                {QStringLiteral("ServicePassword"), Text(&S::servicePassword)},
                {QStringLiteral("ServiceSalt"), Text(&S::serviceSalt)},
                {QStringLiteral("SettleMs"), Milliseconds(&S::settleMs, 0, 600000)},
                {QStringLiteral("PauseMs"), Milliseconds(&S::pauseMs, 0, 600000)},
                {QStringLiteral("SkipPauseMs"), Milliseconds(&S::skipPauseMs, 0, 600000)},
                {QStringLiteral("LoadTimeoutMs"), Milliseconds(&S::loadTimeoutMs, 1000, 600000)},
                {QStringLiteral("RetryWaitMs"), Milliseconds(&S::retryWaitMs, 100, 900000)},
                {QStringLiteral("Proxy"), Proxy(&S::proxy)},
                {QStringLiteral("ProxyBypass"), Text(&S::proxyBypass, Spaces::Trimmed)},
                {QStringLiteral("LeanBrowser"), Count(&S::leanBrowser, 0, 1)},
            }};
}

// The same [Deploy] section is read a second time by this table into a separate part.
Table<BrowserRestartSettings> BrowserRestartKeys()
{
    using S = BrowserRestartSettings;
    return {kDeploy,
            {
                {QStringLiteral("BrowserRestartLoads"), Count(&S::restartLoads, 1, 1000000)},
            }};
}

Table<DirectorySettings> DirectoryKeys(const QDir& folder)
{
    using S = DirectorySettings;
    // The certificate and the key only work together; the problem names the one that is missing.
    auto tlsPair = [](S& part) -> Reading {
        // Equal emptiness means both keys are set or both are empty. Otherwise the problem names
        // the missing key: a certificate without a key reports "TlsKey".
        if (part.tlsCertificate.isEmpty() == part.tlsKey.isEmpty())
            return std::nullopt;
        DeployProblem problem = Unusable(DeployProblem::Kind::TlsPair, QString());
        problem.key = part.tlsKey.isEmpty() ? QStringLiteral("TlsKey") : QStringLiteral("TlsCertificate");
        return problem;
    };
    // Database is read as plain text and resolved afterwards by DatabaseLocation, because it may
    // be a URL rather than a file.
    return {kDirectory,
            {
                {QStringLiteral("Listen"), HostPort(&S::listenHost, &S::listenPort)},
                {QStringLiteral("Database"), Text(&S::database)},
                {QStringLiteral("TlsCertificate"), FileBeside(&S::tlsCertificate, folder)},
                {QStringLiteral("TlsKey"), FileBeside(&S::tlsKey, folder)},
            },
            tlsPair};
}

QString DatabaseLocation(const QString& database, const QDir& folder)
{
    // A PostgreSQL connection URL passes unchanged; anything else is taken as a file path beside
    // deploy.ini.
    if (database.startsWith(u"postgresql://") || database.startsWith(u"postgres://"))
        return database;
    return BesideFile(folder, database);
}

// Why a file that is there cannot be read; empty when it can (or is not there).
QString WhyUnreadable(const QFileInfo& info)
{
    // A missing file is not "unreadable"; LoadDeploySettings records that case separately in
    // `fileFound`.
    if (!info.exists())
        return QString();
    if (!info.isFile())
        return QStringLiteral("it is not a file");
    QFile file(info.filePath());
    // The file is opened only to test access; QFile closes it when it goes out of scope.
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    return QString();
}

} // namespace

// All three tables are read whatever the file's state, so `settings` always holds at least the
// defaults. Whether that is usable is decided only by CheckDeploySettings.
DeployLoadResult LoadDeploySettings(const QString& path)
{
    DeployLoadResult result;
    result.path = path;
    const QFileInfo info(path);
    result.fileFound = info.exists();
    result.unreadable = WhyUnreadable(info);
    const ProfileIni ini(path);
    // False for a missing or unreadable file as well, so garbage and absence both lack the
    // section.
    result.deploySection = result.fileFound && result.unreadable.isEmpty() && ini.hasSection(kDeploy);

    DeploySettings& s = result.settings;
    // Relative paths resolve against the file's own folder, not the working directory.
    const QDir folder = info.absoluteDir();
    ReadTable(ini, RunKeys(), s.run, result.problems);
    ReadTable(ini, BrowserRestartKeys(), s.browserRestarts, result.problems);
    ReadTable(ini, DirectoryKeys(folder), s.directory, result.problems);
    // This must follow the Directory table, which is what sets `database`.
    s.directory.databaseLocation = DatabaseLocation(s.directory.database, folder);

    return result;
}

DeployRefusal CheckDeploySettings(const DeployLoadResult& result, DeployFileNeed need)
{
    DeployRefusal refusal;
    // Only the Japanese text uses native separators; the English keeps the path as given.
    const QString file = QDir::toNativeSeparators(result.path);
    const QString again = QStringLiteral("設定ファイルを確認してから、もう一度起動してください。");
    if (!result.fileFound) {
        if (need == DeployFileNeed::MustExist) {
            refusal.english = QStringLiteral("the settings file %1 does not exist").arg(result.path);
            refusal.japanese = QStringLiteral("設定ファイルがありません。\nファイル: %1\n").arg(file) + again;
        }
        return refusal;
    }
    if (!result.unreadable.isEmpty()) {
        refusal.english = QStringLiteral("%1 cannot be read: %2").arg(result.path, result.unreadable);
        refusal.japanese
            = QStringLiteral("設定ファイルを読み込めません。\nファイル: %1\n理由: %2\n").arg(file, result.unreadable)
            + again;
        // Returns before the problems, since values read from a file that cannot be opened say
        // nothing.
        return refusal;
    }
    QStringList english;
    QStringList japanese;
    // The Japanese text gets one heading before the per-value blocks; the English text has none.
    if (!result.problems.isEmpty()) {
        japanese << QStringLiteral(
            "設定ファイルに使用できない値があります。値を直してから、もう一度起動してください。");
    }
    for (const DeployProblem& problem : result.problems) {
        english << describe(result.path, problem);
        japanese << QStringLiteral("ファイル: %1\nセクション: [%2]\nキー: %3\n値: \"%4\"\n%5")
                        .arg(file, problem.section, problem.key, problem.value, japaneseReason(problem));
    }
    // Reported with or without value problems; a file with bad values and no [Deploy] gets both.
    if (!result.deploySection) {
        // The map site, the directory service's credentials and salt, the waits: nothing of a
        // deployment would be the deployment's own.
        english << QStringLiteral(
                       "%1 has no [Deploy] section (ServiceUser, ServicePassword, ServiceSalt, the sites and "
                       "the waits): it is not deployment settings, and nothing runs without them")
                       .arg(result.path);
        japanese << QStringLiteral("設定ファイルに [Deploy] セクションがありません。\nファイル: %1\n").arg(file)
                + again;
    }
    // English gives one line per reason; Japanese separates its blocks with a blank line.
    // refused() tests only the English text, and every branch that sets the Japanese text also
    // sets the English one.
    refusal.english = english.join(u'\n');
    refusal.japanese = japanese.join(QStringLiteral("\n\n"));
    return refusal;
}

} // namespace ordela
