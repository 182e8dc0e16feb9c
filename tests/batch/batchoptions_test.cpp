// SPDX-License-Identifier: MIT
// ordela-batch's table of options against what is made from it and what is written beside it: the
// man page names every option of every command, and the bash completion (made at build time, run
// here by bash with Debian's bash-completion) offers them.
#include "batch/BatchCommands.h"
#include "batch/BatchOptions.h"
#include "batch/ShardStatus.h"
#include "run/RunOutcome.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

using namespace ordela;
using namespace Qt::StringLiterals;

namespace {

using Names = QSet<QString>;

Names TableNames(const BatchCommand& command, bool withAlone)
{
    Names names;
    for (const CommandOption& option : command.options) {
        if (withAlone || !option.alone)
            names << QString::fromUtf8(option.name);
    }
    return names;
}

Names OptionsIn(const QString& text)
{
    Names names;
    static const QRegularExpression option(u"\\*--([a-z][a-z-]*)\\*"_s);
    for (const QRegularExpressionMatch& m : option.globalMatch(text))
        names << m.captured(1);
    return names;
}

QString Sorted(const Names& names)
{
    QStringList list(names.begin(), names.end());
    list.sort();
    return list.join(u' ');
}

// The man page's sections by heading ("SYNOPSIS", "OPTIONS", ...).
QMap<QString, QString> ManSections()
{
    QFile file(QStringLiteral(ORDELA_SOURCE_DIR "/dist/man/ordela-batch.1.scd"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QMap<QString, QString> sections;
    QString current;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        if (line.startsWith(u"# "))
            current = line.mid(2).trimmed();
        else
            sections[current] += line + u'\n';
    }
    return sections;
}

// What bash-completion's bash offers for `line` (the word being completed is its last, maybe empty).
QStringList Complete(const QString& line, const QString& workFolder)
{
    QProcess bash;
    bash.setWorkingDirectory(workFolder);
    bash.start(u"bash"_s,
               {u"--norc"_s, u"--noprofile"_s, u"-c"_s, uR"(source /usr/share/bash-completion/bash_completion || exit 3
source "$1" || exit 4
read -r -a COMP_WORDS <<<"$2"
[[ $2 == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMP_LINE=$2
COMP_POINT=${#2}
_ordela_batch
printf '%s\n' "${COMPREPLY[@]}")"_s,
                u"bash"_s, QStringLiteral(ORDELA_COMPLETION_FILE), line});
    if (!bash.waitForFinished(10000)) {
        bash.kill();
        bash.waitForFinished();
        return {u"(bash did not end)"_s};
    }
    if (bash.exitCode() != 0)
        return {QStringLiteral("(bash exit %1: %2)")
                    .arg(bash.exitCode())
                    .arg(QString::fromUtf8(bash.readAllStandardError()))};
    QStringList words = QString::fromUtf8(bash.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    words.sort();
    return words;
}

} // namespace

class BatchOptionsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each command's synopsis in the man page names exactly the options of its table; every option
    // of the run has its own entry, and the entries of merge and status name theirs.
    void manPage_namesEveryOptionOfTheTable()
    {
        const QMap<QString, QString> man = ManSections();
        QVERIFY2(man.contains(u"SYNOPSIS"_s) && man.contains(u"OPTIONS"_s), "no SYNOPSIS or OPTIONS in the man page");
        QMap<QString, QString> synopsis; // by command: the paragraph that starts with "*ordela-batch[ name]*"
        for (const QString& paragraph : man[u"SYNOPSIS"_s].split(u"\n\n"_s, Qt::SkipEmptyParts)) {
            const QString text = paragraph.trimmed();
            if (text.startsWith(u"*ordela-batch merge*"))
                synopsis[u"merge"_s] = text;
            else if (text.startsWith(u"*ordela-batch status*"))
                synopsis[u"status"_s] = text;
            else if (text.startsWith(u"*ordela-batch* _"))
                synopsis[u""_s] = text;
        }
        // The entries of OPTIONS: a line that does not start with a tab, and the lines under it.
        QMap<QString, QString> entries;
        QString term;
        for (const QString& line : man[u"OPTIONS"_s].split(u'\n')) {
            if (line.isEmpty())
                continue;
            if (!line.startsWith(u'\t'))
                term = line;
            entries[term] += line + u'\n';
        }
        Names described;
        for (auto it = entries.cbegin(); it != entries.cend(); ++it)
            described += OptionsIn(it.key());

        for (const BatchCommand* command : BatchCommands()) {
            const QString name = QString::fromUtf8(command->name);
            QVERIFY2(synopsis.contains(name), qPrintable(u"no synopsis of \""_s + name + u'"'));
            QCOMPARE(Sorted(OptionsIn(synopsis[name])), Sorted(TableNames(*command, false)));
            if (name.isEmpty()) {
                for (const QString& option : TableNames(*command, true))
                    QVERIFY2(described.contains(option), qPrintable(u"no entry for --"_s + option));
                continue;
            }
            // "*status* [*--json*|...] ..." and what it says below.
            QString entry;
            for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
                if (it.key().startsWith(u'*' + name + u'*'))
                    entry = it.value();
            }
            QVERIFY2(!entry.isEmpty(), qPrintable(u"no entry for "_s + name));
            for (const QString& option : TableNames(*command, false))
                QVERIFY2(OptionsIn(entry).contains(option),
                         qPrintable(name + u": --"_s + option + u" is not described"_s));
        }
        // And no option the table does not have.
        Names all;
        for (const BatchCommand* command : BatchCommands())
            all += TableNames(*command, true);
        QCOMPARE(Sorted(described - all), QString());
    }

    // The usage names every option of every command.
    void usage_namesEveryOption()
    {
        const QString usage = BatchUsage();
        for (const BatchCommand* command : BatchCommands()) {
            for (const CommandOption& option : command->options)
                QVERIFY2(usage.contains(u"--"_s + QString::fromUtf8(option.name)), option.name);
            QVERIFY2(usage.contains(CommandSynopsis(*command, 93).section(u' ', 0, 2)), command->name);
        }
    }

    // The exit code of every end of a run is the one the usage and the man page tell: the table is
    // where the code is written, these are where people read it.
    void exitCodes_asTheUsageAndTheManPageTellThem()
    {
        const QString usage = BatchUsage();
        const QString told = usage.mid(usage.indexOf(u"Exit codes:"_s));
        const QString manPage = ManSections().value(u"EXIT STATUS"_s);
        QVERIFY(!told.isEmpty() && !manPage.isEmpty());
        for (const RunEnd end : kRunEnds) {
            const QString code = QString::number(ExitCodeOf(end));
            const QString word = QString::fromLatin1(RunEndWords(end).summaryWord);
            QVERIFY2(QRegularExpression(u"(^|\\n)\\*"_s + code + u"\\*\\n"_s).match(manPage).hasMatch(),
                     qPrintable(u"the man page lacks exit status "_s + code));
            QVERIFY2(QRegularExpression(u"[ :]"_s + code + u" "_s).match(told).hasMatch(),
                     qPrintable(u"the usage lacks exit code "_s + code));
            // The ends a state file records by their own name are told by that word.
            if (RunEndWords(end).recordedAs == end && end != RunEnd::Failed)
                QVERIFY2(told.contains(code + u' ' + word), qPrintable(code + u' ' + word));
        }
    }

    // Every option of a command's table is offered after "--" and taken by its parser.
    void completionAndParser_offerAndTakeEveryOption()
    {
        QTemporaryDir dir;
        for (const BatchCommand* command : BatchCommands()) {
            const QString name = QString::fromUtf8(command->name);
            const QString prefix = name.isEmpty() ? u"ordela-batch "_s : u"ordela-batch "_s + name + u' ';
            QStringList expected;
            for (const CommandOption& option : command->options)
                expected << u"--"_s + QString::fromUtf8(option.name);
            expected.sort();
            QCOMPARE(Complete(prefix + u"--"_s, dir.path()), expected);
            for (const CommandOption& option : command->options) {
                if (option.alone)
                    continue;
                QStringList args{u"--"_s + QString::fromUtf8(option.name)};
                if (option.valueName)
                    args << u"1"_s;
                QString error;
                if (name.isEmpty())
                    error = ParseBatchOptions(args + QStringList{u"l.csv"_s}).errorString;
                else if (name == u"merge")
                    error = ParseMergeOptions(args + QStringList{u"o.csv"_s, u"s.csv"_s}).errorString;
                else
                    error = ParseStatusOptions(args + QStringList{u"out"_s}).errorString;
                QVERIFY2(!error.contains(u"Unknown option"_s), qPrintable(error));
            }
        }
    }

    void completion_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("offered");
        QTest::newRow("the proxy options")
            << u"ordela-batch l.csv --pro"_s << QStringList{u"--proxy"_s, u"--proxy-file"_s};
        QTest::newRow("the profile") << u"ordela-batch l.csv --browser"_s << QStringList{u"--browser-profile"_s};
        QTest::newRow("the commands") << u"ordela-batch s"_s << QStringList{u"s.csv"_s, u"status"_s};
        QTest::newRow("status's own") << u"ordela-batch status --w"_s << QStringList{u"--watch"_s};
        QTest::newRow("not the run's after status") << u"ordela-batch status --pro"_s << QStringList{u"--prometheus"_s};
        QTest::newRow("a column of the list")
            << u"ordela-batch s.csv --company "_s << QStringList{u"0"_s, u"1"_s, u"2"_s};
        QTest::newRow("no file after --watch") << u"ordela-batch status --watch "_s << QStringList{};
        QTest::newRow("a folder for the profile")
            << u"ordela-batch s.csv --browser-profile "_s << QStringList{u"prof"_s};
    }
    void completion()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, offered);
        QTemporaryDir dir;
        QFile list(dir.filePath(u"s.csv"_s));
        QVERIFY(list.open(QIODevice::WriteOnly));
        list.write("key,company,address\n");
        list.close();
        QVERIFY(QDir(dir.path()).mkdir(u"prof"_s));
        QCOMPARE(Complete(line, dir.path()), offered);
    }
};

QTEST_GUILESS_MAIN(BatchOptionsTest)
#include "batchoptions_test.moc"
