// SPDX-License-Identifier: MIT
#include "batch/BatchOptions.h"

#include "batch/BatchCommands.h"

#include "list/ListFormat.h"
#include "run/ResultWriter.h"

#include <QCommandLineParser>

#include <algorithm>

namespace ordela {

using namespace Qt::StringLiterals;

namespace {

// Accepts only a non-negative decimal number. A leading '+' is refused on its own because
// QString::toInt would read "+3" as 3. A negative such as "-1" fails the value check, so an option
// can never set a column to unbound. On failure `column` is left as it was.
bool ParseColumn(const QString& text, int& column)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0 || text.startsWith(u'+'))
        return false;
    column = value;
    return true;
}

} // namespace

// Starts at 1 to skip argv[0], the program's name. Each argument is decoded from the local 8-bit
// encoding.
QStringList ProgramArguments(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

// slash <= 0 covers both a missing '/' (-1) and an empty K, as in "/4". A second slash ends up in
// the count, so "1/2/3" gives count "2/3" and fails the digit test.
std::optional<RunShard> ParseShard(const QString& text)
{
    const qsizetype slash = text.indexOf(u'/');
    if (slash <= 0)
        return std::nullopt;
    const QString index = text.left(slash);
    const QString count = text.mid(slash + 1);
    // Only the digits 0-9 pass, so a sign or space that toInt would accept ("+1/4", " 1/4") is
    // refused here.
    const auto digits = [](const QString& part) {
        return !part.isEmpty() && std::all_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    };
    if (!digits(index) || !digits(count))
        return std::nullopt;
    bool indexOk = false;
    bool countOk = false;
    // toInt sets its flag to false when a part overflows int, as in "99999999999/2".
    // RunShard::isValid then checks the range of the pair; "3/4" gives {3, 4}.
    const RunShard shard{index.toInt(&indexOk), count.toInt(&countOk)};
    if (!indexOk || !countOk || !shard.isValid())
        return std::nullopt;
    return shard;
}

// A trailing s, m or h sets the unit; without one the number counts as seconds. For example, "15m"
// gives digits "15" and unitMs 60000, so the result is 900000; "90" gives 90000. Uppercase units
// and fractions such as "1.5h" reach the digit test and are refused.
std::optional<qint64> ParseDuration(const QString& text)
{
    // 30 days is 2,592,000,000 ms, which does not fit in an int; hence the 64-bit literal.
    constexpr qint64 kMaxMs = 30LL * 24 * 3600 * 1000;
    qint64 unitMs = 1000;
    QString digits = text;
    if (!text.isEmpty()) {
        const QChar unit = text.back();
        if (unit == u's' || unit == u'm' || unit == u'h') {
            unitMs = unit == u's' ? 1000 : unit == u'm' ? 60 * 1000 : 3600 * 1000;
            digits.chop(1);
        }
    }
    // Limiting the number to 9 digits keeps the product in range: 999,999,999 h × 3,600,000 ms is
    // about 3.6e15 and fits qint64, so the range check below sees the true value. A bare unit
    // ("m") leaves no digits and is refused.
    if (digits.isEmpty() || digits.size() > 9
        || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    const qint64 ms = digits.toLongLong() * unitMs;
    // "0" or "0s" gives 0 and is refused; so is anything over 30 days.
    if (ms <= 0 || ms > kMaxMs)
        return std::nullopt;
    return ms;
}

// `widest` is the largest field count among the sampled lines, and a bound column must be below
// it. An unbound -1 always passes. Example: lines with 3 and 5 fields give widest 5, so --address
// 5 is refused with "0 to 4". With no lines, widest is 0 and every bound column is refused with
// "none". Only the first offender, in the order company, address, key, is reported.
Result<> CheckColumnsInList(const ColumnBindings& columns, const QStringList& firstLines)
{
    qsizetype widest = 0;
    for (const QString& line : firstLines)
        widest = std::max(widest, SplitListLine(line).size());
    const std::pair<const char*, int> bound[]
        = {{"company", columns.companyColumn}, {"address", columns.addressColumn}, {"key", columns.keyColumn}};
    for (const auto& [name, column] : bound) {
        if (column < widest)
            continue;
        return Failure(QStringLiteral("--%1 %2: the list's first %3 lines have %4 columns (%5)")
                           .arg(QLatin1StringView(name))
                           .arg(column)
                           .arg(firstLines.size())
                           .arg(widest)
                           .arg(widest > 0 ? QStringLiteral("0 to %1").arg(widest - 1) : QStringLiteral("none")));
    }
    return {};
}

namespace {

// The stages of the run's command line, each reading its options into `o` or saying what is wrong.

Result<> ReadColumns(const QCommandLineParser& parser, BatchOptions& o)
{
    // The bindings themselves are checked by the run, with the window's messages; here only that
    // what was given is a column number.
    const std::pair<const char*, int*> columns[]
        = {{"company", &o.columns.companyColumn}, {"address", &o.columns.addressColumn}, {"key", &o.columns.keyColumn}};
    // Each option is written into its field through the pointer. Options not given keep their
    // defaults.
    for (const auto& [name, column] : columns) {
        const QString option = QString::fromLatin1(name);
        if (parser.isSet(option) && !ParseColumn(parser.value(option), *column))
            return Failure(
                QStringLiteral("--%1 needs a column number from 0, not \"%2\"").arg(option, parser.value(option)));
    }
    // Company and address are compared only when both were given. The key is checked against each
    // bound column whenever it is bound.
    if (parser.isSet(u"company"_s) && parser.isSet(u"address"_s) && o.columns.companyColumn == o.columns.addressColumn)
        return Failure(QStringLiteral("--company and --address name the same column"));
    if (o.columns.keyColumn >= 0
        && (o.columns.keyColumn == o.columns.companyColumn || o.columns.keyColumn == o.columns.addressColumn))
        return Failure(QStringLiteral("--key names a column that is already bound"));
    return {};
}

// --output is required and must not be empty. The other options here are plain flags whose absence
// keeps the defaults.
Result<> ReadOutputAndFlags(const QCommandLineParser& parser, BatchOptions& o)
{
    if (!parser.isSet(u"output"_s) || parser.value(u"output"_s).isEmpty())
        return Failure(QStringLiteral("--output OUT.csv is missing"));
    // The name the run writes: every check of an existing file looks at that one.
    o.outputPath = ResultFilePath(parser.value(u"output"_s));
    o.deployPath = parser.value(u"deploy"_s);
    o.headerOption = !parser.isSet(u"no-header"_s);
    o.debug = parser.isSet(u"debug"_s);
    o.force = parser.isSet(u"force"_s);
    o.resume = parser.isSet(u"resume"_s);
    // Checked after both flags are read, so the message names both options.
    if (o.force && o.resume)
        return Failure(QStringLiteral("--force and --resume cannot be given together"));
    return {};
}

// Without --shard, `sharded` stays false and `shard` keeps its default. Without --give-up-after,
// the one-hour default stays in place.
Result<> ReadShareAndPatience(const QCommandLineParser& parser, BatchOptions& o)
{
    if (parser.isSet(u"shard"_s)) {
        const std::optional<RunShard> shard = ParseShard(parser.value(u"shard"_s));
        if (!shard)
            return Failure(
                QStringLiteral("--shard needs K/N with 0 <= K < N, not \"%1\"").arg(parser.value(u"shard"_s)));
        o.sharded = true;
        o.shard = *shard;
    }
    if (parser.isSet(u"give-up-after"_s)) {
        const std::optional<qint64> duration = ParseDuration(parser.value(u"give-up-after"_s));
        if (!duration)
            return Failure(QStringLiteral("--give-up-after needs a duration such as 90, 90s, 15m or 2h "
                                          "(at most 30 days), not \"%1\"")
                               .arg(parser.value(u"give-up-after"_s)));
        o.giveUpAfterMs = *duration;
    }
    return {};
}

Result<> ReadNetwork(const QCommandLineParser& parser, BatchOptions& o)
{
    // Checked before either option is read, so a proxy that is given twice in different forms
    // never gets parsed.
    if (parser.isSet(u"proxy"_s) && parser.isSet(u"proxy-file"_s))
        return Failure(QStringLiteral("--proxy and --proxy-file cannot be given together"));
    if (parser.isSet(u"proxy"_s)) {
        const ProxyParse parsed = ParseProxyUrl(parser.value(u"proxy"_s));
        if (!parsed.proxy)
            return Failure(QStringLiteral("--proxy: ") + parsed.errorString);
        // Every user of the machine can read a process's arguments.
        if (!parsed.proxy->password.isEmpty())
            return Failure(QStringLiteral("--proxy %1: a password on the command line can be read by every user "
                                          "of the machine (ps); put the proxy in a --proxy-file or in Proxy of "
                                          "deploy.ini instead")
                               .arg(parsed.proxy->displayText()));
        o.proxy = parsed.proxy;
    }
    // An unset --proxy-file reads as an empty string, which ChooseRunProxies treats as no file.
    o.proxyFile = parser.value(u"proxy-file"_s);
    o.browserProfile = parser.value(u"browser-profile"_s);
    // Unset leaves the path empty, which means the default folder. Set but empty is refused,
    // because it would silently mean the same thing.
    if (parser.isSet(u"browser-profile"_s) && o.browserProfile.isEmpty())
        return Failure(QStringLiteral("--browser-profile needs a folder"));
    return {};
}

} // namespace

// The steps run in a fixed order. First come the parser's own errors, then help, then version
// (help wins when both are given), then exactly one list file, then repeated options, then the
// stages. The first failure returns with ok still false.
BatchOptionsParse ParseBatchOptions(const QStringList& arguments)
{
    BatchOptionsParse parse;
    QCommandLineParser parser;
    // Lets "-output" be read as "--output" instead of as the letters o, u, t and so on.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(CommandLineOptions(RunCommand()));
    // QCommandLineParser::parse treats the first element as the program name, so a name is put in
    // front of the arguments.
    if (!parser.parse(QStringList{QStringLiteral("ordela-batch")} + arguments)) {
        parse.errorString = parser.errorText();
        return parse;
    }
    parse.helpRequested = parser.isSet(u"help"_s);
    parse.versionRequested = !parse.helpRequested && parser.isSet(u"version"_s);
    if (parse.helpRequested || parse.versionRequested)
        return parse;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        parse.errorString = positional.isEmpty() ? QStringLiteral("the company list file is missing")
                                                 : QStringLiteral("only one company list file can be given");
        return parse;
    }
    parse.options.listPath = positional.constFirst();
    // An option with a value is given once: which of two would the user have meant?
    for (const CommandOption& option : RunCommand().options) {
        // values() returns every occurrence. Only options that take a value are checked, so a
        // repeated flag such as --force is harmless.
        if (option.valueName && parser.values(QString::fromUtf8(option.name)).size() > 1) {
            parse.errorString = QStringLiteral("--%1 is given more than once").arg(QString::fromUtf8(option.name));
            return parse;
        }
    }
    // The stages fill `parse.options` in turn. After a failure the later stages never run, and the
    // partly filled options are not used because ok stays false.
    for (const auto stage : {ReadColumns, ReadOutputAndFlags, ReadShareAndPatience, ReadNetwork}) {
        if (const Result<> read = stage(parser, parse.options); !read) {
            parse.errorString = read.error();
            return parse;
        }
    }
    parse.ok = true;
    return parse;
}

// The order of precedence is --proxy, then --proxy-file, then deploy.ini's Proxy. A file that
// cannot be read returns with no proxies and its error. With none of the three, the list stays
// empty.
RunProxies ChooseRunProxies(const BatchOptions& options, const std::optional<ProxySetting>& deployProxy)
{
    RunProxies chosen;
    if (options.proxy) {
        chosen.proxies = {*options.proxy};
    } else if (!options.proxyFile.isEmpty()) {
        const ProxyFileRead read = ReadProxyFile(options.proxyFile);
        if (!read.errorString.isEmpty()) {
            chosen.errorString = read.errorString;
            return chosen;
        }
        // The shard's proxies by their place among the file's proxies; said by the file's own lines.
        for (const int index : ShardProxyLines(int(read.proxies.size()), options.shard.index, options.shard.count)) {
            chosen.proxies.append(read.proxies.at(index));
            chosen.fileLines.append(read.lineNumbers.at(index));
        }
    } else if (deployProxy) {
        chosen.proxies = {*deployProxy};
    }
    return chosen;
}

// The first argument is OUT.csv and every argument after it is a shard file. Two or more are
// needed. Unlike the run's parser, this one does not check for repeated options.
MergeOptionsParse ParseMergeOptions(const QStringList& arguments)
{
    MergeOptionsParse parse;
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(CommandLineOptions(MergeCommand()));
    if (!parser.parse(QStringList{QStringLiteral("ordela-batch merge")} + arguments)) {
        parse.errorString = parser.errorText();
        return parse;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        parse.helpRequested = true;
        return parse;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() < 2) {
        parse.errorString = positional.isEmpty() ? QStringLiteral("merge needs OUT.csv and the shard files")
                                                 : QStringLiteral("merge needs the shard files after OUT.csv");
        return parse;
    }
    parse.options.outputPath = positional.constFirst();
    parse.options.shardPaths = positional.mid(1);
    parse.options.force = parser.isSet(QStringLiteral("force"));
    parse.ok = true;
    return parse;
}

} // namespace ordela
