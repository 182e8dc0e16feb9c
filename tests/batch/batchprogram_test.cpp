// SPDX-License-Identifier: MIT
// ordela-batch's commands run in the test's process: what the run refuses before its first page
// (options, settings, the list, the result file, a resumed shard, a proxy), and what the program
// answers to --help and --version. Each refusal is exit 2 with its message, asks for no page and
// changes no file. batch_test keeps one of each through the real program.
#include "batch/LiveState.h"
#include "batch/ShardIdentity.h"
#include "run/ResultWriter.h"
#include "support/DirectoryProcess.h"
#include "support/FullListSites.h"
#include "support/ProcessAndFiles.h"
#include "BatchInProcess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

class BatchProgramTest : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;

    QString path(const QString& name) const { return m_folder.filePath(name); }
    QString listPath() const { return path(u"list.csv"_s); }
    QString deployPath() const { return path(u"deploy.ini"_s); }
    CommandEnd run(const QStringList& arguments) { return RunBatchInProcess(arguments, m_folder.path()); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_folder.isValid());
        WriteFileBytes(listPath(), FullList());
        RunSettings deploy;
        deploy.serviceUser = u"user"_s;
        deploy.servicePassword = u"password"_s;
        deploy.serviceSalt = u"salt-salt"_s;
        deploy.mapBaseUrl = QUrl(u"http://127.0.0.1:9"_s); // never asked: nothing here loads a page
        deploy.serviceBaseUrl = QUrl(u"http://127.0.0.1:9"_s);
        QVERIFY(WriteDeployIni(deployPath(), deploy));
    }

    void helpAndVersion_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("--help") << QStringList{u"--help"_s} << QByteArray("usage: ordela-batch LIST.csv");
        QTest::newRow("merge --help") << QStringList{u"merge"_s, u"--help"_s} << QByteArray("usage: ordela-batch");
        QTest::newRow("status -h") << QStringList{u"status"_s, u"-h"_s} << QByteArray("usage: ordela-batch");
        QTest::newRow("--version") << QStringList{u"--version"_s} << QByteArray("ordela-batch ");
        QTest::newRow("--version among others")
            << QStringList{listPath(), u"--version"_s} << QByteArray("ordela-batch ");
    }
    void helpAndVersion()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, out);
        const CommandEnd end = run(args);
        QCOMPARE(end.exitCode, 0);
        QVERIFY2(end.out.startsWith(out), end.out.constData());
        QCOMPARE(end.err, QByteArray());
        QCOMPARE(end.browsersStarted, 0);
    }

    // Each refusal prints the window's message (or says what is wrong), exits with 2, asks for no page
    // and changes no file.
    void refusals_data()
    {
        QTest::addColumn<QStringList>("args");  // after the list; "OUT" is the output's path
        QTest::addColumn<QString>("output");    // the result file's name in the folder
        QTest::addColumn<QByteArray>("before"); // the output file's content before; empty: no file
        QTest::addColumn<QByteArray>("list");   // empty: the full list
        QTest::addColumn<QByteArray>("deploy"); // empty: the folder's settings; "<folder>": a folder
        QTest::addColumn<QString>("message");
        const QStringList both{u"--company"_s, u"1"_s, u"--address"_s, u"2"_s};
        const QStringList keyed = both + QStringList{u"--key"_s, u"0"_s};
        const QString out = u"refused.csv"_s;
        const QByteArray none;
        const QByteArray header = FormatResultLine(ResultHeaderFields(true));

        // The window's checks, before the result file is made.
        QTest::newRow("no company column") << QStringList{u"--address"_s, u"2"_s} << out << none << none << none
                                           << u"企業名と列項目の関連付けが未設定です。"_s;
        QTest::newRow("no address column") << QStringList{u"--company"_s, u"1"_s} << out << none << none << none
                                           << u"住所と列項目の関連付けが未設定です。"_s;
        QTest::newRow("address column of numbers")
            << QStringList{u"--company"_s, u"1"_s, u"--address"_s, u"0"_s} << out << none << none << none
            << u"住所項目の関連付け設定が正しくありません。"_s;
        QTest::newRow("the list itself, through a link")
            << both << u"link-to-list.csv"_s << FullList() << none << none
            << u"企業情報リストファイルと同じファイル名は指定できません。"_s;
        QTest::newRow("a folder that does not exist")
            << both << u"missing/out.csv"_s << none << none << none << u"保存先のファイルを作成できませんでした。"_s;
        QTest::newRow("an existing file without --force")
            << both << u"existing.csv"_s << QByteArray("keep me\r\n") << none << none << u"--force replaces it"_s;
        QTest::newRow("--resume with a foreign header")
            << both + QStringList{u"--resume"_s} << u"foreign.csv"_s << QByteArray("\"a\",\"b\"\r\n\"1\",\"2\"\r\n")
            << none << none << u"見出し行"_s;
        QTest::newRow("a list of nothing but its header")
            << both << out << none << FullList().left(FullList().indexOf('\n') + 1) << none
            << u"企業情報リストファイルに企業情報の行がありません。"_s;

        // Option errors, before anything is read.
        QTest::newRow("not a column number") << QStringList{u"--company"_s, u"x"_s, u"--address"_s, u"2"_s} << out
                                             << none << none << none << u"--company needs a column number"_s;
        QTest::newRow("--force and --resume")
            << both + QStringList{u"--force"_s, u"--resume"_s} << out << none << none << none << u"--force"_s;
        QTest::newRow("--shard K not below N")
            << both + QStringList{u"--shard"_s, u"2/2"_s} << out << none << none << none << u"--shard needs K/N"_s;
        QTest::newRow("--give-up-after 0")
            << both + QStringList{u"--give-up-after"_s, u"0"_s} << out << none << none << none << u"--give-up-after"_s;

        // The settings and the list.
        QTest::newRow("settings file of garbage")
            << keyed << out << none << none << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)
            << u"has no [Deploy] section"_s;
        QTest::newRow("settings file that cannot be read")
            << keyed << out << none << none << QByteArray("<folder>") << u"deploy.ini cannot be read"_s;
        QTest::newRow("--company beyond the list's columns")
            << QStringList{u"--company"_s, u"7"_s, u"--address"_s, u"2"_s} << out << none << none << none
            << u"--company 7: the list's first 8 lines have 3 columns (0 to 2)"_s;
        QTest::newRow("--key beyond the list's columns")
            << both + QStringList{u"--key"_s, u"9"_s} << out << none << none << none
            << u"--key 9: the list's first 8 lines have 3 columns"_s;
        // A line longer than the reader keeps: the row's address would be lost behind its company.
        const QByteArray huge = "999," + QByteArray(10 * 1024 * 1024, 'x') + ",東京都港区芝公園4-2-8\r\n";
        QByteArray firstLines = FullList();
        firstLines.insert(firstLines.indexOf('\n') + 1, huge);
        QTest::newRow("an overlong line among the first")
            << keyed << out << none << firstLines << none << u"line 2 of"_s;
        QByteArray laterLines = FullList();
        if (!laterLines.endsWith('\n'))
            laterLines += "\r\n";
        for (int i = 0; i < 10; ++i)
            laterLines += "201,森木材株式会社,愛知県名古屋市中区栄3-1-1\r\n";
        const int hugeLine = int(laterLines.count('\n')) + 1;
        laterLines += huge;
        QTest::newRow("an overlong line further down")
            << keyed << out << none << laterLines << none << u"line %1 of"_s.arg(hugeLine);

        // A resumed shard must be the same share of the same list.
        QTest::newRow("resuming a shard file as a whole run")
            << keyed + QStringList{u"--resume"_s} << u"shard.csv"_s << header << none << none << u"is a shard file"_s;
        QTest::newRow("resuming another share's file")
            << keyed + QStringList{u"--shard"_s, u"1/2"_s, u"--resume"_s} << u"shard.csv"_s << header << none << none
            << u"written by another run (shard 0/2)"_s;
        QTest::newRow("resuming a shard with rows but no identity")
            << keyed + QStringList{u"--shard"_s, u"1/2"_s, u"--resume"_s} << u"rows.csv"_s
            << header + FormatResultLine({u"101"_s, u"a"_s, u"b"_s, {}, {}}) << none << none
            << u"cannot be resumed as shard 1/2"_s;
    }
    void refusals()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, output);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, list);
        QFETCH(QByteArray, deploy);
        QFETCH(QString, message);
        const QString folder = path(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_').remove(u','));
        QVERIFY(QDir().mkpath(folder));
        const QString outputPath = folder + u'/' + output;
        QString listFile = listPath();
        if (!list.isEmpty()) {
            listFile = folder + u"/list.csv"_s;
            WriteFileBytes(listFile, list);
        }
        QString deployFile = deployPath();
        if (deploy == "<folder>") {
            deployFile = folder + u"/deploy.ini"_s;
            QVERIFY(QDir().mkpath(deployFile));
        } else if (!deploy.isEmpty()) {
            deployFile = folder + u"/deploy.ini"_s;
            WriteFileBytes(deployFile, deploy);
        }
        if (output == u"link-to-list.csv") {
            QVERIFY(QFile::link(listFile, outputPath));
        } else if (!before.isEmpty()) {
            WriteFileBytes(outputPath, before);
        }
        if (output == u"shard.csv") {
            // Share 0/2 of this list, its identity beside it.
            const ListFingerprint fingerprint = FingerprintListFile(listFile);
            ShardIdentity id;
            id.listSha256 = fingerprint.sha256;
            id.listBytes = fingerprint.bytes;
            id.shard = RunShard{0, 2};
            id.columns.companyColumn = 1;
            id.columns.addressColumn = 2;
            id.columns.keyColumn = 0;
            id.listRows = 10;
            id.rows = ShardRowRange(10, id.shard);
            QCOMPARE(WriteShardIdentity(outputPath, id), QString());
        }
        const QByteArray identityBefore = ReadFileBytes(ShardIdentityPath(outputPath));

        const CommandEnd end = run(QStringList{listFile} + args
                                   + QStringList{u"--output"_s, outputPath, u"--deploy"_s, deployFile,
                                                 u"--browser-profile"_s, folder + u"/profile"_s});
        QVERIFY2(end.exitCode == 2, end.err.constData());
        QVERIFY2(QString::fromLocal8Bit(end.err).contains(message), end.err.constData());
        QCOMPARE(end.pagesAsked, 0);
        if (output == u"link-to-list.csv")
            QCOMPARE(ReadFileBytes(outputPath), ReadFileBytes(listFile));
        else if (before.isEmpty())
            QVERIFY(!QFileInfo::exists(outputPath));
        else
            QCOMPARE(ReadFileBytes(outputPath), before);
        QCOMPARE(ReadFileBytes(ShardIdentityPath(outputPath)), identityBefore);
        QVERIFY(!QFileInfo::exists(LiveStatePath(outputPath)));
        QCOMPARE(ReadFileBytes(listFile), list.isEmpty() ? FullList() : list);
    }

    // A proxy's password never reaches the terminal, whatever it holds and wherever the user wrote
    // it: a line of the proxy file, Proxy= in deploy.ini, --proxy. Each is refused with exit code 2
    // and the text as the user wrote it, its user information masked.
    void proxyRefusals_neverShowThePassword_data()
    {
        QTest::addColumn<QString>("password");
        for (const char* password :
             {"ZQZ/KJK", "ZQZ@KJK", "ZQZ:KJK", "ZQZ?KJK", "ZQZ#KJK", "ZQZ%KJK", "ZQZ KJK", "ZQZ/@:?# %KJK"})
            QTest::newRow(password) << QString::fromUtf8(password);
    }
    void proxyRefusals_neverShowThePassword()
    {
        QFETCH(QString, password);
        const QString mistyped = u"htp://pu:%1@127.0.0.1:3128"_s.arg(password);
        WriteFileBytes(path(u"p.txt"_s), mistyped.toUtf8() + '\n');
        QByteArray deploy = ReadFileBytes(deployPath());
        deploy.replace("[Deploy]\n", QByteArray("[Deploy]\nProxy=" + mistyped.toUtf8() + "\n"));
        QVERIFY(deploy.contains("Proxy=htp"));
        WriteFileBytes(path(u"proxy-deploy.ini"_s), deploy);
        const QString output = path(u"proxy-refused.csv"_s);
        const QStringList columns{listPath(), u"--company"_s, u"1"_s, u"--address"_s, u"2"_s, u"--output"_s, output};
        const struct
        {
            QStringList more;
            QString said;
        } ways[] = {
            {{u"--deploy"_s, deployPath(), u"--proxy-file"_s, path(u"p.txt"_s)},
             path(u"p.txt"_s) + u", line 1: the proxy \"htp://pu:***@127.0.0.1:3128\" cannot be used: "_s},
            {{u"--deploy"_s, path(u"proxy-deploy.ini"_s)},
             u"Proxy = \"htp://pu:***@127.0.0.1:3128\" cannot be used: "_s},
            {{u"--deploy"_s, deployPath(), u"--proxy"_s, u"http://pu:%1@127.0.0.1:3128"_s.arg(password)},
             u"http://pu:***@127.0.0.1:3128"_s},
        };
        for (const auto& way : ways) {
            const CommandEnd end = run(columns + way.more);
            QCOMPARE(end.exitCode, 2);
            const QString err = QString::fromLocal8Bit(end.err);
            QVERIFY2(err.contains(way.said), end.err.constData());
            QVERIFY2(!err.contains(u"ZQZ"_s) && !err.contains(u"KJK"_s), end.err.constData());
            QCOMPARE(end.browsersStarted, 0);
            QVERIFY(!QFileInfo::exists(output));
        }
    }
};

QTEST_GUILESS_MAIN(BatchProgramTest)
#include "batchprogram_test.moc"
