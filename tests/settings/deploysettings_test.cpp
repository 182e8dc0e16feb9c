// SPDX-License-Identifier: MIT
#include "settings/DeploySettings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace ordela;
using namespace Qt::StringLiterals;

namespace {

QString writeIni(const QTemporaryDir& dir, const QByteArray& content)
{
    const QString path = dir.filePath(QStringLiteral("deploy.ini"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
    return path;
}

TEST(DeploySettings, MissingFileGivesDefaults)
{
    QTemporaryDir dir;
    const auto result = LoadDeploySettings(dir.filePath(QStringLiteral("deploy.ini")));
    EXPECT_FALSE(CheckDeploySettings(result).refused());
    EXPECT_FALSE(result.fileFound);
    EXPECT_EQ(result.settings.run.mapBaseUrl, QUrl(QStringLiteral("https://www.google.co.jp")));
    EXPECT_EQ(result.settings.run.serviceBaseUrl, QUrl(QStringLiteral("http://127.0.0.1:8931")));
    EXPECT_EQ(result.settings.run.settleMs, 1000);
    EXPECT_EQ(result.settings.run.skipPauseMs, 500);
    EXPECT_EQ(result.settings.run.leanBrowser, 1);
    EXPECT_EQ(result.settings.directory.listenPort, 8931);
    EXPECT_FALSE(result.settings.run.proxy);
    EXPECT_EQ(result.settings.directory.databaseLocation, dir.filePath(QStringLiteral("directory.sqlite")));
}

TEST(DeploySettings, ReadsEveryKey)
{
    QTemporaryDir dir;
    const auto result = LoadDeploySettings(
        writeIni(dir,
                 "[Deploy]\nMapBaseUrl=http://127.0.0.1:9000/\nServiceBaseUrl=https://dir.example:8443\n"
                 "ServiceUser=ab\nServicePassword=cd\nServiceSalt=s3cret\nSettleMs=10\nPauseMs=0\nSkipPauseMs=5\n"
                 "Proxy=http://alice:pw@10.0.0.5:3128\nProxyBypass=<-loopback>;*.local\n"
                 "[Directory]\nListen=0.0.0.0:9100\nDatabase=postgresql://u:p@127.0.0.1:5432/dir\n"));
    ASSERT_FALSE(CheckDeploySettings(result).refused()) << CheckDeploySettings(result).english.toStdString();
    const RunSettings& s = result.settings.run;
    const DirectorySettings& d = result.settings.directory;
    EXPECT_EQ(s.mapBaseUrl, QUrl(QStringLiteral("http://127.0.0.1:9000")));
    EXPECT_EQ(s.serviceBaseUrl.port(), 8443);
    EXPECT_EQ(s.serviceUser, QStringLiteral("ab"));
    EXPECT_EQ(s.servicePassword, QStringLiteral("cd"));
    EXPECT_EQ(s.serviceSalt, QStringLiteral("s3cret"));
    EXPECT_EQ(s.settleMs, 10);
    EXPECT_EQ(s.pauseMs, 0);
    EXPECT_EQ(s.skipPauseMs, 5);
    ASSERT_TRUE(s.proxy);
    EXPECT_EQ(s.proxy->displayText(), QStringLiteral("http://alice:***@10.0.0.5:3128"));
    EXPECT_EQ(s.proxy->password, QStringLiteral("pw"));
    EXPECT_EQ(s.proxyBypass, QStringLiteral("<-loopback>;*.local"));
    EXPECT_EQ(d.listenHost, QStringLiteral("0.0.0.0"));
    EXPECT_EQ(d.listenPort, 9100);
    EXPECT_EQ(d.databaseLocation, QStringLiteral("postgresql://u:p@127.0.0.1:5432/dir"));
}

// Every key of every part reaches its own member: a key whose row is missing, or a row that writes
// another key's member, leaves a member at its default here.
TEST(DeploySettings, EveryKeyReachesItsOwnMember)
{
    QTemporaryDir dir;
    const QString folder = QDir(dir.path()).absolutePath();
    struct Row
    {
        const char* line; // in [Deploy] until the [Directory] line
        std::function<QString(const DeploySettings&)> member;
        QString expected;
    };
    const Row rows[] = {
        {"MapBaseUrl=http://map.test:81/maps", [](const DeploySettings& s) { return s.run.mapBaseUrl.toString(); },
         u"http://map.test:81"_s},
        {"ServiceBaseUrl=https://dir.test:8443/api",
         [](const DeploySettings& s) { return s.run.serviceBaseUrl.toString(); }, u"https://dir.test:8443"_s},
        {"AccessCheckUrl=https://check.test/start",
         [](const DeploySettings& s) { return s.run.accessCheckUrl.toString(); }, u"https://check.test/start"_s},
        {"ServiceUser=u1", [](const DeploySettings& s) { return s.run.serviceUser; }, u"u1"_s},
        {"ServicePassword=p2", [](const DeploySettings& s) { return s.run.servicePassword; }, u"p2"_s},
        {"ServiceSalt=s3", [](const DeploySettings& s) { return s.run.serviceSalt; }, u"s3"_s},
        {"SettleMs=11", [](const DeploySettings& s) { return QString::number(s.run.settleMs); }, u"11"_s},
        {"PauseMs=12", [](const DeploySettings& s) { return QString::number(s.run.pauseMs); }, u"12"_s},
        {"SkipPauseMs=13", [](const DeploySettings& s) { return QString::number(s.run.skipPauseMs); }, u"13"_s},
        {"LoadTimeoutMs=1400", [](const DeploySettings& s) { return QString::number(s.run.loadTimeoutMs); }, u"1400"_s},
        {"RetryWaitMs=1500", [](const DeploySettings& s) { return QString::number(s.run.retryWaitMs); }, u"1500"_s},
        {"Proxy=socks5://10.0.0.9:1080",
         [](const DeploySettings& s) { return s.run.proxy ? s.run.proxy->displayText() : QString(); },
         u"socks5://10.0.0.9:1080"_s},
        {"ProxyBypass=\" *.local \"", [](const DeploySettings& s) { return s.run.proxyBypass; }, u"*.local"_s},
        {"LeanBrowser=0", [](const DeploySettings& s) { return QString::number(s.run.leanBrowser); }, u"0"_s},
        {"BrowserRestartLoads=16",
         [](const DeploySettings& s) { return QString::number(s.browserRestarts.restartLoads); }, u"16"_s},
        {"[Directory]", nullptr, QString()},
        {"Listen=[::1]:9200",
         [](const DeploySettings& s) -> QString {
             return s.directory.listenHost + u'|' + QString::number(s.directory.listenPort);
         },
         u"::1|9200"_s},
        {"Database=data/other.sqlite",
         [](const DeploySettings& s) -> QString { return s.directory.database + u'|' + s.directory.databaseLocation; },
         u"data/other.sqlite|"_s + folder + u"/data/other.sqlite"_s},
        {"TlsCertificate=tls/cert.pem", [](const DeploySettings& s) { return s.directory.tlsCertificate; },
         folder + u"/tls/cert.pem"_s},
        {"TlsKey=/etc/ordela/key.pem", [](const DeploySettings& s) { return s.directory.tlsKey; },
         u"/etc/ordela/key.pem"_s},
    };
    QByteArray ini = "[Deploy]\n";
    for (const Row& row : rows)
        ini += QByteArray(row.line) + '\n';
    const auto result = LoadDeploySettings(writeIni(dir, ini));
    ASSERT_FALSE(CheckDeploySettings(result).refused()) << CheckDeploySettings(result).english.toStdString();
    const DeploySettings defaults;
    for (const Row& row : rows) {
        if (!row.member)
            continue;
        SCOPED_TRACE(row.line);
        EXPECT_NE(row.member(defaults).toStdString(), row.expected.toStdString()); // not a value the part already had
        EXPECT_EQ(row.member(result.settings).toStdString(), row.expected.toStdString());
    }
}

TEST(DeploySettings, UnusableValuesNameFileKeyAndValue)
{
    // The English text goes to the directory service's console; the Japanese one is what the
    // desktop program shows before its window opens, so it says what the value should look like.
    const struct
    {
        const char* ini;
        const char* section;
        const char* key;
        const char* value;
        const char* japaneseRule;
    } cases[] = {
        {"[Deploy]\nMapBaseUrl=not a url\n", "Deploy", "MapBaseUrl", "not a url", "http:// または https://"},
        {"[Deploy]\nServiceBaseUrl=ftp://host\n", "Deploy", "ServiceBaseUrl", "ftp://host", "http:// または https://"},
        {"[Deploy]\nSettleMs=soon\n", "Deploy", "SettleMs", "soon", "0 から 600000 までの整数（ミリ秒）"},
        {"[Deploy]\nPauseMs=-5\n", "Deploy", "PauseMs", "-5", "0 から 600000 までの整数（ミリ秒）"},
        {"[Deploy]\nLoadTimeoutMs=999\n", "Deploy", "LoadTimeoutMs", "999", "1000 から 600000 までの整数（ミリ秒）"},
        {"[Deploy]\nRetryWaitMs=900001\n", "Deploy", "RetryWaitMs", "900001", "100 から 900000 までの整数（ミリ秒）"},
        {"[Deploy]\nRetryWaitMs=99\n", "Deploy", "RetryWaitMs", "99", "100 から 900000 までの整数（ミリ秒）"},
        {"[Deploy]\nBrowserRestartLoads=0\n", "Deploy", "BrowserRestartLoads", "0", "1 から 1000000 までの整数を"},
        {"[Deploy]\nBrowserRestartLoads=many\n", "Deploy", "BrowserRestartLoads", "many",
         "1 から 1000000 までの整数を"},
        {"[Deploy]\nLeanBrowser=yes\n", "Deploy", "LeanBrowser", "yes", "0 から 1 までの整数を"},
        {"[Deploy]\nLeanBrowser=2\n", "Deploy", "LeanBrowser", "2", "0 から 1 までの整数を"},
        {"[Deploy]\nProxy=socks5://u:hunter2@h:1080\n", "Deploy", "Proxy", "socks5://u:***@h:1080", "SOCKS5 では"},
        {"[Deploy]\nProxy=http://h\n", "Deploy", "Proxy", "http://h", "socks5://ホスト:ポート番号"},
        {"[Directory]\nListen=127.0.0.1\n", "Directory", "Listen", "127.0.0.1", "「ホスト:ポート番号」"},
        {"[Directory]\nListen=127.0.0.1:70000\n", "Directory", "Listen", "127.0.0.1:70000", "「ホスト:ポート番号」"},
        {"[Directory]\nTlsCertificate=cert.pem\n", "Directory", "TlsKey", "", "両方とも指定するか"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        QTemporaryDir dir;
        const QString path = writeIni(dir, c.ini);
        const auto result = LoadDeploySettings(path);
        const DeployRefusal refusal = CheckDeploySettings(result);
        EXPECT_TRUE(refusal.refused());
        EXPECT_TRUE(refusal.english.contains(path));
        EXPECT_TRUE(refusal.english.contains(QString::fromLatin1(c.key)));
        EXPECT_TRUE(refusal.english.contains(QString::fromLatin1(c.value)));
        EXPECT_FALSE(refusal.english.contains(QStringLiteral("hunter2"))); // a proxy's password is never shown

        const QString japanese = refusal.japanese;
        // Nothing runs on a default in place of the value: a mistyped proxy is never dropped.
        EXPECT_FALSE(japanese.contains(QStringLiteral("既定値"))) << japanese.toStdString();
        EXPECT_TRUE(japanese.startsWith(QStringLiteral("設定ファイルに使用できない値があります。")))
            << japanese.toStdString();
        EXPECT_TRUE(japanese.contains(QStringLiteral("ファイル: ") + path)) << japanese.toStdString();
        EXPECT_TRUE(japanese.contains(QStringLiteral("セクション: [%1]").arg(QString::fromLatin1(c.section))));
        EXPECT_TRUE(japanese.contains(QStringLiteral("キー: ") + QString::fromLatin1(c.key)));
        EXPECT_TRUE(japanese.contains(QStringLiteral("値: \"%1\"").arg(QString::fromLatin1(c.value))));
        EXPECT_TRUE(japanese.contains(QString::fromUtf8(c.japaneseRule))) << japanese.toStdString();
    }
}

TEST(DeploySettings, JapaneseTextListsEveryProblemAndNothingWhenOk)
{
    QTemporaryDir dir;
    const auto bad = LoadDeploySettings(writeIni(dir, "[Deploy]\nMapBaseUrl=nowhere\nSkipPauseMs=later\n"));
    ASSERT_EQ(bad.problems.size(), 2);
    const QString text = CheckDeploySettings(bad).japanese;
    EXPECT_EQ(text.count(QStringLiteral("ファイル: ")), 2);
    EXPECT_LT(text.indexOf(QStringLiteral("キー: MapBaseUrl")), text.indexOf(QStringLiteral("キー: SkipPauseMs")));

    const auto good = LoadDeploySettings(
        writeIni(dir, "[Deploy]\nSettleMs=5\nLoadTimeoutMs=1000\nRetryWaitMs=900000\nBrowserRestartLoads=1\n"));
    EXPECT_FALSE(CheckDeploySettings(good).refused());
    EXPECT_EQ(good.settings.run.loadTimeoutMs, 1000);
    EXPECT_EQ(good.settings.run.retryWaitMs, 900000);
    EXPECT_EQ(good.settings.browserRestarts.restartLoads, 1);
    const auto defaults = LoadDeploySettings(writeIni(dir, "[Deploy]\n"));
    EXPECT_EQ(defaults.settings.run.loadTimeoutMs, 60000);
    EXPECT_EQ(defaults.settings.run.retryWaitMs, 30000);
    EXPECT_EQ(defaults.settings.browserRestarts.restartLoads, 500);
    EXPECT_TRUE(CheckDeploySettings(good).japanese.isEmpty());
}

// A file that is there but cannot be used at all is refused by every program, in English for the
// batch runner and the service and in Japanese for the window (the service too needs [Deploy]: its
// credentials and salt are there); a missing file still means the defaults.
TEST(DeploySettings, AFileThatIsThereButUnusableIsRefused)
{
    struct Case
    {
        const char* name;
        QByteArray content; // written as deploy.ini; "<folder>": a folder of that name
        bool refused;
        const char* english;
        const char* japanese;
    };
    const Case cases[] = {
        {"garbage", QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), true, "has no [Deploy] section",
         "[Deploy] セクションがありません"},
        {"only the service's section", "[Directory]\nListen=127.0.0.1:8931\n", true, "has no [Deploy] section",
         "[Deploy] セクションがありません"},
        {"a folder", "<folder>", true, "cannot be read: it is not a file", "設定ファイルを読み込めません"},
        {"an empty [Deploy] section", "[deploy]\n", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("deploy.ini"));
        if (c.content == "<folder>")
            ASSERT_TRUE(QDir().mkpath(path));
        else
            writeIni(dir, c.content);
        const DeployLoadResult result = LoadDeploySettings(path);
        const DeployRefusal refusal = CheckDeploySettings(result);
        EXPECT_EQ(refusal.refused(), c.refused);
        const QString english = refusal.english;
        EXPECT_TRUE(english.contains(QString::fromUtf8(c.english))) << english.toStdString();
        EXPECT_EQ(english.contains(path), c.refused) << english.toStdString();
        const QString japanese = refusal.japanese;
        EXPECT_TRUE(japanese.contains(QString::fromUtf8(c.japanese))) << japanese.toStdString();
        EXPECT_EQ(japanese.isEmpty(), !c.refused);
    }

    // A missing file means the defaults, unless the user named it.
    QTemporaryDir dir;
    const DeployLoadResult missing = LoadDeploySettings(dir.filePath(QStringLiteral("deploy.ini")));
    EXPECT_FALSE(CheckDeploySettings(missing).refused());
    const DeployRefusal named = CheckDeploySettings(missing, DeployFileNeed::MustExist);
    EXPECT_TRUE(named.english.contains(QStringLiteral("does not exist"))) << named.english.toStdString();
    EXPECT_TRUE(named.english.contains(missing.path));
    EXPECT_TRUE(named.japanese.contains(QStringLiteral("設定ファイルがありません")));
}

} // namespace
