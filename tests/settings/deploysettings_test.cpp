// SPDX-License-Identifier: MIT
#include "settings/DeploySettings.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ordela;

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
    EXPECT_TRUE(result.ok());
    EXPECT_FALSE(result.fileFound);
    EXPECT_EQ(result.settings.mapBaseUrl, QUrl(QStringLiteral("https://www.google.co.jp")));
    EXPECT_EQ(result.settings.serviceBaseUrl, QUrl(QStringLiteral("http://127.0.0.1:8931")));
    EXPECT_EQ(result.settings.settleMs, 1000);
    EXPECT_EQ(result.settings.skipPauseMs, 500);
    EXPECT_EQ(result.settings.listenPort, 8931);
    EXPECT_EQ(result.settings.databaseLocation, dir.filePath(QStringLiteral("directory.sqlite")));
}

TEST(DeploySettings, ReadsEveryKey)
{
    QTemporaryDir dir;
    const auto result = LoadDeploySettings(writeIni(dir,
        "[Deploy]\nMapBaseUrl=http://127.0.0.1:9000/\nServiceBaseUrl=https://dir.example:8443\n"
        "ServiceUser=ab\nServicePassword=cd\nServiceSalt=s3cret\nSettleMs=10\nPauseMs=0\nSkipPauseMs=5\n"
        "[Directory]\nListen=0.0.0.0:9100\nDatabase=postgresql://u:p@127.0.0.1:5432/dir\n"));
    ASSERT_TRUE(result.ok()) << result.errorString.toStdString();
    const DeploySettings& s = result.settings;
    EXPECT_EQ(s.mapBaseUrl, QUrl(QStringLiteral("http://127.0.0.1:9000")));
    EXPECT_EQ(s.serviceBaseUrl.port(), 8443);
    EXPECT_EQ(s.serviceUser, QStringLiteral("ab"));
    EXPECT_EQ(s.servicePassword, QStringLiteral("cd"));
    EXPECT_EQ(s.serviceSalt, QStringLiteral("s3cret"));
    EXPECT_EQ(s.settleMs, 10);
    EXPECT_EQ(s.pauseMs, 0);
    EXPECT_EQ(s.skipPauseMs, 5);
    EXPECT_EQ(s.listenHost, QStringLiteral("0.0.0.0"));
    EXPECT_EQ(s.listenPort, 9100);
    EXPECT_EQ(s.databaseLocation, QStringLiteral("postgresql://u:p@127.0.0.1:5432/dir"));
}

TEST(DeploySettings, UnusableValuesNameFileKeyAndValue)
{
    const struct
    {
        const char* ini;
        const char* key;
        const char* value;
    } cases[] = {
        {"[Deploy]\nMapBaseUrl=not a url\n", "MapBaseUrl", "not a url"},
        {"[Deploy]\nServiceBaseUrl=ftp://host\n", "ServiceBaseUrl", "ftp://host"},
        {"[Deploy]\nSettleMs=soon\n", "SettleMs", "soon"},
        {"[Deploy]\nPauseMs=-5\n", "PauseMs", "-5"},
        {"[Directory]\nListen=127.0.0.1\n", "Listen", "127.0.0.1"},
        {"[Directory]\nListen=127.0.0.1:70000\n", "Listen", "127.0.0.1:70000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        QTemporaryDir dir;
        const QString path = writeIni(dir, c.ini);
        const auto result = LoadDeploySettings(path);
        EXPECT_FALSE(result.ok());
        EXPECT_TRUE(result.errorString.contains(path));
        EXPECT_TRUE(result.errorString.contains(QString::fromLatin1(c.key)));
        EXPECT_TRUE(result.errorString.contains(QString::fromLatin1(c.value)));
    }
}

} // namespace
