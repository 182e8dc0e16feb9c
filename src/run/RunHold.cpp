// SPDX-License-Identifier: MIT
#include "run/RunHold.h"

#include <algorithm>
#include <optional>

namespace ordela {

namespace {

// Gives the port to assume when a URL has none, so that SameOrigin treats a URL with no port and
// one with the scheme's usual port as the same origin. Any other scheme gets -1, which is also
// what QUrl::port returns when no port is written, so two port-less URLs of another scheme still
// compare equal.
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
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

// The %1 of the Japanese patterns is the stage's site. When WeighProxyDoubt has marked the proxy
// as a possible cause, the proxy's host:port is appended.
QString JapaneseSite(QueryStage stage, const Interruption& interruption)
{
    const QString site
        = stage == QueryStage::Map ? QStringLiteral("地図サイト") : QStringLiteral("ディレクトリサービス");
    if (interruption.proxyInDoubt)
        return site + QStringLiteral("またはプロキシ（%1）").arg(interruption.proxy);
    return site;
}

// This is the same choice in English, for example "the map site or the proxy host:port".
QString ConsoleSite(QueryStage stage, const Interruption& interruption)
{
    const QString site
        = stage == QueryStage::Map ? QStringLiteral("the map site") : QStringLiteral("the directory service");
    if (interruption.proxyInDoubt)
        return site + QStringLiteral(" or the proxy ") + interruption.proxy;
    return site;
}

// What the user reads about an interruption. The classification goes by the load's outcome, the
// engine's error domain and the HTTP status; a new cause is one more kind here and one more line in
// the table of texts below.
enum class Kind {
    // The rows of kKindTexts follow this order, which TextOf's fallback index relies on.
    CannotConnect,
    NameNotFound,
    Certificate,
    BrokenAnswer,
    NotLoaded,
    TooManyRequests,
    ServerError,
    Forbidden,
    NoSuchPage,
    Refused,
    TimedOut,
    NotAnswering,
    EmptyPage,
    NothingCaptured,
    OtherOrigin,
    CredentialsRefused,
    ProxyUnreachable,
    ProxyLoginRefused,
    ProxyFailed,
};

// A Refused cause is split by HTTP status in a fixed order. 429 is tested before the 5xx range,
// then 403, then 404 or 410, and anything else gets the generic wording: 503 gives ServerError and
// 401 gives Refused. A LoadFailed cause is split by the engine's error domain.
Kind KindOf(const Interruption& interruption)
{
    switch (interruption.cause) {
    case InterruptionCause::Refused: {
        const int status = interruption.httpStatus;
        if (status == 429)
            return Kind::TooManyRequests;
        if (status >= 500)
            return Kind::ServerError;
        if (status == 403)
            return Kind::Forbidden;
        if (status == 404 || status == 410)
            return Kind::NoSuchPage;
        return Kind::Refused;
    }
    case InterruptionCause::LoadFailed:
        switch (interruption.errorDomain) {
        case LoadErrorDomain::Connection:
            return Kind::CannotConnect;
        case LoadErrorDomain::Dns:
            return Kind::NameNotFound;
        case LoadErrorDomain::Certificate:
            return Kind::Certificate;
        case LoadErrorDomain::Http:
        case LoadErrorDomain::Ftp:
            return Kind::BrokenAnswer;
        // These domains have no wording of their own, so they fall through to NotLoaded after the
        // inner switch.
        case LoadErrorDomain::Internal:
        case LoadErrorDomain::HttpStatus:
        case LoadErrorDomain::None:
            break;
        }
        return Kind::NotLoaded;
    case InterruptionCause::TimedOut:
        return Kind::TimedOut;
    case InterruptionCause::NotAnswering:
        return Kind::NotAnswering;
    case InterruptionCause::EmptyPage:
        return Kind::EmptyPage;
    case InterruptionCause::NothingCaptured:
        return Kind::NothingCaptured;
    case InterruptionCause::OtherOrigin:
        return Kind::OtherOrigin;
    case InterruptionCause::CredentialsRefused:
        return Kind::CredentialsRefused;
    case InterruptionCause::ProxyUnreachable:
        return Kind::ProxyUnreachable;
    case InterruptionCause::ProxyLoginRefused:
        return Kind::ProxyLoginRefused;
    case InterruptionCause::ProxyFailed:
        return Kind::ProxyFailed;
    // The text functions return early for an uninterrupted load, so None normally never arrives
    // here. It still yields NotLoaded so that every path returns a kind.
    case InterruptionCause::None:
        break;
    }
    return Kind::NotLoaded;
}

// %1 the site; %2 the detail: the HTTP status, the time allowed or the other site's origin.
struct KindText
{
    Kind kind;
    // This and the next field are patterns with %1 and %2 markers. They point at string literals,
    // so the table needs no storage management.
    const char16_t* japanese;
    const char16_t* english;
};
// There is one row per Kind, in the enum's order. Only the rows whose pattern contains %2 use
// Detail's text.
constexpr KindText kKindTexts[] = {
    {Kind::CannotConnect, u"%1に接続できません。", u"cannot connect to %1"},
    {Kind::NameNotFound, u"%1のアドレスが見つかりません。", u"the address of %1 cannot be found"},
    {Kind::Certificate, u"%1の証明書を確認できません。", u"the certificate of %1 cannot be verified"},
    {Kind::BrokenAnswer, u"%1から正しい応答が返されませんでした。", u"%1 sent a broken answer"},
    {Kind::NotLoaded, u"%1のページを読み込めませんでした。", u"the page of %1 could not be loaded"},
    {Kind::TooManyRequests, u"%1へのアクセスが多すぎるため拒否されました（HTTP %2）。",
     u"%1 refused: too many requests (HTTP %2)"},
    {Kind::ServerError, u"%1でサーバーエラーが発生しました（HTTP %2）。", u"%1 had a server error (HTTP %2)"},
    {Kind::Forbidden, u"%1へのアクセスが拒否されました（HTTP %2）。", u"%1 refused access (HTTP %2)"},
    {Kind::NoSuchPage, u"%1にページが見つかりません（HTTP %2）。", u"%1 has no such page (HTTP %2)"},
    {Kind::Refused, u"%1が問い合わせを受け付けません（HTTP %2）。", u"%1 refused the query (HTTP %2)"},
    {Kind::TimedOut, u"%1が応答しません（%2以内に読み込めませんでした）。", u"%1 did not answer within %2"},
    {Kind::NotAnswering, u"%1のページが応答しません（%2以内に読み取れませんでした）。",
     u"the page of %1 did not answer within %2"},
    {Kind::EmptyPage, u"%1から空のページが返されました。", u"%1 sent an empty page"},
    {Kind::NothingCaptured, u"%1のページから内容を読み取れませんでした。",
     u"nothing could be read from the page of %1"},
    {Kind::OtherOrigin, u"%1のページの代わりに別のサイト（%2）が表示されました。",
     u"%1 sent the query to another site (%2)"},
    {Kind::CredentialsRefused,
     u"%1が認証情報を受け付けません（HTTP %2）。deploy.ini の ServiceUser と ServicePassword を確認してください。",
     u"%1 refused the credentials (HTTP %2; check ServiceUser and ServicePassword in deploy.ini)"},
    // %2: the proxy's host:port.
    {Kind::ProxyUnreachable, u"プロキシ %2 が応答しません。", u"the proxy %2 does not answer"},
    {Kind::ProxyLoginRefused, u"プロキシがユーザー名とパスワードを受け付けません。",
     u"the proxy refused the user name and password"},
    // %1: the site; %2: the proxy's host:port.
    {Kind::ProxyFailed, u"プロキシ %2 が%1への接続を中継できませんでした。",
     u"the proxy %2 could not pass the query on to %1"},
};

// A linear search over the table. If a kind had no row, the fallback takes index
// int(Kind::NotLoaded), which is 4; that is the NotLoaded row only while the rows keep the enum's
// order.
const KindText& TextOf(Kind kind)
{
    for (const KindText& text : kKindTexts) {
        if (text.kind == kind)
            return text;
    }
    return kKindTexts[int(Kind::NotLoaded)];
}

// Picks the %2 text for each cause: the status number, the timeout formatted by the given function
// (JapaneseDuration or ConsoleDuration), the other site's origin, or the proxy. The other causes
// get an empty string, and their patterns have no %2.
QString Detail(const Interruption& interruption, QString (*duration)(qint64))
{
    switch (interruption.cause) {
    case InterruptionCause::Refused:
    case InterruptionCause::CredentialsRefused:
        return QString::number(interruption.httpStatus);
    case InterruptionCause::TimedOut:
    case InterruptionCause::NotAnswering:
        return duration(interruption.timeoutMs);
    case InterruptionCause::OtherOrigin:
        return interruption.otherOrigin;
    case InterruptionCause::ProxyUnreachable:
    case InterruptionCause::ProxyFailed:
        return interruption.proxy;
    case InterruptionCause::LoadFailed:
    case InterruptionCause::EmptyPage:
    case InterruptionCause::NothingCaptured:
    case InterruptionCause::ProxyLoginRefused:
    case InterruptionCause::None:
        break;
    }
    return {};
}

// Text replacement is used instead of QString::arg, so patterns that lack %1 (ProxyUnreachable,
// ProxyLoginRefused) or %2 come out unchanged where the marker is missing.
QString Fill(const char16_t* pattern, const QString& site, const QString& detail)
{
    QString text = QString::fromUtf16(pattern);
    text.replace(QStringLiteral("%1"), site);
    text.replace(QStringLiteral("%2"), detail);
    return text;
}

// Gives fixed lowercase names for the debug log, and "?" for a value outside the enum.
const char* DomainName(LoadErrorDomain domain)
{
    switch (domain) {
    case LoadErrorDomain::None:
        return "none";
    case LoadErrorDomain::Internal:
        return "internal";
    case LoadErrorDomain::Connection:
        return "connection";
    case LoadErrorDomain::Certificate:
        return "certificate";
    case LoadErrorDomain::Http:
        return "http";
    case LoadErrorDomain::Ftp:
        return "ftp";
    case LoadErrorDomain::Dns:
        return "dns";
    case LoadErrorDomain::HttpStatus:
        return "http status";
    }
    return "?";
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
// This is an HTTP status, not an engine number. ProxyCause checks it against httpStatus before it
// looks at the error domain.
constexpr int kProxyAuthenticationRequired = 407;
// ... and for a proxy that took the connection but could not pass the query on: the tunnel it was
// asked for failed (its answer to CONNECT was not 200: a 502, a 403), the SOCKS proxy cannot reach
// the host, its certificate, a redirect of the tunnel, credentials it asked for unasked.
constexpr int kTunnelConnectionFailed = -111;
constexpr int kSocksHostUnreachable = -121;
constexpr int kProxyCertificateInvalid = -136;
constexpr int kTunnelResponseRedirect = -140;
constexpr int kUnexpectedProxyAuth = -323;

// A 407 status counts as a proxy failure whatever the domain. After that, only the listed numbers,
// and only in the Connection, Http and Certificate domains, are taken as the proxy's. Anything
// else returns nullopt, and ClassifyLoad goes on to treat the failure as the site's.
std::optional<InterruptionCause> ProxyCause(const NavigationResult& result)
{
    if (result.httpStatus() == kProxyAuthenticationRequired)
        return InterruptionCause::ProxyLoginRefused;
    if (result.errorDomain != LoadErrorDomain::Connection && result.errorDomain != LoadErrorDomain::Http
        && result.errorDomain != LoadErrorDomain::Certificate)
        return std::nullopt;
    switch (result.errorCode) {
    case kProxyConnectionFailed:
    case kSocksConnectionFailed:
    case kMandatoryProxyFailed:
    case kNoSupportedProxies:
        return InterruptionCause::ProxyUnreachable;
    case kProxyAuthUnsupported:
    case kProxyAuthRequested:
    case kProxyAuthRequestedNoConnection:
        return InterruptionCause::ProxyLoginRefused;
    case kTunnelConnectionFailed:
    case kSocksHostUnreachable:
    case kProxyCertificateInvalid:
    case kTunnelResponseRedirect:
    case kUnexpectedProxyAuth:
        return InterruptionCause::ProxyFailed;
    default:
        return std::nullopt;
    }
}

} // namespace

// The proxy's own failures are checked first, but only when a proxy is in use and the load was not
// stopped. After that the outcome decides. For a load that succeeded: an error page gives
// LoadFailed, a different origin gives OtherOrigin, and otherwise None. A failed load with status
// 400 or above gives Refused. Every other failure, and every stopped load, gives LoadFailed with
// the engine's numbers. TimedOut, NotAnswering and the page-content causes are never set here.
Interruption ClassifyLoad(const NavigationResult& result, const QUrl& query)
{
    Interruption interruption;
    // The proxy is copied before any return so that every result names it. WeighProxyDoubt later
    // overwrites it with the proxy passed to it.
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
        // A load that succeeded can still be the engine's error page. Its domain and code are kept
        // for the debug log.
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
        // A failed load whose status is below 400, including none at all, is not Refused. It ends
        // as LoadFailed below.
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

// The proxy and the doubt flag are reset first, so an interruption that is weighed again keeps no
// flag from before. The rest applies only to map queries that go through a proxy.
void WeighProxyDoubt(QueryStage stage, const QUrl& query, const QString& proxy, Interruption& interruption)
{
    interruption.proxy = proxy;
    interruption.proxyInDoubt = false;
    // The proxy is the map site's exit; the directory service is named alone.
    if (stage != QueryStage::Map || proxy.isEmpty())
        return;
    switch (interruption.cause) {
    // A timeout is always put in doubt, because neither side can be ruled out.
    case InterruptionCause::TimedOut: // the proxy took the connection and never answered, or the site
        interruption.proxyInDoubt = true;
        break;
    case InterruptionCause::LoadFailed: // closed, reset, an empty or broken answer: from either
        // Only the Connection and Http domains are put in doubt. Name-lookup and certificate
        // failures name the site alone.
        interruption.proxyInDoubt = interruption.errorDomain == LoadErrorDomain::Connection
            || interruption.errorDomain == LoadErrorDomain::Http;
        break;
    case InterruptionCause::Refused:
        // Through a tunnel (https) only the site can answer with a status; a plain http page's
        // server error (502, 503, 504) may be the proxy's own.
        interruption.proxyInDoubt = interruption.httpStatus >= 500 && query.scheme() != u"https";
        break;
    default:
        break;
    }
}

// Only map queries count. The address-based refusals are an OtherOrigin page, or a Refused load
// with status 403 or 429. A 503 or other server error is not counted, and the directory service is
// never counted.
bool IsBlockedBySite(QueryStage stage, const Interruption& interruption)
{
    if (stage != QueryStage::Map)
        return false;
    return interruption.cause == InterruptionCause::OtherOrigin
        || (interruption.cause == InterruptionCause::Refused
            && (interruption.httpStatus == 403 || interruption.httpStatus == 429));
}

// The first wait is doubled attempt - 1 times, stopping early once it reaches the cap, and is then
// clamped to the cap. A negative first wait becomes 0 and stays 0. The arithmetic is 64-bit so
// that doubling cannot overflow. With 30000 ms: attempt 1 gives 30000, attempt 3 gives 120000, and
// attempt 6 gives 960000, capped to 900000.
int RetryWaitFor(int firstWaitMs, int attempt)
{
    qint64 wait = std::max(firstWaitMs, 0);
    for (int i = 1; i < attempt && wait < kMaxRetryWaitMs; ++i)
        wait *= 2;
    return int(std::min<qint64>(wait, kMaxRetryWaitMs));
}

// The value is rounded up to whole seconds, with a minimum of 1, so 0 ms or a negative value still
// reads as 1 second. Below a minute only seconds show. Above that come hours and minutes, with
// seconds only when there are no hours: 3725000 ms becomes 1 hour 2 minutes, and the 5 seconds are
// dropped.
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
    // This follows the same rules as JapaneseDuration, except that 0 or a negative value reads "0
    // s". For example, 3661000 ms gives "1 h 1 min" and 3600000 ms gives "1 h".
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

// Only the last 4096 characters are searched, so the work stays small however large the page is. A
// page whose tail has no </body> counts as having content.
bool IsEmptyDocument(QStringView page)
{
    const QStringView text = page.trimmed();
    if (text.isEmpty())
        return true;
    // The engine serialises the body last ("...<body>...</body></html>"): only the end of a page of
    // megabytes is looked at.
    const QStringView tail = text.last(std::min<qsizetype>(text.size(), 4096));
    const qsizetype close = tail.lastIndexOf(u"</body", -1, Qt::CaseInsensitive);
    if (close < 0)
        return false;
    // The text before </body> must end with a tag, and that last tag must be the opening
    // <body...>. So "<body>\n</body></html>" is empty, while "<body><div></div></body>" is not,
    // because its last tag before </body> is </div>.
    const QStringView before = tail.first(close).trimmed();
    if (!before.endsWith(u'>'))
        return false;
    const qsizetype open = before.lastIndexOf(u'<');
    return open >= 0 && before.sliced(open).startsWith(u"<body", Qt::CaseInsensitive);
}

// Returns empty when there is no interruption. Otherwise the cause is turned into a kind, the kind
// into its Japanese pattern, and the pattern is filled with the site and the detail, with any
// duration written in Japanese.
QString InterruptionText(QueryStage stage, const Interruption& interruption)
{
    if (!interruption.interrupted())
        return {};
    return Fill(TextOf(KindOf(interruption)).japanese, JapaneseSite(stage, interruption),
                Detail(interruption, JapaneseDuration));
}

// When the access check window is open, the next-try sentence is replaced by one saying the query
// goes out when the window closes. Otherwise leftMs is the time shown.
QString HoldStatusText(const RunHold& hold)
{
    const QString cause = InterruptionText(hold.stage, hold.interruption);
    if (hold.accessCheckOpen)
        return cause + QStringLiteral("アクセス制限確認の画面を閉じると再度問い合わせます。");
    return cause + QStringLiteral("%1後に再試行します。").arg(JapaneseDuration(hold.leftMs));
}

QString InterruptionConsoleText(QueryStage stage, const Interruption& interruption)
{
    if (!interruption.interrupted())
        return {};
    return Fill(TextOf(KindOf(interruption)).english, ConsoleSite(stage, interruption),
                Detail(interruption, ConsoleDuration));
}

// There is no access-check branch here: the line always ends with the time left from leftMs.
QString HoldConsoleText(const RunHold& hold)
{
    return QStringLiteral("waiting: %1; next try in %2")
        .arg(InterruptionConsoleText(hold.stage, hold.interruption), ConsoleDuration(hold.leftMs));
}

// Every field is written whatever the cause, so unused ones show as 0 or empty. The cause appears
// as the enum's number, and the proxy is not included.
QString InterruptionDebugText(const Interruption& interruption)
{
    return QStringLiteral("cause %1, HTTP %2, engine error %3 %4, origin %5, timeout %6 ms")
        .arg(int(interruption.cause))
        .arg(interruption.httpStatus)
        .arg(QLatin1StringView(DomainName(interruption.errorDomain)))
        .arg(interruption.errorCode)
        .arg(interruption.otherOrigin)
        .arg(interruption.timeoutMs);
}

} // namespace ordela
