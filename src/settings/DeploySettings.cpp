// SPDX-License-Identifier: MIT
#include "settings/DeploySettings.h"

#include "settings/ProfileIni.h"
#include "settings/SettingsLocations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace ordela {
namespace {

const QString kDeploy = QStringLiteral("Deploy");
const QString kDirectory = QStringLiteral("Directory");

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
    return {};
}

QString japaneseReason(const DeployProblem& problem)
{
    switch (problem.kind) {
    case DeployProblem::Kind::Url:
        return QStringLiteral("http:// または https:// で始まり、ホスト名を含むアドレスを指定してください（例: https://www.google.co.jp）。");
    case DeployProblem::Kind::Milliseconds:
        return QStringLiteral("%1 から %2 までの整数（ミリ秒）を指定してください。").arg(problem.minimum).arg(problem.maximum);
    case DeployProblem::Kind::Count:
        return QStringLiteral("%1 から %2 までの整数を指定してください。").arg(problem.minimum).arg(problem.maximum);
    case DeployProblem::Kind::HostPort:
        return QStringLiteral("「ホスト:ポート番号」の形で指定してください（ポート番号は 1 から 65535、例: 127.0.0.1:8931）。");
    case DeployProblem::Kind::TlsPair:
        return QStringLiteral("TlsCertificate と TlsKey は両方とも指定するか、両方とも空にしてください。");
    case DeployProblem::Kind::Proxy:
        return QStringLiteral("http://[ユーザー名:パスワード@]ホスト:ポート番号 または socks5://ホスト:ポート番号 の形で"
                              "指定してください（SOCKS5 ではユーザー名とパスワードを使用できません）。");
    }
    return {};
}

QString describe(const QString& path, const DeployProblem& problem)
{
    return QStringLiteral("%1: [%2] %3 = \"%4\" cannot be used: %5")
        .arg(path, problem.section, problem.key, problem.value, englishReason(problem));
}

} // namespace

