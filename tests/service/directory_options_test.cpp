// SPDX-License-Identifier: MIT
// ordela-directory's command line from its table of options: what each argument list gives or why
// it is refused, and the man page naming exactly the table's options.
#include "service/DirectoryOptions.h"
#include "service/DirectoryServer.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

using namespace ordela;
using namespace Qt::StringLiterals;

namespace {

struct Refused
{
    const char* name;
    QStringList arguments;
    const char* error; // a part of the message
};

TEST(DirectoryOptions, refusesWhatItCannotUse)
{
    const Refused cases[] = {
        {"no workers", {u"--workers"_s, u"0"_s}, "--workers expects a number from 1 to 64"},
        {"too many workers", {u"--workers"_s, u"65"_s}, "--workers expects a number from 1 to 64"},
        {"workers not a number", {u"--workers"_s, u"four"_s}, "--workers expects a number from 1 to 64"},
        {"no connections",
         {u"--connections-per-address"_s, u"0"_s},
         "--connections-per-address expects a number from 1 to 8192"},
        {"more connections than the service", {u"--connections-per-address"_s, u"8193"_s}, "from 1 to 8192"},
        {"workers twice", {u"--workers"_s, u"2"_s, u"--workers"_s, u"3"_s}, "--workers is given more than once"},
        {"an unknown option", {u"--verbose"_s}, "Unknown option 'verbose'"},
        {"a value missing", {u"--deploy"_s}, "Missing value after '--deploy'"},
        {"an unknown command", {u"serve"_s}, "unknown command"},
        {"import without its file", {u"import"_s}, "unknown command"},
        {"import of two files", {u"import"_s, u"a.csv"_s, u"b.csv"_s}, "unknown command"},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<DirectoryOptions> parsed = ParseDirectoryOptions(c.arguments);
        ASSERT_FALSE(parsed);
        EXPECT_TRUE(parsed.error().contains(QString::fromUtf8(c.error))) << qPrintable(parsed.error());
    }
}

TEST(DirectoryOptions, takesWhatItIsGiven)
{
    const Result<DirectoryOptions> defaults = ParseDirectoryOptions({});
    ASSERT_TRUE(defaults) << qPrintable(defaults.error());
    EXPECT_EQ(defaults->workers, DefaultWorkerCount());
    EXPECT_EQ(defaults->connectionsPerAddress, DirectoryServerOptions{}.maxConnectionsPerAddress);
    EXPECT_TRUE(defaults->deployPath.isEmpty());
    EXPECT_TRUE(defaults->importPath.isEmpty());
    EXPECT_FALSE(defaults->quiet || defaults->debug || defaults->helpRequested || defaults->versionRequested);
    // The help says the default the service has.
    for (const CommandOption& option : DirectoryOptionTable()) {
        if (QByteArray(option.name) == "connections-per-address") {
            EXPECT_TRUE(QString::fromUtf8(option.help)
                            .contains(u"(default: %1)"_s.arg(DirectoryServerOptions{}.maxConnectionsPerAddress)));
        }
    }

    const Result<DirectoryOptions> all
        = ParseDirectoryOptions({u"--deploy"_s, u"d.ini"_s, u"--workers"_s, u"64"_s, u"--connections-per-address"_s,
                                 u"1"_s, u"--quiet"_s, u"--debug"_s});
    ASSERT_TRUE(all) << qPrintable(all.error());
    EXPECT_EQ(all->deployPath, u"d.ini"_s);
    EXPECT_EQ(all->workers, 64);
    EXPECT_EQ(all->connectionsPerAddress, 1);
    EXPECT_TRUE(all->quiet && all->debug);

    const Result<DirectoryOptions> import
        = ParseDirectoryOptions({u"import"_s, u"found.csv"_s, u"--deploy"_s, u"d.ini"_s});
    ASSERT_TRUE(import) << qPrintable(import.error());
    EXPECT_EQ(import->importPath, u"found.csv"_s);
    for (const char* word : {"-h", "--help"})
        EXPECT_TRUE(ParseDirectoryOptions({QString::fromUtf8(word)})->helpRequested) << word;
    for (const char* word : {"-v", "--version"})
        EXPECT_TRUE(ParseDirectoryOptions({QString::fromUtf8(word)})->versionRequested) << word;
}

// The man page's synopsis and OPTIONS name the table's options, no more and no fewer.
TEST(DirectoryOptions, theManPageNamesEveryOption)
{
    QFile page(QStringLiteral(ORDELA_SOURCE_DIR "/dist/man/ordela-directory.8.scd"));
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(page.readAll());
    const qsizetype synopsisAt = text.indexOf(u"# SYNOPSIS"_s);
    const qsizetype optionsAt = text.indexOf(u"# OPTIONS"_s);
    const qsizetype afterOptions = text.indexOf(u"\n# "_s, optionsAt + 1);
    ASSERT_TRUE(synopsisAt >= 0 && optionsAt > synopsisAt && afterOptions > optionsAt);
    const QString synopsis = text.mid(synopsisAt, text.indexOf(u"\n# "_s, synopsisAt + 1) - synopsisAt);
    const QString options = text.mid(optionsAt, afterOptions - optionsAt);
    QSet<QString> table;
    for (const CommandOption& option : DirectoryOptionTable()) {
        const QString name = QString::fromUtf8(option.name);
        table.insert(name);
        EXPECT_TRUE(options.contains(u"*--"_s + name + u'*')) << "OPTIONS lacks --" << option.name;
        if (!option.alone) {
            EXPECT_TRUE(synopsis.contains(u"*--"_s + name + u'*')) << "SYNOPSIS lacks --" << option.name;
        }
    }
    const QRegularExpression entry(u"^\\*(?:-\\w\\*, \\*)?--([a-z-]+)\\*"_s, QRegularExpression::MultilineOption);
    for (auto it = entry.globalMatch(options); it.hasNext();) {
        const QString named = it.next().captured(1);
        EXPECT_TRUE(table.contains(named)) << "the man page names --" << qPrintable(named) << ", which the table lacks";
    }
}

} // namespace
