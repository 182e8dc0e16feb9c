// SPDX-License-Identifier: MIT
// The batch runner's command line and its progress on standard error.
#include "batch/BatchConsole.h"
#include "batch/BatchOptions.h"

#include <QTemporaryFile>
#include <QTest>

#include <cstdio>

using namespace ordela;
using namespace Qt::StringLiterals;

namespace {

QByteArray Written(std::FILE* file)
{
    std::fflush(file);
    const long size = std::ftell(file);
    std::rewind(file);
    QByteArray bytes(size, '\0');
    if (std::fread(bytes.data(), 1, size_t(size), file) != size_t(size))
        return {};
    return bytes;
}

} // namespace

class BatchConsoleTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void options_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error"); // empty: accepted
        const QStringList list{u"list.csv"_s};
        const QStringList out{u"--output"_s, u"out.csv"_s};
        QTest::newRow("all options") << list + QStringList{u"--company"_s, u"1"_s, u"--address"_s, u"2"_s, u"--key"_s, u"0"_s,
                                                            u"--no-header"_s, u"--debug"_s, u"--force"_s}
                                                + out << QString();
        QTest::newRow("bindings left to the run's checks") << list + out << QString();
        QTest::newRow("no list") << out << u"the company list file is missing"_s;
        QTest::newRow("two lists") << list + list + out << u"only one company list file"_s;
        QTest::newRow("no output") << list << u"--output OUT.csv is missing"_s;
        QTest::newRow("negative column") << list + QStringList{u"--company"_s, u"-1"_s} + out << u"--company needs a column number"_s;
        QTest::newRow("plus sign") << list + QStringList{u"--address"_s, u"+2"_s} + out << u"--address needs a column number"_s;
        QTest::newRow("twice") << list + QStringList{u"--key"_s, u"0"_s, u"--key"_s, u"1"_s} + out << u"--key is given more than once"_s;
        QTest::newRow("same column") << list + QStringList{u"--company"_s, u"1"_s, u"--address"_s, u"1"_s} + out
                                     << u"name the same column"_s;
        QTest::newRow("force and resume") << list + out + QStringList{u"--force"_s, u"--resume"_s} << u"cannot be given together"_s;
        QTest::newRow("unknown option") << list + out + QStringList{u"--fast"_s} << u"fast"_s;
    }
    void options()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const BatchOptionsParse parse = ParseBatchOptions(args);
        QCOMPARE(parse.ok, error.isEmpty());
        QVERIFY2(parse.errorString.contains(error), qPrintable(parse.errorString));
        if (QTest::currentDataTag() == QByteArray("all options")) {
            QCOMPARE(parse.options.columns.keyColumn, 0);
            QCOMPARE(parse.options.columns.companyColumn, 1);
            QCOMPARE(parse.options.columns.addressColumn, 2);
            QVERIFY(!parse.options.headerOption);
            QVERIFY(parse.options.debug && parse.options.force && !parse.options.resume);
        }
    }

    // On a terminal the line is redrawn in place, with the counts and the time left.
    void liveLine_isRedrawnWithCountsAndTimeLeft()
    {
        std::FILE* err = std::tmpfile();
        QVERIFY(err);
        ConsoleView view(err, true);
        view.progressReset(4);
        view.progressAdvanced(1, 4, {});
        view.rowFinished(0, RowOutcome::SearchResults);
        view.progressAdvanced(2, 4, {});
        view.rowFinished(1, RowOutcome::Skipped);
        view.runFinished(RunEnd::Cancelled);
        const QByteArray text = Written(err);
        std::fclose(err);
        QCOMPARE(text.count("\r\x1b[K"), 3);
        QVERIFY2(text.contains("2/4 rows  search 1  place 0  service 0  not found 0  skipped 1  elapsed 00:00:00  left 00:00:00"),
                 text.constData());
        QVERIFY2(text.endsWith("ordela-batch: cancelled: 2/4 rows  search 1  place 0  service 0  not found 0  skipped 1  elapsed 00:00:00\n"),
                 text.constData());
        QVERIFY(!text.contains("row 1/4"));
    }
};

QTEST_GUILESS_MAIN(BatchConsoleTest)
#include "batchconsole_test.moc"
