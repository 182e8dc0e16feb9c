// SPDX-License-Identifier: MIT
// The proxy URL: what a run accepts, what it refuses and why, and how it is shown.
#include "settings/ProxySetting.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ordela;

TEST(ProxySetting, ParsesAndShowsWithoutThePassword)
{
    const struct
    {
        const char* url;
        const char* server; // what the engine's switch gets; empty: refused
        const char* shown;  // for people; refused: a part of the error
        const char* user;
        const char* password;
    } cases[] = {
        {"http://10.0.0.5:3128", "http://10.0.0.5:3128", "http://10.0.0.5:3128", "", ""},
        {"http://alice:s3cr%40t@proxy.example:8080", "http://proxy.example:8080", "http://alice:***@proxy.example:8080",
         "alice", "s3cr@t"},
        {"HTTP://alice:pw@h:1", "http://h:1", "http://alice:***@h:1", "alice", "pw"},
        {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080", "", ""},
        {"http://[::1]:3128/", "http://[::1]:3128", "http://[::1]:3128", "", ""},
        {"socks5://bob:hunter2@h:1080", "", "cannot log in to a SOCKS5 proxy", "", ""},
        {"http://h", "", "the port is missing", "", ""},
        {"https://h:443", "", "expected http://", "", ""},
        {"socks4://h:1080", "", "expected http://", "", ""},
        {"http://h:3128/path", "", "expected http://", "", ""},
        {"http://:pw@h:3128", "", "a password needs a user name", "", ""},
        {"h:3128", "", "expected http://", "", ""},
        {"", "", "expected http://", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const ProxyParse parse = ParseProxyUrl(QString::fromUtf8(c.url));
        if (*c.server == '\0') {
            EXPECT_FALSE(parse.proxy);
            EXPECT_TRUE(parse.errorString.contains(QString::fromUtf8(c.shown))) << parse.errorString.toStdString();
            // A refused URL is named in the message, its password never.
            for (const char* secret : {"hunter2", ":pw@"})
                EXPECT_FALSE(parse.errorString.contains(QString::fromUtf8(secret))) << parse.errorString.toStdString();
            continue;
        }
        ASSERT_TRUE(parse.proxy) << parse.errorString.toStdString();
        EXPECT_EQ(parse.proxy->serverText(), QString::fromUtf8(c.server));
        EXPECT_EQ(parse.proxy->displayText(), QString::fromUtf8(c.shown));
        EXPECT_EQ(parse.proxy->user, QString::fromUtf8(c.user));
        EXPECT_EQ(parse.proxy->password, QString::fromUtf8(c.password));
    }
}

// Whatever the user wrote, parsed or not, the password never shows: not in a refusal of a proxy
// file's line, not in the text of a proxy that was taken. Every password holds "SEC" and "RET"
// around the characters that end or split a URL's parts.
TEST(ProxySetting, PasswordsNeverShowWhateverTheyHold)
{
    const char* const passwords[]
        = {"SEC/RET", "SEC@RET", "SEC:RET", "SEC?RET", "SEC#RET", "SEC%RET", "SEC RET", "SEC%40RET", "SEC/@:?# %RET"};
    const char* const forms[] = {"http://pu:%1@127.0.0.1:3128", "htp://pu:%1@127.0.0.1:3128", "pu:%1@127.0.0.1:3128",
                                 "http://pu:%1@127.0.0.1"};
    QTemporaryDir dir;
    for (const char* password : passwords) {
        for (const char* form : forms) {
            const QString text = QString::fromUtf8(form).arg(QString::fromUtf8(password));
            SCOPED_TRACE(text.toStdString());
            const QString redacted = RedactProxyText(text);
            EXPECT_FALSE(redacted.contains(QStringLiteral("SEC")) || redacted.contains(QStringLiteral("RET")))
                << redacted.toStdString();
            EXPECT_TRUE(redacted.endsWith(QStringLiteral("@127.0.0.1:3128"))
                        || redacted.endsWith(QStringLiteral("@127.0.0.1")))
                << redacted.toStdString();

            const QString path = dir.filePath(QStringLiteral("p.txt"));
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text.toUtf8() + '\n');
            file.close();
            const ProxyFileRead read = ReadProxyFile(path);
            QStringList said{read.errorString};
            for (const ProxySetting& proxy : read.proxies)
                said << proxy.displayText();
            const QString all = said.join(u'\n');
            EXPECT_FALSE(all.contains(QStringLiteral("SEC")) || all.contains(QStringLiteral("RET")))
                << all.toStdString();
            if (!read.errorString.isEmpty()) {
                EXPECT_TRUE(read.errorString.startsWith(path + QStringLiteral(", line 1: the proxy \"")))
                    << read.errorString.toStdString();
                EXPECT_TRUE(read.errorString.contains(QStringLiteral("***@127.0.0.1")))
                    << read.errorString.toStdString();
            }
        }
    }
    // The user name stays, to tell the exits apart; a text without "@" has nothing to hide.
    EXPECT_EQ(RedactProxyText(QStringLiteral("http://pu:ab/cdSEC@127.0.0.1:3128")),
              QStringLiteral("http://pu:***@127.0.0.1:3128"));
    EXPECT_EQ(RedactProxyText(QStringLiteral("http://token@h:1")), QStringLiteral("http://***@h:1"));
    EXPECT_EQ(RedactProxyText(QStringLiteral("http://h:1")), QStringLiteral("http://h:1"));
}

TEST(ProxySetting, FileSkipsCommentsAndNamesTheBadLine)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("proxies.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("# the shop's exits\n\nhttp://a:1\n  http://u:p@b:2  \n# socks\nsocks5://c:3\n");
    file.close();
    const ProxyFileRead read = ReadProxyFile(path);
    ASSERT_TRUE(read.errorString.isEmpty()) << read.errorString.toStdString();
    ASSERT_EQ(read.proxies.size(), 3);
    EXPECT_EQ(read.proxies.at(1).displayText(), QStringLiteral("http://u:***@b:2"));
    EXPECT_EQ(read.proxies.at(2).scheme, ProxySetting::Scheme::Socks5);

    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("socks5://u:topsecret@d:4\n");
    file.close();
    const ProxyFileRead bad = ReadProxyFile(path);
    EXPECT_TRUE(bad.proxies.isEmpty());
    EXPECT_TRUE(bad.errorString.contains(path + QStringLiteral(", line 7"))) << bad.errorString.toStdString();
    EXPECT_FALSE(bad.errorString.contains(QStringLiteral("topsecret")));

    EXPECT_TRUE(
        ReadProxyFile(dir.filePath(QStringLiteral("none"))).errorString.contains(QStringLiteral("cannot be read")));
}

TEST(ProxySetting, ShardLinesAreNeverShared)
{
    const struct
    {
        int lines, index, count;
        QList<int> expected;
    } cases[] = {
        {1, 0, 1, {0}},        {5, 0, 1, {0, 1, 2, 3, 4}}, {3, 2, 4, {2}},    {3, 3, 4, {0}}, {4, 3, 4, {3}},
        {10, 1, 4, {1, 5, 9}}, {10, 3, 4, {3, 7}},         {5, 0, 4, {0, 4}}, {5, 1, 4, {1}}, {0, 0, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lines << " lines, shard " << c.index << "/" << c.count);
        EXPECT_EQ(ShardProxyLines(c.lines, c.index, c.count), c.expected);
    }
    // With more lines than shards, every line belongs to one shard only.
    QList<int> seen;
    for (int k = 0; k < 4; ++k)
        seen += ShardProxyLines(10, k, 4);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (QList<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}
