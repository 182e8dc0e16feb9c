// SPDX-License-Identifier: MIT
#include "run/RunHold.h"

#include <algorithm>
#include <optional>

namespace ordela {

namespace {

int DefaultPort(const QUrl& url)
{
    if (url.scheme() == u"https")
        return 443;
    if (url.scheme() == u"http")
        return 80;
    return -1;
}

QString Origin(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment)
        .toString();
}

QString JapaneseSite(QueryStage stage)
{
    return stage == QueryStage::Map ? QStringLiteral("地図サイト") : QStringLiteral("ディレクトリサービス");
}

QString ConsoleSite(QueryStage stage)
{
    return stage == QueryStage::Map ? QStringLiteral("the map site") : QStringLiteral("the directory service");
}

QString ErrorKind(LoadErrorDomain domain)
{
    switch (domain) {
    case LoadErrorDomain::Connection: return QStringLiteral("connection");
    case LoadErrorDomain::Dns: return QStringLiteral("name lookup");
    case LoadErrorDomain::Certificate: return QStringLiteral("certificate");
    case LoadErrorDomain::Http: return QStringLiteral("HTTP");
    case LoadErrorDomain::Ftp: return QStringLiteral("FTP");
    case LoadErrorDomain::Internal: return QStringLiteral("browser");
    case LoadErrorDomain::HttpStatus:
    case LoadErrorDomain::None: break;
    }
    return QStringLiteral("load");
}

QString JapaneseErrorKind(LoadErrorDomain domain)
{
    switch (domain) {
    case LoadErrorDomain::Connection: return QStringLiteral("接続エラー");
    case LoadErrorDomain::Dns: return QStringLiteral("名前解決エラー");
    case LoadErrorDomain::Certificate: return QStringLiteral("証明書エラー");
    case LoadErrorDomain::Http: return QStringLiteral("HTTPエラー");
    case LoadErrorDomain::Ftp: return QStringLiteral("FTPエラー");
    case LoadErrorDomain::Internal: return QStringLiteral("ブラウザーのエラー");
    case LoadErrorDomain::HttpStatus:
    case LoadErrorDomain::None: break;
    }
    return QStringLiteral("読み込みエラー");
}

} // namespace

bool SameOrigin(const QUrl& a, const QUrl& b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
           && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && a.port(DefaultPort(a)) == b.port(DefaultPort(b));
}

namespace {

// The engine's error numbers for a proxy that cannot be reached: the connection to it failed (also
// a SOCKS one), or no proxy of the configuration could be used.
constexpr int kProxyConnectionFailed = -130;
constexpr int kSocksConnectionFailed = -120;
constexpr int kMandatoryProxyFailed = -131;
constexpr int kNoSupportedProxies = -336;
// ... and for a proxy that asked for credentials and did not take the ones given.
constexpr int kProxyAuthUnsupported = -115;
constexpr int kProxyAuthRequested = -127;
constexpr int kProxyAuthRequestedNoConnection = -129;
constexpr int kProxyAuthenticationRequired = 407;

std::optional<InterruptionCause> ProxyCause(const NavigationResult& result)
{
    if (result.httpStatus() == kProxyAuthenticationRequired)
        return InterruptionCause::ProxyLoginRefused;
    if (result.errorDomain != LoadErrorDomain::Connection && result.errorDomain != LoadErrorDomain::Http)
        return std::nullopt;
    switch (result.errorCode) {
    case kProxyConnectionFailed:
    case kSocksConnectionFailed:
    case kMandatoryProxyFailed:
    case kNoSupportedProxies: return InterruptionCause::ProxyUnreachable;
    case kProxyAuthUnsupported:
    case kProxyAuthRequested:
    case kProxyAuthRequestedNoConnection: return InterruptionCause::ProxyLoginRefused;
    default: return std::nullopt;
    }
}

} // namespace

Interruption ClassifyLoad(const NavigationResult& result, const QUrl& query)
{
    Interruption interruption;
    interruption.proxy = result.proxy;
    if (!result.proxy.isEmpty() && result.outcome != LoadOutcome::Stopped) {
        if (const std::optional<InterruptionCause> cause = ProxyCause(result)) {
            interruption.cause = *cause;
            interruption.errorDomain = result.errorDomain;
            interruption.errorCode = result.errorCode;
            interruption.httpStatus = result.httpStatus();
            return interruption;
        }
    }
    switch (result.outcome) {
    case LoadOutcome::Succeeded:
        if (result.errorPage) {
            interruption.cause = InterruptionCause::LoadFailed;
            interruption.errorDomain = result.errorDomain;
            interruption.errorCode = result.errorCode;
        } else if (!SameOrigin(result.url, query)) {
            interruption.cause = InterruptionCause::OtherOrigin;
            interruption.otherOrigin = Origin(result.url);
        }
        return interruption;
    case LoadOutcome::Failed:
        if (result.httpStatus() >= 400) {
            interruption.cause = InterruptionCause::Refused;
            interruption.httpStatus = result.httpStatus();
            return interruption;
        }
        break;
    case LoadOutcome::Stopped:
        break;
    }
    interruption.cause = InterruptionCause::LoadFailed;
    interruption.errorDomain = result.errorDomain;
    interruption.errorCode = result.errorCode;
    return interruption;
}

bool IsBlockedBySite(QueryStage stage, const Interruption& interruption)
{
    if (stage != QueryStage::Map)
        return false;
    return interruption.cause == InterruptionCause::OtherOrigin
           || (interruption.cause == InterruptionCause::Refused
               && (interruption.httpStatus == 403 || interruption.httpStatus == 429));
}

