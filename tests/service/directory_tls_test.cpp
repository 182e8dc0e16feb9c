// SPDX-License-Identifier: MIT
// The service with a certificate and key: lookups over HTTPS, nothing over plain HTTP. The
// certificate is made at test time with the openssl tool.
#include "analysis/AccessCode.h"
#include "service/DirectoryImport.h"
#include "service/DirectoryServer.h"
#include "service/DirectoryStore.h"
#include "support/TestApplication.h"

#include <QDate>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

using namespace ordela;
using namespace ordela::test;

namespace {

const QString kSalt = QStringLiteral("s4lt01");

struct Fetched
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    int status = 0;
    QByteArray body;
};

Fetched Fetch(QNetworkAccessManager& manager, const QNetworkRequest& request)
{
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(15000, &loop, &QEventLoop::quit);
    loop.exec();
    Fetched fetched;
    if (!reply->isFinished()) {
        reply->abort();
        fetched.error = QNetworkReply::TimeoutError;
        fetched.errorString = QStringLiteral("no answer within 15 s");
    } else {
        fetched.error = reply->error();
        fetched.errorString = reply->errorString();
        fetched.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        fetched.body = reply->readAll();
    }
    reply->deleteLater();
    return fetched;
}

class DirectoryTlsTest : public ::testing::Test
{
protected:
    // Before the fixture's members: the TLS backend is loaded on first use and wants the app.
    static void SetUpTestSuite() { EnsureApp(); }

    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        if (!QSslSocket::supportsSsl())
            GTEST_SKIP() << "Qt has no TLS backend here";
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        ASSERT_FALSE(openssl.isEmpty()) << "the openssl tool is missing (scripts/install-deps.sh installs it)";

        m_certificatePath = m_dir.filePath(QStringLiteral("cert.pem"));
        m_keyPath = m_dir.filePath(QStringLiteral("key.pem"));
        QProcess process;
        process.start(openssl,
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-days"), QStringLiteral("1"),
                       QStringLiteral("-keyout"), m_keyPath, QStringLiteral("-out"), m_certificatePath});
        ASSERT_TRUE(process.waitForFinished(60000));
        ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(m_certificatePath);
        ASSERT_EQ(certificates.size(), 1);
        m_certificate = certificates.constFirst();

        const QString database = m_dir.filePath(QStringLiteral("directory.sqlite"));
        DirectoryStoreOpen opened = OpenDirectoryStore(database, QStringLiteral("tls-test-seed"));
        ASSERT_TRUE(opened.store && opened.store->ensureSchema());
        QFile csv(m_dir.filePath(QStringLiteral("seed.csv")));
        ASSERT_TRUE(csv.open(QIODevice::WriteOnly));
        csv.write("\"会社名\",\"住所\",\"電話番号\",\"取得元URL\"\r\n"
                  "\"株式会社山田商店\",\"東京都千代田区大手町1-2-3\",\"03-1234-5678\",\"https://e.jp/?a=1\"\r\n");
        csv.close();
        ASSERT_TRUE(ImportDirectoryFile(csv.fileName(), *opened.store, 1).ok);

        m_options.databaseLocation = database;
        m_options.credentials = ServiceCredentials{QStringLiteral("ab"), QStringLiteral("cd"), kSalt};
        m_options.workers = 2;
        m_options.log = nullptr;
        m_options.tlsCertificatePath = m_certificatePath;
        m_options.tlsKeyPath = m_keyPath;
    }

    QNetworkRequest lookupRequest(const char* scheme) const
    {
        QUrl url;
        url.setScheme(QString::fromLatin1(scheme));
        url.setHost(QStringLiteral("127.0.0.1"));
        url.setPort(m_server.port());
        url.setPath(QStringLiteral("/api/brenlist/search.php"));
        url.setQuery(u"id=東京都千代田区大手町1&n=山田商店&m=t&c="
                     + ComputeDailyAccessCode(kSalt, QDate::currentDate()));
        QNetworkRequest request(url);
        request.setRawHeader("Authorization", "Basic " + QByteArray("ab:cd").toBase64());
        // Trusts this one certificate only; the name check against 127.0.0.1 stays on.
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates({m_certificate});
        request.setSslConfiguration(ssl);
        return request;
    }

    QTemporaryDir m_dir;
    QString m_certificatePath;
    QString m_keyPath;
    QSslCertificate m_certificate;
    DirectoryServerOptions m_options;
    DirectoryServer m_server;
};