DeployLoadResult LoadDeploySettings(const QString& path)
{
    DeployLoadResult result;
    DeploySettings& s = result.settings;
    result.path = path;
    const QFileInfo info(path);
    result.fileFound = info.exists();
    if (result.fileFound) {
        QFile file(path);
        if (!info.isFile())
            result.unreadable = QStringLiteral("it is not a file");
        else if (!file.open(QIODevice::ReadOnly))
            result.unreadable = file.errorString();
    }
    const ProfileIni ini(path);
    result.deploySection = result.fileFound && result.unreadable.isEmpty() && ini.hasSection(kDeploy);
    auto report = [&](DeployProblem::Kind kind, const QString& section, const QString& key, const QString& value) {
        result.problems.append(DeployProblem{kind, section, key, value, 0, 0, QString()});
    };

    auto readUrl = [&](const QString& key, QUrl& target) {
        const auto text = ini.readString(kDeploy, key);
        if (!text || text->isEmpty())
            return;
        const QUrl url(*text, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()
            || (url.scheme() != u"http" && url.scheme() != u"https")) {
            report(DeployProblem::Kind::Url, kDeploy, key, *text);
            return;
        }
        target = url;
    };
    auto readInt = [&](DeployProblem::Kind kind, const QString& key, int& target, int minimum, int maximum) {
        const auto text = ini.readString(kDeploy, key);
        if (!text || text->isEmpty())
            return;
        bool ok = false;
        const int value = text->toInt(&ok);
        if (!ok || value < minimum || value > maximum) {
            result.problems.append(DeployProblem{kind, kDeploy, key, *text, minimum, maximum, QString()});
            return;
        }
        target = value;
    };
    auto readMs = [&](const QString& key, int& target, int minimum = 0, int maximum = 600000) {
        readInt(DeployProblem::Kind::Milliseconds, key, target, minimum, maximum);
    };

    readUrl(QStringLiteral("MapBaseUrl"), s.mapBaseUrl);
    readUrl(QStringLiteral("ServiceBaseUrl"), s.serviceBaseUrl);
    readUrl(QStringLiteral("AccessCheckUrl"), s.accessCheckUrl);
    s.mapBaseUrl.setPath(QString());
    s.serviceBaseUrl.setPath(QString());
    s.serviceUser = ini.readString(kDeploy, QStringLiteral("ServiceUser")).value_or(QString());
    s.servicePassword = ini.readString(kDeploy, QStringLiteral("ServicePassword")).value_or(QString());
    s.serviceSalt = ini.readString(kDeploy, QStringLiteral("ServiceSalt")).value_or(QString());
    readMs(QStringLiteral("SettleMs"), s.settleMs);
    readMs(QStringLiteral("PauseMs"), s.pauseMs);
    readMs(QStringLiteral("SkipPauseMs"), s.skipPauseMs);
    readMs(QStringLiteral("LoadTimeoutMs"), s.loadTimeoutMs, 1000, 600000);
    readMs(QStringLiteral("RetryWaitMs"), s.retryWaitMs, 100, 900000);
    readInt(DeployProblem::Kind::Count, QStringLiteral("BrowserRestartLoads"), s.browserRestartLoads, 1, 1000000);
    if (const auto proxy = ini.readString(kDeploy, QStringLiteral("Proxy")); proxy && !proxy->trimmed().isEmpty()) {
        const ProxyParse parse = ParseProxyUrl(*proxy);
        if (parse.proxy) {
            s.proxy = parse.proxy;
        } else {
            // The message shows the value: without its password.
            DeployProblem problem{DeployProblem::Kind::Proxy, kDeploy, QStringLiteral("Proxy"), RedactProxyText(*proxy), 0, 0, QString()};
            problem.reason = parse.reason;
            result.problems.append(problem);
        }
    }
    s.proxyBypass = ini.readString(kDeploy, QStringLiteral("ProxyBypass")).value_or(QString()).trimmed();

    if (const auto listen = ini.readString(kDirectory, QStringLiteral("Listen")); listen && !listen->isEmpty()) {
        const qsizetype colon = listen->lastIndexOf(u':');
        bool ok = false;
        const uint port = colon > 0 ? QStringView(*listen).mid(colon + 1).toUInt(&ok) : 0;
        if (!ok || port == 0 || port > 65535)
            report(DeployProblem::Kind::HostPort, kDirectory, QStringLiteral("Listen"), *listen);
        else {
            s.listenHost = listen->left(colon);
            if (s.listenHost.startsWith(u'[') && s.listenHost.endsWith(u']'))
                s.listenHost = s.listenHost.mid(1, s.listenHost.size() - 2);
            s.listenPort = static_cast<quint16>(port);
        }
    }
    if (const auto db = ini.readString(kDirectory, QStringLiteral("Database")); db && !db->isEmpty())
        s.database = *db;
    s.tlsCertificate = ini.readString(kDirectory, QStringLiteral("TlsCertificate")).value_or(QString());
    s.tlsKey = ini.readString(kDirectory, QStringLiteral("TlsKey")).value_or(QString());
    if (s.tlsCertificate.isEmpty() != s.tlsKey.isEmpty())
        report(DeployProblem::Kind::TlsPair, kDirectory,
               s.tlsKey.isEmpty() ? QStringLiteral("TlsKey") : QStringLiteral("TlsCertificate"), QString());

    const QDir base = QFileInfo(path).absoluteDir();
    if (s.database.startsWith(u"postgresql://") || s.database.startsWith(u"postgres://"))
        s.databaseLocation = s.database;
    else
        s.databaseLocation = QDir::cleanPath(base.absoluteFilePath(s.database));
    if (!s.tlsCertificate.isEmpty())
        s.tlsCertificate = QDir::cleanPath(base.absoluteFilePath(s.tlsCertificate));
    if (!s.tlsKey.isEmpty())
        s.tlsKey = QDir::cleanPath(base.absoluteFilePath(s.tlsKey));

    QStringList lines;
    if (!result.unreadable.isEmpty())
        lines << QStringLiteral("%1 cannot be read: %2").arg(path, result.unreadable);
    for (const DeployProblem& problem : std::as_const(result.problems))
        lines << describe(path, problem);
    result.errorString = lines.join(u'\n');
    return result;
}

bool DeployFileRefused(const DeployLoadResult& result)
{
    return result.fileFound && (!result.unreadable.isEmpty() || !result.deploySection);
}

QString DeployRunRefusal(const DeployLoadResult& result)
{
    if (!result.errorString.isEmpty())
        return result.errorString;
    if (DeployFileRefused(result))
        return QStringLiteral("%1 has no [Deploy] section: it is not deployment settings, and a run does not go on "
                              "without them")
            .arg(result.path);
    return QString();
}

QString DeployProblemsText(const DeployLoadResult& result)
{
    const QString file = QDir::toNativeSeparators(result.path);
    const QString again = QStringLiteral("設定ファイルを確認してから、もう一度起動してください。");
    if (!result.unreadable.isEmpty())
        return QStringLiteral("設定ファイルを読み込めません。\nファイル: %1\n理由: %2\n").arg(file, result.unreadable) + again;
    QStringList parts;
    if (!result.problems.isEmpty())
        parts << QStringLiteral("設定ファイルに使用できない値があります。該当する設定には既定値を使用します。");
    for (const DeployProblem& problem : result.problems) {
        parts << QStringLiteral("ファイル: %1\nセクション: [%2]\nキー: %3\n値: \"%4\"\n%5")
                     .arg(file, problem.section, problem.key, problem.value, japaneseReason(problem));
    }
    if (DeployFileRefused(result))
        parts << QStringLiteral("設定ファイルに [Deploy] セクションがありません。\nファイル: %1\n").arg(file) + again;
    return parts.join(QStringLiteral("\n\n"));
}

} // namespace ordela
