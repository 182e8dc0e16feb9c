// SPDX-License-Identifier: MIT
// The run's service requests, end to end: rows are cleaned and turned into service URLs by the run's
// own code, the real engine loads them from the real directory service on 127.0.0.1, and the captured
// answer goes through the same decoding and analysis as in a run.
#include "analysis/AccessCode.h"
#include "analysis/OutsideServices.h"
#include "analysis/ServiceAnswer.h"
#include "run/PageCapture.h"
#include "run/RowQuery.h"
#include "BrowserTestMain.h"
#include "browser/webengine/SharedBrowserProfile.h"
#include "browser/webengine/WebEngineBrowser.h"
#include "browser/webengine/WebEngineEnvironment.h"
#include "service/DirectoryImport.h"
#include "support/DirectoryProcess.h"
#include "service/DirectoryServer.h"
#include "service/DirectoryStore.h"
#include "settings/RunSettings.h"
#include "support/TestTimeouts.h"

#include <QDate>
#include <QFile>
#include <QGuiApplication>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace ordela;

namespace {

QString g_storageFolder;

// The directory's entries. "A" stands at the same address as "A&B=C商会": a request whose company
// value were split at its "&" would be answered with A's number.
const char kDirectoryCsv[]
    = "\xEF\xBB\xBF\"会社名\",\"住所\",\"電話番号\",\"取得元URL\"\r\n"
      "\"株式会社山田&川田商事\",\"東京都千代田区大手町1-2-3\",\"03-1234-5678\",\"https://example.jp/shop?a=1&b=2\"\r\n"
      "\"大西工業株式会社\",\"大阪府大阪市北区梅田2-4-9\",\"06-2345-6789\",\"https://example.jp/onishi\"\r\n"
      "\"A&B=C商会\",\"愛知県名古屋市中区栄3-1-1\",\"052-111-2222\",\"https://example.jp/abc?n=A&B=C\"\r\n"
      "\"A\",\"愛知県名古屋市中区栄3-1-1\",\"052-999-0000\",\"https://example.jp/decoy\"\r\n";

// Rows of the company list as the run reads them: key, company, address.
const ColumnBindings kColumns{0, 1, 2};

struct Answer
{
    QUrl url;         // the request as the run built it
    QString captured; // CapturedPage
    PageFindings findings;
};

} // namespace

class DirectoryEndToEndTest : public QObject
{
    Q_OBJECT
private:
    // One service stage of a row, the way the run goes through it.
    Answer ask(QStringView listLine, ServiceRequestState& state)
    {
        Answer answer;
        const RowValues row = CleanRow(listLine, kColumns);
        if (row.skipped()) {
            qWarning("row skipped: %s", qPrintable(listLine.toString()));
            return answer;
        }
        answer.url = BuildServiceQueryUrl(m_deploy, MakeQueryTexts(row), state.dailyAccessCode, state.plainServiceUrl);

        WebEngineBrowser browser(m_profile->profile());
        QSignalSpy completed(&browser, &Browser::navigationCompleted);
        if (!browser.navigate(answer.url) || !completed.wait(kTestTimeoutMs)) {
            qWarning("no navigation completion for %s", qPrintable(answer.url.toDisplayString()));
            return answer;
        }
        QSignalSpy finished(&browser, &Browser::scriptFinished);
        if (!browser.executeScript(kCaptureScript.toString()) || !finished.wait(kTestTimeoutMs)) {
            qWarning("no script result");
            return answer;
        }
        const QString json = finished.first().at(1).toString();
        if (CaptureFailed(json)) {
            qWarning("capture failed: %s", qPrintable(json));
            return answer;
        }
        answer.captured = DecodeCapturedPage(json);
        const QString salt = m_deploy.serviceSalt;
        answer.findings = AnalyseServiceAnswer(answer.captured, state,
                                               [salt] { return ComputeDailyAccessCode(salt, QDate::currentDate()); });
        return answer;
    }

    QString todayCode() const { return ComputeDailyAccessCode(m_deploy.serviceSalt, QDate::currentDate()); }

    std::unique_ptr<QTemporaryDir> m_folder;
    RunSettings m_deploy;
    QString m_databaseLocation;
    std::unique_ptr<DirectoryServer> m_server;
    std::unique_ptr<SharedBrowserProfile> m_profile;
    // The run's state, carried from one request to the next as during a run.
    ServiceRequestState m_state;

private Q_SLOTS:
    void initTestCase()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
        m_deploy.serviceUser = ordela::test::RandomCredential(2);
        m_deploy.servicePassword = ordela::test::RandomCredential(2);
        m_deploy.serviceSalt = ordela::test::RandomCredential(6);
        m_databaseLocation = m_folder->filePath(QStringLiteral("directory.sqlite"));

