// SPDX-License-Identifier: MIT
// The result file on the disk: one line per row whatever the fields hold, the scan a resume relies
// on, and what is left after a write that fails half-way.
#include "run/ResultWriter.h"

#include "support/ProcessAndFiles.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/resource.h>

using namespace ordela;
using namespace ordela::test;
using namespace Qt::StringLiterals;

namespace {

QStringList Row(int n, const QString& url)
{
    return {QString::number(n), u"会社%1"_s.arg(n), u"東京都港区芝公園%1"_s.arg(n), u"03-1111-2222"_s, url};
}

const QByteArray kHeader = FormatResultLine(ResultHeaderFields(true));

} // namespace

class ResultWriterTest : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_path = m_dir->filePath(u"result.csv"_s);
    }

    // A line break in a field (a directory answer "http://x.example/a&#13;&#10;b") becomes spaces: the
    // row stays one line, and a resume after a cut counts exactly the rows written.
    void lineBreaksInAField_stayOneLine_andResumeCountsTheRows()
    {
        const QStringList breaks{u"http://x.example/a\r\nb"_s, u"http://x.example/a\rb"_s, u"http://x.example/a\nb"_s};
        QCOMPARE(FormatResultLine({u"03-1111\r\n2222"_s, breaks[0]}),
                 QByteArray("\"03-1111  2222\",\"http://x.example/a  b\"\r\n"));

        ResultWriter writer;
        QVERIFY(writer.create(m_path));
        QVERIFY(writer.writeLine(ResultHeaderFields(true)));
        for (int n = 0; n < 3; ++n)
            QVERIFY(writer.writeLine(Row(n, breaks[n])));
        QVERIFY(writer.close());
        const QByteArray written = ReadFileBytes(m_path);
        QCOMPARE(written.count("\r\n"), 4);
        QCOMPARE(written.count('\n'), 4);
        QCOMPARE(written.count('\r'), 4);

        // Killed in the middle of the fourth row's line.
        WriteFileBytes(m_path, written + "\"3\",\"会社");
        const ResultFileScan scan = ScanResultFile(m_path, kHeader);
        QVERIFY2(scan.ok, qPrintable(scan.errorString));
        QCOMPARE(scan.completeLines, 3);
        QCOMPARE(scan.keepBytes, written.size());

        QVERIFY(writer.openForAppend(m_path, scan.keepBytes));
        QVERIFY(writer.writeLine(Row(3, breaks[0])));
        QVERIFY(writer.close());
        QCOMPARE(ReadFileBytes(m_path), written + FormatResultLine(Row(3, breaks[0])));
        QCOMPARE(ScanResultFile(m_path, kHeader).completeLines, 4);
    }

    // Resume and merge count by one rule: a row ends at CR LF, an LF alone is not this program's line.
    void lineCounter_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("blockSize");
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("completeBytes");
        QTest::addColumn<bool>("bareLf");
        QTest::newRow("nothing") << QByteArray() << 4 << 0 << 0 << false;
        QTest::newRow("two lines") << QByteArray("a\r\nb\r\n") << 100 << 2 << 6 << false;
        QTest::newRow("CR LF across blocks") << QByteArray("ab\r\ncd\r\n") << 3 << 2 << 8 << false;
        QTest::newRow("a cut line") << QByteArray("a\r\nbc") << 2 << 1 << 3 << false;
        QTest::newRow("a line cut after its CR") << QByteArray("a\r\nb\r") << 1 << 1 << 3 << false;
        QTest::newRow("an LF alone") << QByteArray("a\nb\r\n") << 100 << 1 << 5 << true;
        QTest::newRow("an LF alone at a block's start") << QByteArray("ab\ncd\r\n") << 2 << 1 << 7 << true;
        QTest::newRow("a CR alone is part of its line") << QByteArray("a\rb\r\n") << 100 << 1 << 5 << false;
    }
    void lineCounter()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, blockSize);
        QFETCH(int, lines);
        QFETCH(int, completeBytes);
        QFETCH(bool, bareLf);
        ResultLineCounter counter;
        for (qsizetype at = 0; at < bytes.size(); at += blockSize)
            counter.feed(bytes.constData() + at, std::min<qsizetype>(blockSize, bytes.size() - at));
        QCOMPARE(counter.completeLines(), lines);
        QCOMPARE(counter.completeBytes(), completeBytes);
        QCOMPARE(counter.sawBareLf(), bareLf);
        QCOMPARE(counter.atLineEnd(), completeBytes == bytes.size());
    }

    // A run killed between creating its file and finishing the header line leaves a beginning of the
    // header: there is nothing to keep, and the resume starts afresh rather than refusing.
    void scan_aBeginningOfTheHeader_startsAfresh_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("afresh");
        QTest::addColumn<bool>("noRows");
        QTest::newRow("empty") << QByteArray() << true << true;
        QTest::newRow("half the header") << kHeader.left(kHeader.size() / 2) << true << true;
        QTest::newRow("the header without its LF") << kHeader.chopped(1) << true << true;
        QTest::newRow("the header") << kHeader << false << true;
        QTest::newRow("the header and a cut row") << kHeader + "\"1\"" << false << false;
        QTest::newRow("another file's beginning") << QByteArray("\"a\",") << false << false;
    }
    void scan_aBeginningOfTheHeader_startsAfresh()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, afresh);
        QFETCH(bool, noRows);
        WriteFileBytes(m_path, content);
        const ResultFileScan scan = ScanResultFile(m_path, kHeader);
        QCOMPARE(scan.startAfresh, afresh);
        QCOMPARE(scan.ok, afresh || content.startsWith(kHeader));
        QCOMPARE(scan.completeLines, 0);
        QCOMPARE(ResultFileHoldsNoRows(m_path, kHeader), noRows);
    }

    void scan_refusesAnLfAlone()
    {
        WriteFileBytes(m_path, kHeader + "\"1\",\"a\nb\"\r\n");
        const ResultFileScan scan = ScanResultFile(m_path, kHeader);
        QVERIFY(!scan.ok);
        QVERIFY2(scan.errorString.contains(m_path) && scan.errorString.contains(u"CR LF"_s),
                 qPrintable(scan.errorString));
    }

    // The disk fills up in the middle of a line: the file is cut back to its last complete line, and
    // the message names the file and the cause.
    void failedWrite_leavesNoHalfLine()
    {
        ResultWriter writer;
        QVERIFY(writer.create(m_path));
        QVERIFY(writer.writeLine(ResultHeaderFields(true)));
        QVERIFY(writer.writeLine(Row(0, QString())));
        const QByteArray kept = ReadFileBytes(m_path);

        // Room for a part of the next line only.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        ::getrlimit(RLIMIT_FSIZE, &old);
        rlimit limit = old;
        limit.rlim_cur = rlim_t(kept.size() + 10);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        const bool written = writer.writeLine(Row(1, QString()));
        ::setrlimit(RLIMIT_FSIZE, &old);
        QVERIFY(!written);
        QCOMPARE(ReadFileBytes(m_path), kept);
        QVERIFY2(writer.errorString().startsWith(m_path + u": "_s), qPrintable(writer.errorString()));

        // Once there is room again, the next line follows the last complete one.
        QVERIFY(writer.writeLine(Row(1, QString())));
        QVERIFY(writer.close());
        QCOMPARE(ReadFileBytes(m_path), kept + FormatResultLine(Row(1, QString())));
        QCOMPARE(ScanResultFile(m_path, kHeader).completeLines, 2);
    }

    // A device that is always full gives the disk-full cause by name.
    void fullDisk_isNamedAsTheCause()
    {
        const QString full = m_dir->filePath(u"full.csv"_s);
        QVERIFY(QFile::link(u"/dev/full"_s, full));
        ResultWriter writer;
        QVERIFY(writer.create(full));
        QVERIFY(!writer.writeLine(ResultHeaderFields(true)));
        QVERIFY2(writer.errorString().startsWith(full + u": "_s), qPrintable(writer.errorString()));
        QVERIFY2(writer.errorString().contains(u"ディスクの空き容量がありません"_s), qPrintable(writer.errorString()));
    }
};

QTEST_GUILESS_MAIN(ResultWriterTest)
#include "resultwriter_test.moc"
