// SPDX-License-Identifier: MIT
// Which completed loads a run may read, and how a hold is told.
#include "run/RunHold.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace ordela;

namespace {

NavigationResult Load(const char* url, LoadOutcome outcome = LoadOutcome::Succeeded,
                      LoadErrorDomain domain = LoadErrorDomain::None, int code = 0, bool errorPage = false)
{
    NavigationResult result;
    result.request = 1;
    result.url = QUrl(QString::fromUtf8(url));
    result.outcome = outcome;
    result.errorDomain = domain;
    result.errorCode = code;
    result.errorPage = errorPage;
    return result;
}

TEST(RunHold, OnlyALoadThatEndedOnTheQuerysOriginBelow400IsRead)
{
    const QUrl query(QStringLiteral("https://maps.example.test/maps?hl=ja&q=x"));
    const struct
    {
        const char* what;
        NavigationResult load;
        InterruptionCause cause;
        int httpStatus;
    } cases[] = {
        {"a page on the same site", Load("https://maps.example.test/maps/search/x"), InterruptionCause::None, 0},
        {"the default port written out", Load("https://maps.example.test:443/maps"), InterruptionCause::None, 0},
        {"the host in other letter case", Load("https://MAPS.example.test/maps"), InterruptionCause::None, 0},
        {"a restriction page served with 200 is read", Load("https://maps.example.test/sorry"), InterruptionCause::None,
         0},
        {"another host", Load("https://consent.example.test/"), InterruptionCause::OtherOrigin, 0},
        {"another port", Load("https://maps.example.test:8443/maps"), InterruptionCause::OtherOrigin, 0},
        {"another scheme", Load("http://maps.example.test/maps"), InterruptionCause::OtherOrigin, 0},
        {"429", Load("https://maps.example.test/maps", LoadOutcome::Failed, LoadErrorDomain::HttpStatus, 429),
         InterruptionCause::Refused, 429},
        {"503 after a redirect elsewhere",
         Load("https://sorry.example.test/", LoadOutcome::Failed, LoadErrorDomain::HttpStatus, 503),
         InterruptionCause::Refused, 503},
        {"400", Load("https://maps.example.test/maps", LoadOutcome::Failed, LoadErrorDomain::HttpStatus, 400),
         InterruptionCause::Refused, 400},
        {"connection refused",
         Load("https://maps.example.test/maps", LoadOutcome::Failed, LoadErrorDomain::Connection, -102),
         InterruptionCause::LoadFailed, 0},
        {"certificate", Load("https://maps.example.test/maps", LoadOutcome::Failed, LoadErrorDomain::Certificate, -202),
         InterruptionCause::LoadFailed, 0},
        {"the engine's error page",
         Load("https://maps.example.test/maps", LoadOutcome::Succeeded, LoadErrorDomain::Dns, -105, true),
         InterruptionCause::LoadFailed, 0},
        {"a load cut short", Load("https://maps.example.test/maps", LoadOutcome::Stopped),
         InterruptionCause::LoadFailed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Interruption interruption = ClassifyLoad(c.load, query);
        EXPECT_EQ(int(interruption.cause), int(c.cause));
        EXPECT_EQ(interruption.httpStatus, c.httpStatus);
    }
    // The service's credentials in the address play no part in its origin.
    EXPECT_TRUE(SameOrigin(QUrl(QStringLiteral("http://ab:cd@127.0.0.1:8931/api")),
                           QUrl(QStringLiteral("http://127.0.0.1:8931/x"))));
    EXPECT_EQ(ClassifyLoad(Load("https://consent.example.test/?continue=1"), query).otherOrigin,
              QStringLiteral("https://consent.example.test"));
}

TEST(RunHold, DurationsAreSaidAsPeopleSayThem)
{
    const struct
    {
        qint64 ms;
        const char* japanese;
        const char* console;
    } cases[] = {
        {100, "1秒", "1 s"},        {12000, "12秒", "12 s"},
        {60000, "1分", "1 min"},    {90000, "1分30秒", "1 min 30 s"},
        {900000, "15分", "15 min"}, {7500000, "2時間5分", "2 h 5 min"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(JapaneseDuration(c.ms), QString::fromUtf8(c.japanese));
        EXPECT_EQ(ConsoleDuration(c.ms), QString::fromUtf8(c.console));
    }
}

Interruption Failed(LoadErrorDomain domain, int code)
{
    Interruption interruption;
    interruption.cause = InterruptionCause::LoadFailed;
    interruption.errorDomain = domain;
    interruption.errorCode = code;
    return interruption;
}

Interruption Refused(int status, InterruptionCause cause = InterruptionCause::Refused)
{
    Interruption interruption;
    interruption.cause = cause;
    interruption.httpStatus = status;
    return interruption;
}

Interruption After(InterruptionCause cause, int timeoutMs)
{
    Interruption interruption;
    interruption.cause = cause;
    interruption.timeoutMs = timeoutMs;
    return interruption;
}

Interruption Elsewhere(const char* origin)
{
    Interruption interruption;
    interruption.cause = InterruptionCause::OtherOrigin;
    interruption.otherOrigin = QString::fromUtf8(origin);
    return interruption;
}

// A proxy in the map site's chain: what only the proxy can have done names the proxy; what either
// can have done (no answer, a cut connection, a server error on a plain page) names both; a status
// inside a tunnel is the site's. The directory service is named alone.
TEST(RunHold, AProxyInTheChainIsNamedWhereItMayBeAtFault)
{
    const QString proxy = QStringLiteral("127.0.0.1:3128");
    const auto through = [&](NavigationResult load) {
        load.proxy = proxy;
        return load;
    };
    const struct
    {
        const char* what;
        QueryStage stage;
        const char* query;
        Interruption interruption; // from a load, or a load given up on (proxy filled in by the run)
        const char* japanese;
        const char* english;
    } cases[] = {
        {"the tunnel failed (a 502 to CONNECT)", QueryStage::Map, "https://maps.example.test/maps",
         ClassifyLoad(
             through(Load("https://maps.example.test/maps", LoadOutcome::Failed, LoadErrorDomain::Connection, -111)),
             QUrl(QStringLiteral("https://maps.example.test/maps"))),
         "プロキシ 127.0.0.1:3128 が地図サイトへの接続を中継できませんでした。",
         "the proxy 127.0.0.1:3128 could not pass the query on to the map site"},
        {"the SOCKS proxy cannot reach the site", QueryStage::Map, "https://maps.example.test/maps",
         ClassifyLoad(
             through(Load("https://maps.example.test/maps", LoadOutcome::Failed, LoadErrorDomain::Connection, -121)),
             QUrl(QStringLiteral("https://maps.example.test/maps"))),
         "プロキシ 127.0.0.1:3128 が地図サイトへの接続を中継できませんでした。",
         "the proxy 127.0.0.1:3128 could not pass the query on to the map site"},
        {"no answer in time", QueryStage::Map, "https://maps.example.test/maps",
         After(InterruptionCause::TimedOut, 60000),
         "地図サイトまたはプロキシ（127.0.0.1:3128）が応答しません（1分以内に読み込めませんでした）。",
         "the map site or the proxy 127.0.0.1:3128 did not answer within 1 min"},
        {"an empty answer", QueryStage::Map, "https://maps.example.test/maps", Failed(LoadErrorDomain::Http, -324),
         "地図サイトまたはプロキシ（127.0.0.1:3128）から正しい応答が返されませんでした。",
         "the map site or the proxy 127.0.0.1:3128 sent a broken answer"},
        {"a 502 on a plain page", QueryStage::Map, "http://maps.example.test/maps", Refused(502),
         "地図サイトまたはプロキシ（127.0.0.1:3128）でサーバーエラーが発生しました（HTTP 502）。",
         "the map site or the proxy 127.0.0.1:3128 had a server error (HTTP 502)"},
        {"a 502 inside the tunnel", QueryStage::Map, "https://maps.example.test/maps", Refused(502),
         "地図サイトでサーバーエラーが発生しました（HTTP 502）。", "the map site had a server error (HTTP 502)"},
        {"a 429 is the site's", QueryStage::Map, "http://maps.example.test/maps", Refused(429),
         "地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。",
         "the map site refused: too many requests (HTTP 429)"},
        {"the directory service", QueryStage::Service, "http://127.0.0.1:8931/api",
         After(InterruptionCause::TimedOut, 60000),
         "ディレクトリサービスが応答しません（1分以内に読み込めませんでした）。",
         "the directory service did not answer within 1 min"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Interruption interruption = c.interruption;
        WeighProxyDoubt(c.stage, QUrl(QString::fromUtf8(c.query)),
                        interruption.proxy.isEmpty() ? proxy : interruption.proxy, interruption);
        EXPECT_EQ(InterruptionText(c.stage, interruption), QString::fromUtf8(c.japanese));
        EXPECT_EQ(InterruptionConsoleText(c.stage, interruption), QString::fromUtf8(c.english));
        // Without a proxy, the site alone.
        Interruption direct = c.interruption;
        WeighProxyDoubt(c.stage, QUrl(QString::fromUtf8(c.query)), QString(), direct);
        EXPECT_FALSE(InterruptionConsoleText(c.stage, direct).contains(QStringLiteral("or the proxy")));
    }
}

// What the user reads: words for what happened, an HTTP status in parentheses where it helps, and
// never the engine's own error numbers.
TEST(RunHold, TheCauseIsSaidInWords)
{
    const struct
    {
        Interruption interruption;
        const char* japanese;
        const char* english;
    } cases[] = {
        {Failed(LoadErrorDomain::Connection, -102), "地図サイトに接続できません。", "cannot connect to the map site"},
        {Failed(LoadErrorDomain::Dns, -105), "地図サイトのアドレスが見つかりません。",
         "the address of the map site cannot be found"},
        {Failed(LoadErrorDomain::Certificate, -202), "地図サイトの証明書を確認できません。",
         "the certificate of the map site cannot be verified"},
        {Failed(LoadErrorDomain::Http, -320), "地図サイトから正しい応答が返されませんでした。",
         "the map site sent a broken answer"},
        {Failed(LoadErrorDomain::Internal, -3), "地図サイトのページを読み込めませんでした。",
         "the page of the map site could not be loaded"},
        {Failed(LoadErrorDomain::None, 0), "地図サイトのページを読み込めませんでした。",
         "the page of the map site could not be loaded"},
        {Refused(429), "地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。",
         "the map site refused: too many requests (HTTP 429)"},
        {Refused(503), "地図サイトでサーバーエラーが発生しました（HTTP 503）。",
         "the map site had a server error (HTTP 503)"},
        {Refused(500), "地図サイトでサーバーエラーが発生しました（HTTP 500）。",
         "the map site had a server error (HTTP 500)"},
        {Refused(403), "地図サイトへのアクセスが拒否されました（HTTP 403）。",
         "the map site refused access (HTTP 403)"},
        {Refused(404), "地図サイトにページが見つかりません（HTTP 404）。", "the map site has no such page (HTTP 404)"},
        {Refused(400), "地図サイトが問い合わせを受け付けません（HTTP 400）。",
         "the map site refused the query (HTTP 400)"},
        {After(InterruptionCause::TimedOut, 60000), "地図サイトが応答しません（1分以内に読み込めませんでした）。",
         "the map site did not answer within 1 min"},
        {After(InterruptionCause::NotAnswering, 60000),
         "地図サイトのページが応答しません（1分以内に読み取れませんでした）。",
         "the page of the map site did not answer within 1 min"},
        {After(InterruptionCause::EmptyPage, 0), "地図サイトから空のページが返されました。",
         "the map site sent an empty page"},
        {After(InterruptionCause::NothingCaptured, 0), "地図サイトのページから内容を読み取れませんでした。",
         "nothing could be read from the page of the map site"},
        {Elsewhere("https://consent.example.test"),
         "地図サイトのページの代わりに別のサイト（https://consent.example.test）が表示されました。",
         "the map site sent the query to another site (https://consent.example.test)"},
        {Refused(401, InterruptionCause::CredentialsRefused),
         "地図サイトが認証情報を受け付けません（HTTP 401）。deploy.ini の ServiceUser と ServicePassword "
         "を確認してください。",
         "the map site refused the credentials (HTTP 401; check ServiceUser and ServicePassword in deploy.ini)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        EXPECT_EQ(InterruptionText(QueryStage::Map, c.interruption), QString::fromUtf8(c.japanese));
        EXPECT_EQ(InterruptionConsoleText(QueryStage::Map, c.interruption), QString::fromUtf8(c.english));
        if (c.interruption.errorCode != 0) {
            // The engine's number is for the debug log.
            EXPECT_TRUE(InterruptionDebugText(c.interruption).contains(QString::number(c.interruption.errorCode)));
            EXPECT_FALSE(
                InterruptionText(QueryStage::Map, c.interruption).contains(QString::number(c.interruption.errorCode)));
        }
    }
    EXPECT_EQ(InterruptionText(QueryStage::Service, Refused(429)),
              QStringLiteral("ディレクトリサービスへのアクセスが多すぎるため拒否されました（HTTP 429）。"));
    EXPECT_EQ(InterruptionConsoleText(QueryStage::Service, Refused(429)),
              QStringLiteral("the directory service refused: too many requests (HTTP 429)"));
}

// The time left, or what the open access check window does instead.
TEST(RunHold, TheStatusTextSaysWhenTheQueryGoesOutAgain)
{
    RunHold hold;
    hold.interruption = Refused(429);
    hold.waitMs = 30000;
    hold.leftMs = 12000;
    EXPECT_EQ(HoldStatusText(hold),
              QStringLiteral("地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。12秒後に再試行します。"));
    EXPECT_EQ(HoldConsoleText(hold),
              QStringLiteral("waiting: the map site refused: too many requests (HTTP 429); next try in 12 s"));
    hold.leftMs = 90500;
    EXPECT_EQ(
        HoldStatusText(hold),
        QStringLiteral("地図サイトへのアクセスが多すぎるため拒否されました（HTTP 429）。1分31秒後に再試行します。"));
    hold.accessCheckOpen = true;
    EXPECT_EQ(HoldStatusText(hold),
              QStringLiteral("地図サイトへのアクセスが多すぎるため拒否されました（HTTP "
                             "429）。アクセス制限確認の画面を閉じると再度問い合わせます。"));
}

TEST(RunHold, AnEmptyDocumentIsOneWithNothingInItsBody)
{
    const struct
    {
        const char* page;
        bool empty;
    } cases[] = {
        {"<html><head></head><body></body></html>", true},
        {"<html><head><title>x</title></head><body>\n  \t</body></html>", true},
        {"<HTML><HEAD></HEAD><BODY class=\"a\"></BODY></HTML>", true},
        {"", true},
        {"  ", true},
        {"<html><head></head><body><div></div></body></html>", false},
        {"<html><head></head><body>nodata</body></html>", false},
        {"<html><head></head><body><script>load()</script></body></html>", false},
        {"<pre>06-2222-2222</pre>", false},
        {"<html><body>cut off", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(IsEmptyDocument(QString::fromUtf8(c.page)), c.empty);
    }
}

} // namespace
