// SPDX-License-Identifier: MIT
#include "service/DirectoryOptions.h"

#include "service/DirectoryServer.h"

#include <QCommandLineParser>

namespace ordela {

using namespace Qt::StringLiterals;

namespace {

using C = ValueCompletion;

// The upper bound for --workers; the help text's "1 to 64" must match it.
constexpr int kMaxWorkers = 64;

// The usage text lists the options in this order, and options flagged `alone` stay out of the
// serve synopsis.
const CommandOption kOptions[] = {
    {"deploy", "FILE",
     "the deployment settings file (default: deploy.ini beside the program; installed: ~/.config/ordela/deploy.ini, "
     "else /etc/ordela/deploy.ini)",
     C::IniFile},
    {"workers", "N", "serving threads, each with its own database connection (1 to 64; default: one per core)"},
    {"connections-per-address", "N",
     "open connections allowed from one client address, for IPv6 one /64 network (default: 32)"},
    {"quiet", nullptr, "no line per request"},
    {"debug", nullptr,
     "debug messages on standard error: connections turned away or cut off, and why "
     "(QT_LOGGING_RULES=ordela.service.debug=true also)"},
    {"help", nullptr, "print this usage and exit", C::Nothing, false, 0, true, "h"},
    {"version", nullptr, "print the version and exit", C::Nothing, false, 0, true, "v"},
};

// An absent option gives the fallback unchecked. A given one must parse as an integer from 1 to
// `highest`, so "--workers 0", "--workers 65" and "--workers abc" each fail.
Result<int> Number(const QCommandLineParser& parser, const char* option, int fallback, int highest)
{
    const QString name = QString::fromUtf8(option);
    if (!parser.isSet(name))
        return fallback;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < 1 || value > highest)
        return Failure(u"--%1 expects a number from 1 to %2"_s.arg(name).arg(highest));
    return value;
}

} // namespace

std::span<const CommandOption> DirectoryOptionTable()
{
    return kOptions;
}

Result<DirectoryOptions> ParseDirectoryOptions(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.addOptions(CommandLineOptions(kOptions));
    // QCommandLineParser takes the first element as the program's name, so a name is put in front
    // of the arguments.
    if (!parser.parse(QStringList{u"ordela-directory"_s} + arguments))
        return Failure(parser.errorText());
    DirectoryOptions options;
    options.helpRequested = parser.isSet(u"help"_s);
    options.versionRequested = parser.isSet(u"version"_s);
    // Help and version return before any other check, so "--help --workers 0" still gets the
    // usage.
    if (options.helpRequested || options.versionRequested)
        return options;
    // The parser keeps every occurrence and value() gives only the last, so a repeated option is
    // refused here instead of being dropped quietly.
    for (const char* once : {"deploy", "workers", "connections-per-address"}) {
        if (parser.values(QString::fromUtf8(once)).size() > 1)
            return Failure(u"--%1 is given more than once"_s.arg(QString::fromUtf8(once)));
    }
    options.deployPath = parser.value(u"deploy"_s);
    const DirectoryServerOptions defaults;
    const Result<int> workers = Number(parser, "workers", DefaultWorkerCount(), kMaxWorkers);
    if (!workers)
        return Failure(workers.error());
    // The per-address limit may not exceed the server's default total connection limit.
    const Result<int> perAddress
        = Number(parser, "connections-per-address", defaults.maxConnectionsPerAddress, defaults.maxConnections);
    if (!perAddress)
        return Failure(perAddress.error());
    options.workers = *workers;
    options.connectionsPerAddress = *perAddress;
    options.quiet = parser.isSet(u"quiet"_s);
    options.debug = parser.isSet(u"debug"_s);
    const QStringList positional = parser.positionalArguments();
    // Only "import FILE" is accepted as a positional form; "import a b" or any other word fails.
    // Serve options given with import are still parsed.
    if (!positional.isEmpty()) {
        if (positional.at(0) != u"import" || positional.size() != 2)
            return Failure(u"unknown command; usage: ordela-directory import FILE.csv [--deploy FILE]"_s);
        options.importPath = positional.at(1);
    }
    return options;
}

QString DirectoryUsage()
{
    QStringList serve;
    for (const CommandOption& option : kOptions) {
        if (!option.alone)
            serve << u'[' + OptionText(option) + u']';
    }
    // Synopsis lines wrap at 100 columns, and later lines are indented by 24 spaces, the width of
    // "usage: ordela-directory ".
    QStringList lines{
        WrapWords(serve, 100, QString(24, u' '), u"usage: ordela-directory "_s).join(u'\n'),
        u"       ordela-directory import FILE.csv [--deploy FILE]"_s,
        u"       ordela-directory --version"_s,
        QString(),
        u"The fallback directory service of Ordela: serves lookups, or imports found numbers."_s,
        QString(),
    };
    for (const CommandOption& option : kOptions)
        AppendOptionHelp(lines, option);
    // The text ends with a newline.
    return lines.join(u'\n') + u'\n';
}

} // namespace ordela
