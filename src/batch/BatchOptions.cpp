// SPDX-License-Identifier: MIT
#include "batch/BatchOptions.h"

#include <QCommandLineParser>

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

QString BatchUsage()
{
    return QStringLiteral(
        "usage: ordela-batch LIST.csv --company N --address N [--key N] [--no-header] --output OUT.csv\n"
        "                    [--deploy FILE] [--debug] [--force] [--resume]\n"
        "  Column numbers count from 0, as the title cells 【000】 do.\n"
        "  --no-header  the list's first line is a company, not a header\n"
        "  --deploy     deployment settings (default: deploy.ini beside the program)\n"
        "  --debug      piece logs beside the program and the extra result field\n"
        "  --force      replace an existing OUT.csv\n"
        "  --resume     go on with the OUT.csv of an interrupted run\n"
        "Exit codes: 0 finished, 1 failure during the run, 2 bad arguments or refused start, 130 cancelled.\n");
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
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    parser.addOptions({company, address, key, noHeader, output, deploy, debug, force, resume, help});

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
    o.outputPath = parser.value(output);
    o.deployPath = parser.value(deploy);
    o.headerOption = !parser.isSet(noHeader);
    o.debug = parser.isSet(debug);
    o.force = parser.isSet(force);
    o.resume = parser.isSet(resume);
    if (o.force && o.resume) {
        parse.errorString = QStringLiteral("--force and --resume cannot be given together");
        return parse;
    }
    parse.ok = true;
    return parse;
}

} // namespace ordela