        {
            const DirectoryStoreOpen opened = OpenDirectoryStore(m_databaseLocation, QStringLiteral("e2e-seed"));
            QVERIFY2(opened.store, qPrintable(opened.errorString));
            QVERIFY2(opened.store->ensureSchema(), qPrintable(opened.store->errorString()));
            QFile csv(m_folder->filePath(QStringLiteral("found.csv")));
            QVERIFY(csv.open(QIODevice::WriteOnly));
            csv.write(kDirectoryCsv);
            csv.close();
            const ImportResult imported = ImportDirectoryFile(csv.fileName(), *opened.store, 1);
            QVERIFY2(imported.ok, qPrintable(imported.errorString));
            QCOMPARE(imported.summary.added, 4);
        }

        DirectoryServerOptions options;
        options.address = QHostAddress::LocalHost;
        options.port = 0;
        options.databaseLocation = m_databaseLocation;
        options.credentials = ServiceCredentials{m_deploy.serviceUser, m_deploy.servicePassword, m_deploy.serviceSalt};
        options.workers = 2;
        options.log = nullptr;
        m_server = std::make_unique<DirectoryServer>();
        QVERIFY2(m_server->start(options), qPrintable(m_server->errorString()));
        m_deploy.serviceBaseUrl = QUrl(u"http://127.0.0.1:" % QString::number(m_server->port()));

