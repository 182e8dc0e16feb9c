// SPDX-License-Identifier: MIT
// `ordela-batch merge` and the --shard option without a browser: shard files made here byte by byte,
// the merge's result and every way it refuses (exit 2, the shard named, no output written), and the
// shard runs that are refused before they start.
#include "batch/ShardIdentity.h"
#include "run/ResultWriter.h"
#include "support/ProcessAndFiles.h"
#include "BatchInProcess.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

namespace {

struct Finished
{
    int exitCode = -1;
    QString err;
};

// ordela-batch's command in this process: merge and the refused shard runs need no browser. The
// real program merges in shards_test.
Finished RunBatch(const QStringList& arguments)
{
    static QTemporaryDir settings;
    const CommandEnd end = RunBatchInProcess(arguments, settings.path());
    return Finished{end.exitCode, QString::fromLocal8Bit(end.err)};
}

// Five data rows of a run with a key column, as the result file has them.
QByteArray Row(int row)
{
    return FormatResultLine({QString::number(101 + row),
                             u"会社%1"_s.arg(row),
                             u"東京都港区芝公園%1"_s.arg(row),
                             row % 2 ? QString() : u"03-0000-000%1"_s.arg(row),
                             {}});
}

const QByteArray kHeader = FormatResultLine(ResultHeaderFields(true));

} // namespace

class ShardMergeTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_folder;

    QString path(const QString& name) const { return m_folder->filePath(name); }

    static ShardIdentity Identity(int index)
    {
        ShardIdentity id;
        id.listSha256 = QByteArray(64, 'a');
        id.listBytes = 1234;
        id.listRows = 5;
        id.shard = RunShard{index, 2};
        id.rows = ShardRowRange(5, id.shard);
        id.columns = ColumnBindings{0, 1, 2};
        id.complete = true;
        return id;
    }

    // shard-K.csv with its identity beside it, as a completed run leaves them: `bytes` (empty: the
    // share's rows as a run writes them), and the identity altered by `change` before it is written.
    QString writeShard(int index, const std::function<void(ShardIdentity&)>& change = {}, QByteArray bytes = {},
                       const QString& name = {})
    {
        ShardIdentity id = Identity(index);
        if (bytes.isEmpty()) {
            bytes = kHeader;
            for (int r = id.rows.first; r < id.rows.first + id.rows.count; ++r)
                bytes += Row(r);
        }
        const QString file = path(name.isEmpty() ? u"shard-%1.csv"_s.arg(index) : name);
        WriteFileBytes(file, bytes);
        id.resultBytes = bytes.size();
        id.resultSha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        if (change)
            change(id);
        if (const QString error = WriteShardIdentity(file, id); !error.isEmpty())
            qFatal("%s", qPrintable(error));
        return file;
    }

    QByteArray wholeRun() const
    {
        QByteArray bytes = kHeader;
        for (int r = 0; r < 5; ++r)
            bytes += Row(r);
        return bytes;
    }