int RetryWaitFor(int firstWaitMs, int attempt)
{
    qint64 wait = std::max(firstWaitMs, 0);
    for (int i = 1; i < attempt && wait < kMaxRetryWaitMs; ++i)
        wait *= 2;
    return int(std::min<qint64>(wait, kMaxRetryWaitMs));
}

QString JapaneseDuration(qint64 ms)
{
    const qint64 seconds = std::max<qint64>((ms + 999) / 1000, 1);
    if (seconds < 60)
        return QStringLiteral("%1秒").arg(seconds);
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds % 3600 / 60;
    const qint64 rest = seconds % 60;
    QString text;
    if (hours > 0)
        text += QStringLiteral("%1時間").arg(hours);
    if (minutes > 0)
        text += QStringLiteral("%1分").arg(minutes);
    if (rest > 0 && hours == 0)
        text += QStringLiteral("%1秒").arg(rest);
    return text;
}

QString ConsoleDuration(qint64 ms)
{
    const qint64 seconds = std::max<qint64>((ms + 999) / 1000, ms > 0 ? 1 : 0);
    if (seconds < 60)
        return QStringLiteral("%1 s").arg(seconds);
    const qint64 hours = seconds / 3600;
    const qint64 minutes = seconds % 3600 / 60;
    const qint64 rest = seconds % 60;
    QStringList parts;
    if (hours > 0)
        parts << QStringLiteral("%1 h").arg(hours);
    if (minutes > 0)
        parts << QStringLiteral("%1 min").arg(minutes);
    if (rest > 0 && hours == 0)
        parts << QStringLiteral("%1 s").arg(rest);
    return parts.join(u' ');
}

QString InterruptionText(QueryStage stage, const Interruption& interruption)
{
    const QString site = JapaneseSite(stage);
    switch (interruption.cause) {
    case InterruptionCause::Refused:
        return QStringLiteral("%1が応答しません（HTTP %2）。").arg(site).arg(interruption.httpStatus);
    case InterruptionCause::LoadFailed:
        if (interruption.errorCode != 0)
            return QStringLiteral("%1に接続できません（%2 %3）。")
                .arg(site, JapaneseErrorKind(interruption.errorDomain))
                .arg(interruption.errorCode);
        return QStringLiteral("%1に接続できません（%2）。").arg(site, JapaneseErrorKind(interruption.errorDomain));
    case InterruptionCause::TimedOut:
        return QStringLiteral("%1が応答しません（%2以内に読み込めませんでした）。")
            .arg(site, JapaneseDuration(interruption.timeoutMs));
    case InterruptionCause::OtherOrigin:
        return QStringLiteral("%1のページの代わりに別のサイト（%2）が表示されました。").arg(site, interruption.otherOrigin);
    case InterruptionCause::CredentialsRefused:
        return QStringLiteral("%1が認証情報を受け付けません（HTTP %2）。deploy.ini の ServiceUser と ServicePassword を確認してください。")
            .arg(site)
            .arg(interruption.httpStatus);
    case InterruptionCause::ProxyUnreachable:
        return QStringLiteral("プロキシ %1 が応答しません。").arg(interruption.proxy);
    case InterruptionCause::ProxyLoginRefused:
        return QStringLiteral("プロキシがユーザー名とパスワードを受け付けません。");
    case InterruptionCause::None: break;
    }
    return {};
}

QString HoldStatusText(const RunHold& hold)
{
    return InterruptionText(hold.stage, hold.interruption)
           + QStringLiteral("%1後に再試行します。").arg(JapaneseDuration(hold.waitMs));
}

QString InterruptionConsoleText(QueryStage stage, const Interruption& interruption)
{
    const QString site = ConsoleSite(stage);
    switch (interruption.cause) {
    case InterruptionCause::Refused:
        return QStringLiteral("%1 answered %2").arg(site).arg(interruption.httpStatus);
    case InterruptionCause::LoadFailed:
        if (interruption.errorCode != 0)
            return QStringLiteral("%1 could not be loaded (%2 error %3)")
                .arg(site, ErrorKind(interruption.errorDomain))
                .arg(interruption.errorCode);
        return QStringLiteral("%1 could not be loaded (%2 error)").arg(site, ErrorKind(interruption.errorDomain));
    case InterruptionCause::TimedOut:
        return QStringLiteral("%1 did not answer within %2").arg(site, ConsoleDuration(interruption.timeoutMs));
    case InterruptionCause::OtherOrigin:
        return QStringLiteral("%1's page ended on another site (%2)").arg(site, interruption.otherOrigin);
    case InterruptionCause::CredentialsRefused:
        return QStringLiteral("%1 refused the credentials (%2; check ServiceUser and ServicePassword in deploy.ini)")
            .arg(site)
            .arg(interruption.httpStatus);
    case InterruptionCause::ProxyUnreachable:
        return QStringLiteral("the proxy %1 does not answer").arg(interruption.proxy);
    case InterruptionCause::ProxyLoginRefused:
        return QStringLiteral("the proxy refused the user name and password");
    case InterruptionCause::None: break;
    }
    return {};
}

QString HoldConsoleText(const RunHold& hold)
{
    return QStringLiteral("waiting: %1; next try in %2")
        .arg(InterruptionConsoleText(hold.stage, hold.interruption), ConsoleDuration(hold.waitMs));
}

} // namespace ordela