TEST_F(DirectoryTlsTest, answersOverHttpsAndServesNothingInPlainText)
{
    ASSERT_TRUE(m_server.start(m_options)) << m_server.errorString().toStdString();
    EXPECT_TRUE(m_server.isTls());

    QNetworkAccessManager manager;
    const Fetched hit = Fetch(manager, lookupRequest("https"));
    EXPECT_EQ(hit.error, QNetworkReply::NoError) << hit.errorString.toStdString();
    EXPECT_EQ(hit.status, 200);
    EXPECT_EQ(hit.body, "03-1234-5678,https://e.jp/?a=1");

    // A plain request on the same port gets no HTTP answer, and the connection is closed.
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, m_server.port());
    ASSERT_TRUE(plain.waitForConnected(5000));
    plain.write(lookupRequest("http")
                    .url()
                    .toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority)
                    .prepend("GET ")
                    .append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic ")
                + QByteArray("ab:cd").toBase64() + "\r\n\r\n");
    QByteArray received;
    QElapsedTimer waited;
    waited.start();
    while (plain.state() == QAbstractSocket::ConnectedState && waited.elapsed() < 10000) {
        if (plain.waitForReadyRead(500))
            received += plain.readAll();
    }
    received += plain.readAll();
    EXPECT_NE(plain.state(), QAbstractSocket::ConnectedState) << "the server kept a plain connection open";
    EXPECT_FALSE(received.contains("HTTP/1.")) << received.constData();
    EXPECT_FALSE(received.contains("03-1234-5678"));

    // The plain attempt did not disturb the server: HTTPS still answers.
    QNetworkAccessManager second; // no TLS session to resume
    const Fetched again = Fetch(second, lookupRequest("https"));
    EXPECT_EQ(again.error, QNetworkReply::NoError) << again.errorString.toStdString();
    EXPECT_EQ(again.body, "03-1234-5678,https://e.jp/?a=1");
}

TEST_F(DirectoryTlsTest, refusesToStartWithHalfOrBrokenTlsSettings)
{
    QFile notAKey(m_dir.filePath(QStringLiteral("not-a-key.pem")));
    ASSERT_TRUE(notAKey.open(QIODevice::WriteOnly));
    notAKey.write("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    notAKey.close();
    const QString otherKey = m_dir.filePath(QStringLiteral("other-key.pem"));
    QProcess openssl;
    openssl.start(QStandardPaths::findExecutable(QStringLiteral("openssl")),
                  {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("RSA"),
                   QStringLiteral("-pkeyopt"), QStringLiteral("rsa_keygen_bits:2048"), QStringLiteral("-out"),
                   otherKey});
    ASSERT_TRUE(openssl.waitForFinished(60000));
    ASSERT_EQ(openssl.exitCode(), 0) << openssl.readAllStandardError().constData();
    const struct
    {
        QString certificate;
        QString key;
        const char16_t* message;
    } cases[] = {
        {m_certificatePath, QString(), u"must both be set"},
        {QString(), m_keyPath, u"must both be set"},
        {m_certificatePath, notAKey.fileName(), u"holds no unencrypted PEM"},
        {m_keyPath, m_keyPath, u"no PEM certificate"},
        // A well-formed key of another certificate: every handshake would fail.
        {m_certificatePath, otherKey, u"does not belong to the certificate"},
    };
    for (const auto& c : cases) {
        DirectoryServerOptions options = m_options;
        options.tlsCertificatePath = c.certificate;
        options.tlsKeyPath = c.key;
        DirectoryServer server;
        EXPECT_FALSE(server.start(options)) << c.certificate.toStdString() << " / " << c.key.toStdString();
        EXPECT_TRUE(server.errorString().contains(QStringView(c.message))) << server.errorString().toStdString();
        EXPECT_EQ(server.port(), 0);
    }

    // The executable names both files and exits with 2.
    const QString deploy = m_dir.filePath(QStringLiteral("deploy.ini"));
    QFile file(deploy);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("[Deploy]\nServiceUser=ab\nServicePassword=cd\nServiceSalt=%1\n"
                              "[Directory]\nListen=127.0.0.1:1\nTlsCertificate=%2\nTlsKey=%3\n")
                   .arg(kSalt, m_certificatePath, otherKey)
                   .toUtf8());
    file.close();
    QProcess process;
    process.start(QStringLiteral(ORDELA_DIRECTORY_BINARY), {QStringLiteral("--deploy"), deploy});
    ASSERT_TRUE(process.waitForFinished(30000));
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    EXPECT_EQ(process.exitCode(), 2) << errors.toStdString();
    EXPECT_TRUE(errors.contains(m_certificatePath) && errors.contains(otherKey)) << errors.toStdString();
}

} // namespace