private Q_SLOTS:
    void init()
    {
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
    }

    // The shares in any order on the command line give the header once and the rows in list order.
    void merge_joinsTheSharesInListOrder()
    {
        const QString first = writeShard(0);
        const QString second = writeShard(1);
        const QString output = path(u"result.csv"_s);
        const Finished f = RunBatch({u"merge"_s, output, second, first});
        QVERIFY2(f.exitCode == 0, qPrintable(f.err));
        QCOMPARE(ReadFileBytes(output), wholeRun());
        QVERIFY2(f.err.contains(u"merged 2 shards: 5 rows"_s), qPrintable(f.err));

        // An existing result is replaced only when asked to.
        const Finished again = RunBatch({u"merge"_s, u"--force"_s, output, first, second});
        QVERIFY2(again.exitCode == 0, qPrintable(again.err));
        QCOMPARE(ReadFileBytes(output), wholeRun());
    }

    // Every refusal exits with 2, names what is at fault and leaves the output as it was.
    void merge_refusals_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("culprit"); // the file the message names; empty: none
        QTest::addColumn<QString>("message");
        int i = 0;
        QTest::newRow("a share missing") << i++ << QString() << u"shard 1/2 is missing"_s;
        QTest::newRow("a shard file missing") << i++ << u"shard-9.csv"_s << u"no such shard file"_s;
        QTest::newRow("incomplete") << i++ << u"shard-1.csv"_s << u"shard 1/2 is incomplete"_s;
        QTest::newRow("the same share twice") << i++ << u"copy-of-0.csv"_s << u"are both shard 0/2"_s;
        QTest::newRow("another list") << i++ << u"shard-1.csv"_s << u"another list"_s;
        QTest::newRow("other columns") << i++ << u"shard-1.csv"_s << u"other columns"_s;
        QTest::newRow("another header option") << i++ << u"shard-1.csv"_s << u"another header option"_s;
        QTest::newRow("another number of shares") << i++ << u"shard-1.csv"_s << u"another number of shares"_s;
        QTest::newRow("no identity beside it") << i++ << u"shard-1.csv"_s << u"not a shard file"_s;
        QTest::newRow("an unreadable identity") << i++ << u"shard-1.csv.shard.json"_s << u"not a shard identity"_s;
        QTest::newRow("changed since it completed")
            << i++ << u"shard-1.csv"_s << u"has changed since its run completed"_s;
        QTest::newRow("rows of another share") << i++ << u"shard-1.csv"_s << u"its rows are not those of shard 1/2"_s;
        QTest::newRow("a header of another run") << i++ << u"shard-0.csv"_s << u"header line is not the one"_s;
        QTest::newRow("a row short") << i++ << u"shard-1.csv"_s << u"holds 2 complete rows, shard 1/2 has 3"_s;
        QTest::newRow("a line ending in LF only") << i++ << u"shard-1.csv"_s << u"does not end in CR LF"_s;
        QTest::newRow("the output exists") << i++ << u"result.csv"_s << u"--force replaces it"_s;
        QTest::newRow("the output is a shard") << i++ << u"shard-0.csv"_s << u"is the shard file itself"_s;
        // Edited in place, the size unchanged: two digits of a number swapped, one bit flipped.
        QTest::newRow("two digits swapped") << i++ << u"shard-1.csv"_s << u"its SHA-256 is not the one recorded"_s;
        QTest::newRow("one bit flipped") << i++ << u"shard-1.csv"_s << u"its SHA-256 is not the one recorded"_s;
        QTest::newRow("the output is a shard's identity, with --force")
            << i++ << u"shard-0.csv.shard.json"_s << u"is the identity file of shard 0/2"_s;
        QTest::newRow("no SHA-256 recorded") << i++ << u"shard-1.csv"_s << u"records no SHA-256"_s;
    }
    void merge_refusals()
    {
        QFETCH(int, which);
        QFETCH(QString, culprit);
        QFETCH(QString, message);
        const QString output = path(u"result.csv"_s);
        QString first = writeShard(0);
        QString second;
        QStringList more;
        switch (which) {
        case 0:
            break;
        case 1:
            second = writeShard(1);
            more << path(u"shard-9.csv"_s);
            break;
        case 2:
            second = writeShard(1, [](ShardIdentity& id) {
                id.complete = false;
                id.resultBytes = -1;
            });
            break;
        case 3:
            second = writeShard(1);
            more << writeShard(0, {}, {}, u"copy-of-0.csv"_s);
            break;
        case 4:
            second = writeShard(1, [](ShardIdentity& id) { id.listSha256 = QByteArray(64, 'b'); });
            break;
        case 5:
            second = writeShard(1, [](ShardIdentity& id) { id.columns.addressColumn = 3; });
            break;
        case 6:
            second = writeShard(1, [](ShardIdentity& id) { id.headerOption = false; });
            break;
        case 7:
            second = writeShard(1, [](ShardIdentity& id) { id.shard.count = 3; });
            break;
        case 8:
            second = writeShard(1);
            QVERIFY(QFile::remove(ShardIdentityPath(second)));
            break;
        case 9:
            second = writeShard(1);
            WriteFileBytes(ShardIdentityPath(second), "{\"format\": 1, \"list\": ");
            break;
        case 10: {
            second = writeShard(1);
            QFile file(second);
            QVERIFY(file.open(QIODevice::Append));
            file.write(Row(4));
            break;
        }
        case 11:
            second = writeShard(1, [](ShardIdentity& id) { id.rows.first = 3; });
            break;
        case 12:
            first = writeShard(0, {}, FormatResultLine(ResultHeaderFields(false)) + Row(0) + Row(1));
            second = writeShard(1);
            break;
        case 13:
            second = writeShard(1, {}, kHeader + Row(2) + Row(3) + Row(4).chopped(2));
            break;
        case 14:
            second = writeShard(1, {}, kHeader + Row(2) + Row(3).chopped(2) + "\n" + Row(4));
            break;
        case 15:
            second = writeShard(1);
            WriteFileBytes(output, "keep me\r\n");
            break;
        case 16:
            second = writeShard(1);
            break;
        case 17:
        case 18: {
            second = writeShard(1);
            QByteArray bytes = ReadFileBytes(second);
            const qsizetype at = bytes.indexOf("03-0000-0002") + 10;
            if (which == 17)
                std::swap(bytes[at], bytes[at + 1]); // "02" becomes "20"
            else
                bytes[bytes.size() - 5] = char(bytes.at(bytes.size() - 5) ^ 0x01);
            QVERIFY(bytes != ReadFileBytes(second));
            WriteFileBytes(second, bytes);
            break;
        }
        case 19:
            second = writeShard(1);
            break;
        case 20:
            second = writeShard(1, [](ShardIdentity& id) { id.resultSha256.clear(); });
            break;
        }
        const QByteArray before = ReadFileBytes(output);
        // The output named as one of the shards, or as a shard's identity.
        const QString target = which == 16 ? first : which == 19 ? ShardIdentityPath(first) : output;
        const QByteArray targetBefore = ReadFileBytes(target);
        QStringList shards{first};
        if (!second.isEmpty())
            shards << second;
        const QStringList force = which == 19 ? QStringList{u"--force"_s} : QStringList();
        const Finished f = RunBatch(QStringList{u"merge"_s} + force + QStringList{target} + shards + more);

        QCOMPARE(f.exitCode, 2);
        QVERIFY2(f.err.contains(message), qPrintable(f.err));
        if (!culprit.isEmpty())
            QVERIFY2(f.err.contains(QDir::toNativeSeparators(path(culprit))), qPrintable(f.err));
        QCOMPARE(ReadFileBytes(output), before);
        QCOMPARE(ReadFileBytes(target), targetBefore);
        // Nothing half-written is left beside it either.
        const QStringList left = QDir(m_folder->path()).entryList(QDir::Files | QDir::Hidden);
        for (const QString& name : left)
            QVERIFY2(name.startsWith(u"shard-") || name.startsWith(u"copy-of-") || name == u"result.csv",
                     qPrintable(name));
    }

    // Shard runs that are refused before anything starts: exit 2, no file changed.
    void shardRun_refusals_data()
    {
        QTest::addColumn<QStringList>("more");
        QTest::addColumn<QString>("existing"); // the identity beside the existing output: "", "none", "0/2"
        QTest::addColumn<QString>("message");
        QTest::newRow("K not below N") << QStringList{u"--shard"_s, u"2/2"_s} << QString() << u"--shard needs K/N"_s;
        QTest::newRow("no N") << QStringList{u"--shard"_s, u"1"_s} << QString() << u"--shard needs K/N"_s;
        QTest::newRow("a sign") << QStringList{u"--shard"_s, u"+0/2"_s} << QString() << u"--shard needs K/N"_s;
        QTest::newRow("resuming another share's file") << QStringList{u"--shard"_s, u"1/2"_s, u"--resume"_s} << u"0/2"_s
                                                       << u"written by another run (shard 0/2)"_s;
        QTest::newRow("resuming a file without its identity")
            << QStringList{u"--shard"_s, u"1/2"_s, u"--resume"_s} << u"none"_s << u"cannot be resumed as shard 1/2"_s;
        QTest::newRow("resuming a shard file as a whole run")
            << QStringList{u"--resume"_s} << u"0/2"_s << u"is a shard file"_s;
    }
    void shardRun_refusals()
    {
        QFETCH(QStringList, more);
        QFETCH(QString, existing);
        QFETCH(QString, message);
        const QString list = path(u"list.csv"_s);
        WriteFileBytes(list,
                       "\xEF\xBB\xBFNo,会社名,住所\r\n101,山田商店,東京都港区芝公園4-2-8\r\n102,川田商店,"
                       "東京都港区芝公園4-2-9\r\n");
        const QString deploy = path(u"deploy.ini"_s);
        WriteFileBytes(deploy, "[Deploy]\r\n");
        const QString output = path(u"shard.csv"_s);
        if (!existing.isEmpty())
            WriteFileBytes(output, kHeader + Row(0));
        if (existing == u"0/2") {
            const ListFingerprint fingerprint = FingerprintListFile(list);
            ShardIdentity id = Identity(0);
            id.listSha256 = fingerprint.sha256;
            id.listBytes = fingerprint.bytes;
            id.listRows = 2;
            id.rows = ShardRowRange(2, id.shard);
            id.complete = false;
            QCOMPARE(WriteShardIdentity(output, id), QString());
        }
        const QByteArray before = ReadFileBytes(output);
        const QByteArray identityBefore = ReadFileBytes(ShardIdentityPath(output));

        const Finished f = RunBatch(QStringList{list, u"--company"_s, u"1"_s, u"--address"_s, u"2"_s, u"--key"_s,
                                                u"0"_s, u"--output"_s, output, u"--deploy"_s, deploy}
                                    + more);
        QCOMPARE(f.exitCode, 2);
        QVERIFY2(f.err.contains(message), qPrintable(f.err));
        QCOMPARE(ReadFileBytes(output), before);
        QCOMPARE(ReadFileBytes(ShardIdentityPath(output)), identityBefore);
    }
};

QTEST_GUILESS_MAIN(ShardMergeTest)
#include "shardmerge_test.moc"