        m_profile = std::make_unique<SharedBrowserProfile>(g_storageFolder);
        m_state.plainServiceUrl = 0; // as at run start
        m_state.dailyAccessCode = todayCode();
    }

    void cleanupTestCase()
    {
        m_profile.reset();
        m_server.reset();
    }

    // The first request of a run: credentials in the URL, and the URL's "&" survives the page markup.
    void firstRequest_carriesCredentialsAndIsAnswered()
    {
        QCOMPARE(m_state.plainServiceUrl, 0);
        const Answer answer = ask(u"1,株式会社山田&川田商事,東京都千代田区大手町1-2-3", m_state);

        QCOMPARE(answer.url.userName(), m_deploy.serviceUser);
        QCOMPARE(answer.url.password(), m_deploy.servicePassword);
        QVERIFY2(answer.findings.foundPhone == u"03-1234-5678", qPrintable(answer.captured));
        QCOMPARE(answer.findings.sourceUrl, QStringLiteral("https://example.jp/shop?a=1&b=2"));
        QCOMPARE(answer.findings.foundVia, kFoundViaService.toString());
        QCOMPARE(m_state.plainServiceUrl, 1);
    }

    // Later requests leave the credentials out; the browser answers the service's challenge itself.
    void laterPlainRequest_isAuthenticatedByTheBrowser()
    {
        QCOMPARE(m_state.plainServiceUrl, 1);
        const Answer answer = ask(u"2,大西工業株式会社,大阪府大阪市北区梅田2-4-9", m_state);

        QVERIFY(answer.url.userInfo().isEmpty());
        QVERIFY2(answer.findings.foundPhone == u"06-2345-6789", qPrintable(answer.captured));
        QCOMPARE(answer.findings.sourceUrl, QStringLiteral("https://example.jp/onishi"));
        QCOMPARE(answer.findings.foundVia, kFoundViaService.toString());
        QCOMPARE(m_state.plainServiceUrl, 1);
    }

    void rowTheDirectoryDoesNotKnow_givesNoNumber_data()
    {
        QTest::addColumn<QString>("line");
        QTest::newRow("unknown company") << QStringLiteral("3,存在しない商事株式会社,東京都千代田区大手町1-2-3");
        QTest::newRow("known company, other address")
            << QStringLiteral("4,大西工業株式会社,北海道札幌市中央区北1条西2-1");
    }
    void rowTheDirectoryDoesNotKnow_givesNoNumber()
    {
        QFETCH(QString, line);
        const QString code = m_state.dailyAccessCode;
        const Answer answer = ask(line, m_state);

        QVERIFY2(answer.captured.contains(u">nodata<"), qPrintable(answer.captured));
        QVERIFY(answer.findings.foundPhone.isEmpty());
        QVERIFY(answer.findings.sourceUrl.isEmpty());
        QVERIFY(answer.findings.foundVia.isEmpty());
        QCOMPARE(m_state.plainServiceUrl, 1);
        QCOMPARE(m_state.dailyAccessCode, code);
    }

    // A run that started yesterday still sends yesterday's code: the service refuses it, the row gets
    // no number, and the next row goes out with today's code and is answered.
    void staleAccessCode_givesErrorAndTheNextRequestUsesTodaysCode()
    {
        m_state.dailyAccessCode = ComputeDailyAccessCode(m_deploy.serviceSalt, QDate::currentDate().addDays(-1));
        const Answer refused = ask(u"1,株式会社山田&川田商事,東京都千代田区大手町1-2-3", m_state);

        QVERIFY2(refused.captured.contains(u">error<"), qPrintable(refused.captured));
        QVERIFY(refused.findings.foundPhone.isEmpty());
        QVERIFY(refused.findings.foundVia.isEmpty());
        QCOMPARE(m_state.dailyAccessCode, todayCode());

        const Answer next = ask(u"2,大西工業株式会社,大阪府大阪市北区梅田2-4-9", m_state);
        QVERIFY2(next.findings.foundPhone == u"06-2345-6789", qPrintable(next.captured));
        QCOMPARE(m_state.dailyAccessCode, todayCode());
    }

    // "&" and "=" are part of the name, not of the request's structure.
    void companyWithAmpersandAndEquals_isLookedUpByItsWholeName()
    {
        const Answer answer = ask(u"5,A&B=C商会,愛知県名古屋市中区栄3-1-1", m_state);

        QVERIFY2(answer.findings.foundPhone == u"052-111-2222", qPrintable(answer.captured));
        QCOMPARE(answer.findings.sourceUrl, QStringLiteral("https://example.jp/abc?n=A&B=C"));
        QCOMPARE(answer.findings.foundVia, kFoundViaService.toString());
    }

    // Whatever the browser shows for a service it cannot reach, it is no answer and gives no number.
    void unreachableService_givesNoNumber()
    {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close(); // nobody listens there now: the connection is refused
        const QUrl ownBase = m_deploy.serviceBaseUrl;
        m_deploy.serviceBaseUrl = QUrl(u"http://127.0.0.1:" % QString::number(port));
        const auto restore = qScopeGuard([&] { m_deploy.serviceBaseUrl = ownBase; });
        ServiceRequestState state{0, todayCode()};

        const Answer answer = ask(u"2,大西工業株式会社,大阪府大阪市北区梅田2-4-9", state);

        QVERIFY2(!answer.captured.isEmpty(), "the page was not captured");
        QVERIFY(answer.findings.foundPhone.isEmpty());
        QVERIFY(answer.findings.sourceUrl.isEmpty());
        QVERIFY(answer.findings.foundVia.isEmpty());
    }

    // An empty answer is the program's sign to send the credentials again; the service's challenge,
    // seen by a browser that has no credentials for it, must read as exactly that.
    void challengeWithoutCredentials_makesTheNextRequestCarryThemAgain()
    {
        // A port of its own is a new origin: nothing the browser remembered applies to it.
        DirectoryServerOptions options;
        options.databaseLocation = m_databaseLocation;
        options.credentials = ServiceCredentials{m_deploy.serviceUser, m_deploy.servicePassword, m_deploy.serviceSalt};
        options.workers = 1;
        options.log = nullptr;
        DirectoryServer other;
        QVERIFY2(other.start(options), qPrintable(other.errorString()));
        const QUrl ownBase = m_deploy.serviceBaseUrl;
        m_deploy.serviceBaseUrl = QUrl(u"http://127.0.0.1:" % QString::number(other.port()));
        const auto restore = qScopeGuard([&] { m_deploy.serviceBaseUrl = ownBase; });
        ServiceRequestState state{1, todayCode()};

        const Answer refused = ask(u"2,大西工業株式会社,大阪府大阪市北区梅田2-4-9", state);
        QVERIFY(refused.url.userInfo().isEmpty());
        QVERIFY(refused.findings.foundPhone.isEmpty());
        QVERIFY2(state.plainServiceUrl == 0, qPrintable(refused.captured));

        const Answer answered = ask(u"2,大西工業株式会社,大阪府大阪市北区梅田2-4-9", state);
        QCOMPARE(answered.url.userName(), m_deploy.serviceUser);
        QVERIFY2(answered.findings.foundPhone == u"06-2345-6789", qPrintable(answered.captured));
        QCOMPARE(state.plainServiceUrl, 1);
    }
};

int main(int argc, char** argv)
{
    return ordela::test::RunBrowserTest<DirectoryEndToEndTest>(argc, argv, g_storageFolder);
}

#include "directory_e2e_test.moc"
