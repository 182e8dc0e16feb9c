// SPDX-License-Identifier: MIT
#include "batch/BatchOptions.h"

#include "list/ListFormat.h"
#include "run/ResultWriter.h"

#include <QCommandLineParser>

#include <algorithm>

namespace ordela {

namespace {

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

QStringList ProgramArguments(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    return arguments;
}

std::optional<RunShard> ParseShard(const QString& text)
{
    const qsizetype slash = text.indexOf(u'/');
    if (slash <= 0)
        return std::nullopt;
    const QString index = text.left(slash);
    const QString count = text.mid(slash + 1);
    const auto digits = [](const QString& part) {
        return !part.isEmpty() && std::all_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    };
    if (!digits(index) || !digits(count))
        return std::nullopt;
    bool indexOk = false;
    bool countOk = false;
    const RunShard shard{index.toInt(&indexOk), count.toInt(&countOk)};
    if (!indexOk || !countOk || !shard.isValid())
        return std::nullopt;
    return shard;
}

std::optional<qint64> ParseDuration(const QString& text)
{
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
    if (digits.isEmpty() || digits.size() > 9
        || !std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    const qint64 ms = digits.toLongLong() * unitMs;
    if (ms <= 0 || ms > kMaxMs)
        return std::nullopt;
    return ms;
}

QString CheckColumnsInList(const ColumnBindings& columns, const QStringList& firstLines)
{
    qsizetype widest = 0;
    for (const QString& line : firstLines)
        widest = std::max(widest, SplitListLine(line).size());
    const std::pair<const char*, int> bound[] = {
        {"company", columns.companyColumn}, {"address", columns.addressColumn}, {"key", columns.keyColumn}};
    for (const auto& [name, column] : bound) {
        if (column < widest)
            continue;
        return QStringLiteral("--%1 %2: the list's first %3 lines have %4 columns (%5)")
            .arg(QLatin1StringView(name))
            .arg(column)
            .arg(firstLines.size())
            .arg(widest)
            .arg(widest > 0 ? QStringLiteral("0 to %1").arg(widest - 1) : QStringLiteral("none"));
    }
    return QString();
}

QString BatchUsage()
{
    return QStringLiteral(
        "usage: ordela-batch LIST.csv --company N --address N [--key N] [--no-header] --output OUT.csv\n"
        "                    [--deploy FILE] [--debug] [--force] [--resume] [--shard K/N]\n"
        "                    [--give-up-after DURATION] [--proxy URL | --proxy-file FILE]\n"
        "                    [--browser-profile FOLDER]\n"
        "       ordela-batch merge [--force] OUT.csv SHARD.csv...\n"
        "       ordela-batch status [--json | --prometheus | --watch SECONDS] OUT.csv...|FOLDER\n"
        "       ordela-batch --version\n"
        "  Column numbers count from 0, as the title cells 【000】 do.\n"
        "  --output     the result file; \".csv\" is added to a name that does not end in it\n"
        "  --no-header  the list's first line is a company, not a header\n"
        "  --deploy     deployment settings (default: deploy.ini beside the program; installed:\n"
        "               ~/.config/ordela/deploy.ini, else /etc/ordela/deploy.ini)\n"
        "  --debug      piece logs beside the program (installed: in ~/.config/ordela) and the extra\n"
        "               result field\n"
        "  --force      replace an existing OUT.csv\n"
        "  --resume     go on with the OUT.csv of an interrupted run\n"
        "  --shard K/N  only share K of N (K from 0) of the list's rows; OUT.csv.shard.json says which\n"
        "  --give-up-after DURATION\n"
        "               how long one row may wait while the map site or the directory service does not\n"
        "               answer (seconds, or 90s, 15m, 2h; default 1h); then exit code 3\n"
        "  --proxy URL  every page of the map site goes through this proxy: http://host:port or\n"
        "               socks5://host:port (instead of Proxy in deploy.ini); a proxy with a password goes\n"
        "               in a --proxy-file or in deploy.ini, where ps does not show it\n"
        "  --proxy-file FILE\n"
        "               one proxy URL a line (\"#\" comments); shard K uses line K (wrapping); with more\n"
        "               lines than shards, a shard the map site blocks moves on to line K+N, K+2N, ...\n"
        "  --browser-profile FOLDER\n"
        "               the browser's cookies and storage (default ~/.local/share/ordela/browser); give\n"
        "               every shard on one machine a folder of its own\n"
        "  merge        joins the complete shard files of one list into the file one whole run writes\n"
        "  status       one line per run or shard from OUT.csv.state.json, and the whole list; it only reads\n"
        "Exit codes: 0 finished, 1 failure during the run, 2 bad arguments or refused start,\n"
        "            3 interrupted: the sites did not answer (run the same command with --resume later),\n"
        "            130 cancelled.\n");
}

BatchOptionsParse ParseBatchOptions(const QStringList& arguments)
{
    BatchOptionsParse parse;
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption company(QStringLiteral("company"), QString(), QStringLiteral("N"));
    const QCommandLineOption address(QStringLiteral("address"), QString(), QStringLiteral("N"));
    const QCommandLineOption key(QStringLiteral("key"), QString(), QStringLiteral("N"));
    const QCommandLineOption noHeader(QStringLiteral("no-header"));
    const QCommandLineOption output(QStringLiteral("output"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption deploy(QStringLiteral("deploy"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption debug(QStringLiteral("debug"));
    const QCommandLineOption force(QStringLiteral("force"));
    const QCommandLineOption resume(QStringLiteral("resume"));
    const QCommandLineOption shard(QStringLiteral("shard"), QString(), QStringLiteral("K/N"));
    const QCommandLineOption giveUpAfter(QStringLiteral("give-up-after"), QString(), QStringLiteral("DURATION"));
    const QCommandLineOption proxy(QStringLiteral("proxy"), QString(), QStringLiteral("URL"));
    const QCommandLineOption proxyFile(QStringLiteral("proxy-file"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption browserProfile(QStringLiteral("browser-profile"), QString(), QStringLiteral("FOLDER"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOptions({company, address, key, noHeader, output, deploy, debug, force, resume, shard, giveUpAfter,
                       proxy, proxyFile, browserProfile, help});

    if (!parser.parse(QStringList{QStringLiteral("ordela-batch")} + arguments)) {
        parse.errorString = parser.errorText();
        return parse;
    }
    if (parser.isSet(help)) {
        parse.helpRequested = true;
        return parse;
    }
    BatchOptions& o = parse.options;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        parse.errorString = positional.isEmpty() ? QStringLiteral("the company list file is missing")
                                                 : QStringLiteral("only one company list file can be given");
        return parse;
    }
    o.listPath = positional.constFirst();
    // The bindings themselves are checked by the run, with the window's messages; here only that
    // what was given is a column number.
    const std::pair<const QCommandLineOption*, int*> columns[] = {
        {&company, &o.columns.companyColumn}, {&address, &o.columns.addressColumn}, {&key, &o.columns.keyColumn}};
    for (const auto& [option, column] : columns) {
        const QStringList values = parser.values(*option);
        if (values.size() > 1) {
            parse.errorString = QStringLiteral("--%1 is given more than once").arg(option->names().constFirst());
            return parse;
        }
        if (!values.isEmpty() && !ParseColumn(values.constFirst(), *column)) {
            parse.errorString = QStringLiteral("--%1 needs a column number from 0, not \"%2\"")
                                    .arg(option->names().constFirst(), values.constFirst());
            return parse;
        }
    }
    if (parser.isSet(company) && parser.isSet(address) && o.columns.companyColumn == o.columns.addressColumn) {
        parse.errorString = QStringLiteral("--company and --address name the same column");
        return parse;
    }
    if (o.columns.keyColumn >= 0
        && (o.columns.keyColumn == o.columns.companyColumn || o.columns.keyColumn == o.columns.addressColumn)) {
        parse.errorString = QStringLiteral("--key names a column that is already bound");
        return parse;
    }
    if (!parser.isSet(output) || parser.value(output).isEmpty()) {
        parse.errorString = QStringLiteral("--output OUT.csv is missing");
        return parse;
    }
    // The name the run writes: every check of an existing file looks at that one.
    o.outputPath = ResultFilePath(parser.value(output));
    o.deployPath = parser.value(deploy);
    o.headerOption = !parser.isSet(noHeader);
    o.debug = parser.isSet(debug);
    o.force = parser.isSet(force);
    o.resume = parser.isSet(resume);
    if (o.force && o.resume) {
        parse.errorString = QStringLiteral("--force and --resume cannot be given together");
        return parse;
    }
    if (parser.isSet(shard)) {
        const QStringList values = parser.values(shard);
        const std::optional<RunShard> parsed = ParseShard(values.constLast());
        if (values.size() > 1 || !parsed) {
            parse.errorString = values.size() > 1 ? QStringLiteral("--shard is given more than once")
                                                  : QStringLiteral("--shard needs K/N with 0 <= K < N, not \"%1\"")
                                                        .arg(values.constLast());
            return parse;
        }
        o.sharded = true;
        o.shard = *parsed;
    }
    if (parser.isSet(giveUpAfter)) {
        const QStringList values = parser.values(giveUpAfter);
        const std::optional<qint64> parsed = ParseDuration(values.constLast());
        if (values.size() > 1 || !parsed) {
            parse.errorString = values.size() > 1
                                    ? QStringLiteral("--give-up-after is given more than once")
                                    : QStringLiteral("--give-up-after needs a duration such as 90, 90s, 15m or 2h "
                                                     "(at most 30 days), not \"%1\"")
                                          .arg(values.constLast());
            return parse;
        }
        o.giveUpAfterMs = *parsed;
    }
    for (const QCommandLineOption* once : {&proxy, &proxyFile, &browserProfile}) {
        if (parser.values(*once).size() > 1) {
            parse.errorString = QStringLiteral("--%1 is given more than once").arg(once->names().constFirst());
            return parse;
        }
    }
    if (parser.isSet(proxy) && parser.isSet(proxyFile)) {
        parse.errorString = QStringLiteral("--proxy and --proxy-file cannot be given together");
        return parse;
    }
    if (parser.isSet(proxy)) {
        const ProxyParse parsed = ParseProxyUrl(parser.value(proxy));
        if (!parsed.proxy) {
            parse.errorString = QStringLiteral("--proxy: ") + parsed.errorString;
            return parse;
        }
        // Every user of the machine can read a process's arguments.
        if (!parsed.proxy->password.isEmpty()) {
            parse.errorString = QStringLiteral("--proxy %1: a password on the command line can be read by every user "
                                               "of the machine (ps); put the proxy in a --proxy-file or in Proxy of "
                                               "deploy.ini instead")
                                    .arg(parsed.proxy->displayText());
            return parse;
        }
        o.proxy = parsed.proxy;
    }
    o.proxyFile = parser.value(proxyFile);
    o.browserProfile = parser.value(browserProfile);
    if (parser.isSet(browserProfile) && o.browserProfile.isEmpty()) {
        parse.errorString = QStringLiteral("--browser-profile needs a folder");
        return parse;
    }
    parse.ok = true;
    return parse;
}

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
        chosen.fileLines = ShardProxyLines(int(read.proxies.size()), options.shard.index, options.shard.count);
        for (const int line : std::as_const(chosen.fileLines))
            chosen.proxies.append(read.proxies.at(line));
    } else if (deployProxy) {
        chosen.proxies = {*deployProxy};
    }
    return chosen;
}

MergeOptionsParse ParseMergeOptions(const QStringList& arguments)
{
    MergeOptionsParse parse;
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption force(QStringLiteral("force"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOptions({force, help});
    if (!parser.parse(QStringList{QStringLiteral("ordela-batch merge")} + arguments)) {
        parse.errorString = parser.errorText();
        return parse;
    }
    if (parser.isSet(help)) {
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
    parse.options.force = parser.isSet(force);
    parse.ok = true;
    return parse;
}

} // namespace ordela
