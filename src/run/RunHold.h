// SPDX-License-Identifier: MIT
// When the outside world interrupts a query: what counts as interrupted, and what a run that holds
// at a row tells its views.
#pragma once

#include "run/Browser.h"

#include <QString>
#include <QStringView>
#include <QUrl>

namespace ordela {

/// Where the current row is asked (QueryStage): the map's search, or the fallback directory service.
enum class QueryStage {
    Map,
    Service,
};

/// Why a query's page cannot be read.
enum class InterruptionCause {
    None,               // the page is the query's answer: read it
    LoadFailed,         // connection, name lookup, certificate, the engine's error page, a load cut short
    Refused,            // the server answered with HTTP 400 or above (429 and 503 are the usual blocks)
    TimedOut,           // the load did not complete within LoadTimeoutMs and was stopped
    NotAnswering,       // the page loaded, but the capture did not answer within LoadTimeoutMs
    EmptyPage,          // the page loaded with nothing in its body (an overloaded front, a cut answer)
    NothingCaptured,    // the capture script gave no value (empty or "null") a second time for the row
    OtherOrigin,        // the page ended on another scheme, host or port (a consent or "sorry" page)
    CredentialsRefused, // the directory service refused the credentials that deploy.ini gives it
    ProxyUnreachable,   // the proxy refused the connection or did not answer
    ProxyLoginRefused,  // the proxy refused the user name and password (407)
    ProxyFailed,        // the proxy took the connection but could not pass the query on (a failed tunnel)
};

struct Interruption
{
    InterruptionCause cause = InterruptionCause::None;
    int httpStatus = 0;                                  // Refused, CredentialsRefused
    LoadErrorDomain errorDomain = LoadErrorDomain::None; // LoadFailed
    int errorCode = 0;                                   // LoadFailed: the engine's error number
    QString otherOrigin;                                 // OtherOrigin: scheme://host[:port] it ended on
    int timeoutMs = 0;                                   // TimedOut, NotAnswering
    QString proxy;                                       // the load's proxy, host:port; empty: none
    /// A proxy is in the chain and the engine cannot tell whether the site or the proxy failed (no
    /// answer in time, a broken or cut connection, a server error on a page the proxy could have
    /// written): the words name both.
    bool proxyInDoubt = false;

    bool interrupted() const { return cause != InterruptionCause::None; }
    /// The page or the browser process did not answer: it is replaced before the query goes out again.
    bool browserHung() const
    {
        return cause == InterruptionCause::TimedOut || cause == InterruptionCause::NotAnswering;
    }
};

/// scheme, host and port (the scheme's default when none is written); user info, path and query
/// play no part.
bool SameOrigin(const QUrl& a, const QUrl& b);

/// Marks an interruption of a map query whose cause the site and a proxy in the chain may share
/// (Interruption::proxyInDoubt); `proxy` is the proxy in use, host:port, or empty.
void WeighProxyDoubt(QueryStage stage, const QUrl& query, const QString& proxy, Interruption& interruption);

/// Whether the completed load of `query` can be read. Only the load tells: a page that loaded with
/// a status below 400 on the query's own origin is read, whatever it says. A proxy's own failures
/// (it does not answer, it refuses the credentials) are told apart from the site's.
Interruption ClassifyLoad(const NavigationResult& result, const QUrl& query);

/// Whether a captured page (the document as text) has nothing in its body: what the engine makes
/// of a 200 answer without content. Only whitespace between <body> and </body>, or no text at all.
bool IsEmptyDocument(QStringView page);

/// The first wait before an interrupted query goes out again doubles with each further interruption
/// of the same row, up to this.
inline constexpr int kMaxRetryWaitMs = 15 * 60 * 1000;

/// The map site turned the query away by its address: a refusal (403, 429) or a page elsewhere (a
/// consent or "sorry" page). Another network exit may be let through.
bool IsBlockedBySite(QueryStage stage, const Interruption& interruption);

/// The wait before try number `attempt` + 1 (attempt counts the interruptions of the row, from 1).
int RetryWaitFor(int firstWaitMs, int attempt);

/// A run holding at a row.
struct RunHold
{
    QueryStage stage = QueryStage::Map;
    Interruption interruption;
    int listRow = 0; // the row of the whole list, from 0
    int attempt = 1; // interruptions of this row so far
    int waitMs = 0;  // this wait, whole
    int leftMs = 0;  // until the query goes out again; the run says it again every second
    /// The row's time held: its waits, and the loads and page reads that timed out. While the run
    /// holds, the wait under way counts whole; a run that gives up says the final figure.
    qint64 heldMs = 0;
    /// The access check window is open: the query goes out when it closes, not after the wait.
    bool accessCheckOpen = false;
};

/// The window's status text: why, and when the next try is, e.g.
/// "地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。12秒後に再試行します。"
QString HoldStatusText(const RunHold& hold);
/// The cause alone, in Japanese words (the window's text without the next try; the give-up
/// message). The engine's error numbers never show; an HTTP status does, in parentheses.
QString InterruptionText(QueryStage stage, const Interruption& interruption);
/// The batch runner's line: "waiting: the map site refused: too many requests (HTTP 429); next try in 1 min".
QString HoldConsoleText(const RunHold& hold);
/// The cause alone, in English: "the map site refused: too many requests (HTTP 429)".
QString InterruptionConsoleText(QueryStage stage, const Interruption& interruption);
/// For the debug log: the cause with the engine's own error domain and number.
QString InterruptionDebugText(const Interruption& interruption);

/// "45秒", "2分", "1分30秒".
QString JapaneseDuration(qint64 ms);
/// "45 s", "2 min", "1 min 30 s", "2 h 5 min".
QString ConsoleDuration(qint64 ms);

} // namespace ordela
