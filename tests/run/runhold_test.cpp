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
        {"a restriction page served with 200 is read", Load("https://maps.example.test/sorry"), InterruptionCause::None, 0},
        {"another host", Load("https://consent.example.test/"), InterruptionCause::OtherOrigin, 0},
        {"another port", Load("https://maps.example.test:8443/maps"), InterruptionCause::OtherOrigin, 0},
        {"another scheme", Load("http://maps.example.test/maps"), InterruptionCause::OtherOrigin, 0},
        {"429", Load("https://maps.example.test/maps", LoadOutcome::Failed, LoadErrorDomain::HttpStatus, 429),
         InterruptionCause::Refused, 429},
        {"503 after a redirect elsewhere", Load("https://sorry.example.test/", LoadOutcome::Failed, LoadErrorDomain::HttpStatus, 503),
         InterruptionCause::Refused, 503},
        {"400", Load("https://maps.example.test/maps", LoadOutcome::Failed, LoadErrorDomain::HttpStatus, 400),
         InterruptionCause::Refused, 400},
        {"connection refused", Load("https://maps.example.test/maps", LoadOutcome::Failed, LoadErrorDomain::Connection, -102),
         InterruptionCause::LoadFailed, 0},
        {"certificate", Load("https://maps.example.test/maps", LoadOutcome::Failed, LoadErrorDomain::Certificate, -202),
         InterruptionCause::LoadFailed, 0},
        {"the engine's error page", Load("https://maps.example.test/maps", LoadOutcome::Succeeded, LoadErrorDomain::Dns, -105, true),
         InterruptionCause::LoadFailed, 0},
        {"a load cut short", Load("https://maps.example.test/maps", LoadOutcome::Stopped), InterruptionCause::LoadFailed, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Interruption interruption = ClassifyLoad(c.load, query);
        EXPECT_EQ(int(interruption.cause), int(c.cause));
        EXPECT_EQ(interruption.httpStatus, c.httpStatus);
    }
    // The service's credentials in the address play no part in its origin.
    EXPECT_TRUE(SameOrigin(QUrl(QStringLiteral("http://ab:cd@127.0.0.1:8931/api")), QUrl(QStringLiteral("http://127.0.0.1:8931/x"))));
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
        {100, "1秒", "1 s"},         {12000, "12秒", "12 s"},           {60000, "1分", "1 min"},
        {90000, "1分30秒", "1 min 30 s"}, {900000, "15分", "15 min"}, {7500000, "2時間5分", "2 h 5 min"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(JapaneseDuration(c.ms), QString::fromUtf8(c.japanese));
        EXPECT_EQ(ConsoleDuration(c.ms), QString::fromUtf8(c.console));
    }
}

TEST(RunHold, TheStatusTextSaysWhichSiteWhyAndWhen)
{
    RunHold hold;
    hold.interruption.cause = InterruptionCause::Refused;
    hold.interruption.httpStatus = 429;
    hold.waitMs = 12000;
    EXPECT_EQ(HoldStatusText(hold), QStringLiteral("地図サイトが応答しません（HTTP 429）。12秒後に再試行します。"));
    EXPECT_EQ(HoldConsoleText(hold), QStringLiteral("waiting: the map site answered 429; next try in 12 s"));
    hold.stage = QueryStage::Service;
    hold.interruption.cause = InterruptionCause::CredentialsRefused;
    hold.interruption.httpStatus = 401;
    hold.waitMs = 60000;
    EXPECT_EQ(HoldStatusText(hold),
              QStringLiteral("ディレクトリサービスが認証情報を受け付けません（HTTP 401）。deploy.ini の ServiceUser と "
                             "ServicePassword を確認してください。1分後に再試行します。"));
    EXPECT_EQ(HoldConsoleText(hold),
              QStringLiteral("waiting: the directory service refused the credentials (401; check ServiceUser and "
                             "ServicePassword in deploy.ini); next try in 1 min"));
}

} // namespace
