// SPDX-License-Identifier: MIT
#include "batch/BatchOptions.h"

#include "batch/BatchCommands.h"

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

BatchOptionsParse ParseBatchOptions(const QStringList& arguments)
{
    BatchOptionsParse parse;
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(CommandLineOptions(RunCommand()));
    const QString company = QStringLiteral("company");
    const QString address = QStringLiteral("address");
    const QString key = QStringLiteral("key");
    const QString output = QStringLiteral("output");
    const QString shard = QStringLiteral("shard");
    const QString giveUpAfter = QStringLiteral("give-up-after");
    const QString proxy = QStringLiteral("proxy");
    const QString proxyFile = QStringLiteral("proxy-file");
    const QString browserProfile = QStringLiteral("browser-profile");

    if (!parser.parse(QStringList{QStringLiteral("ordela-batch")} + arguments)) {
        parse.errorString = parser.errorText();
        return parse;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        parse.helpRequested = true;
        return parse;
    }
    if (parser.isSet(QStringLiteral("version"))) {
        parse.versionRequested = true;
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
    const std::pair<const QString*, int*> columns[]
        = {{&company, &o.columns.companyColumn}, {&address, &o.columns.addressColumn}, {&key, &o.columns.keyColumn}};
    for (const auto& [option, column] : columns) {
        const QStringList values = parser.values(*option);
        if (values.size() > 1) {
            parse.errorString = QStringLiteral("--%1 is given more than once").arg(*option);
            return parse;
        }
        if (!values.isEmpty() && !ParseColumn(values.constFirst(), *column)) {
            parse.errorString
                = QStringLiteral("--%1 needs a column number from 0, not \"%2\"").arg(*option, values.constFirst());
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
    o.deployPath = parser.value(QStringLiteral("deploy"));
    o.headerOption = !parser.isSet(QStringLiteral("no-header"));
    o.debug = parser.isSet(QStringLiteral("debug"));
    o.force = parser.isSet(QStringLiteral("force"));
    o.resume = parser.isSet(QStringLiteral("resume"));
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
    for (const QString* once : {&proxy, &proxyFile, &browserProfile}) {
        if (parser.values(*once).size() > 1) {
            parse.errorString = QStringLiteral("--%1 is given more than once").arg(*once);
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
