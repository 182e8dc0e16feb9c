// SPDX-License-Identifier: MIT
#include "web/WebProgram.h"

#include "batch/BatchOptions.h"
#include "cli/DebugMessages.h"
#include "cli/ProgramOutput.h"
#include "cli/StopSignals.h"
#include "settings/DeploySettings.h"
#include "settings/SettingsLocations.h"
#include "web/WebJobs.h"
#include "web/WebLists.h"
#include "web/WebServer.h"
#include "web/WebSessions.h"
#include "web/WebUsers.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QLockFile>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace ordela {

using namespace Qt::StringLiterals;

namespace {

// Used both to prefix this program's messages and as the program name the argument parsers expect
// before the real arguments.
constexpr char kProgram[] = "ordela-web";

// Every line this program prints goes through here, including the serving and stopped notices, not
// only errors.
void PrintError(const QString& message)
{
    PrintProgramLine(kProgram, message);
}

const QString kDefaultUsers = u"/etc/ordela/web-users"_s;
const QString kDefaultState = u"/var/lib/ordela-web"_s;
const QString kDefaultDeploy = u"/etc/ordela/deploy.ini"_s;

bool IsLoopback(const QString& host)
{
    const QHostAddress address(host);
    return address.isLoopback();
}

// A password from standard input: asked twice without echo at a terminal, else the first line.
std::optional<QString> ReadPassword()
{
    // Only at a terminal is the password prompted, read without echo and confirmed. Piped input
    // gives just its first line.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    const auto readLine = [terminal](const char* prompt) -> std::optional<std::string> {
        termios saved{};
        if (terminal) {
            std::fputs(prompt, stderr);
            std::fflush(stderr);
            ::tcgetattr(STDIN_FILENO, &saved);
            termios quiet = saved;
            quiet.c_lflag &= tcflag_t(~ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
        std::string line;
        const bool ok = bool(std::getline(std::cin, line));
        if (terminal) {
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
            // Echo was off, so the user's Enter left no newline; this one keeps later output off
            // the prompt line.
            std::fputs("\n", stderr);
        }
        // A failed read returns nothing only when no characters came. A last line without a
        // newline is still taken as the password.
        if (!ok && line.empty())
            return std::nullopt;
        // Drops the carriage return that a CRLF line ending leaves on the password.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        return line;
    };
    const std::optional<std::string> first = readLine("Password: ");
    if (!first)
        return std::nullopt;
    if (terminal) {
        const std::optional<std::string> again = readLine("Password again: ");
        if (!again || *again != *first) {
            PrintError(u"the two passwords differ"_s);
            return std::nullopt;
        }
    }
    return QString::fromStdString(*first);
}

} // namespace

QString WebUsage()
{
    return u"usage: ordela-web [--listen HOST:PORT] [--state FOLDER] [--deploy FILE] [--users FILE]\n"
           "                  [--insecure-http] [--jobs N] [--max-shards N] [--proxy-file FILE]\n"
           "                  [--upload-limit MB] [--threads N] [--session-idle MINUTES]\n"
           "                  [--give-up-after DURATION] [--debug]\n"
           "       ordela-web user add NAME [--users FILE]     (the password from standard input)\n"
           "       ordela-web user remove NAME [--users FILE]\n"
           "       ordela-web user list [--users FILE]\n"
           "       ordela-web --version\n"
           "  --listen        the IPv4 address and port to serve on (default 127.0.0.1:8443)\n"
           "  --state         the jobs' folder (default /var/lib/ordela-web)\n"
           "  --deploy        the deployment settings, handed to every run; TlsCertificate and TlsKey of its\n"
           "                  [Directory] section make it serve HTTPS (default /etc/ordela/deploy.ini)\n"
           "  --users         the users file, mode 600 (default /etc/ordela/web-users)\n"
           "  --insecure-http serve plain HTTP on an address that is not loopback: passwords and lists\n"
           "                  cross the network readable\n"
           "  --jobs          jobs that run at once; the others wait in a queue (default 1)\n"
           "  --max-shards    the most ordela-batch processes one job may be split into (default 4)\n"
           "  --proxy-file    one proxy URL a line, handed to every run (shard K uses line K)\n"
           "  --upload-limit  the largest list that may be uploaded, in MB (default 50)\n"
           "  --threads       connections served at once, progress streams included (default 128)\n"
           "  --session-idle  a session ends after this many minutes without a request (default 30)\n"
           "  --give-up-after DURATION\n"
           "                  how long a job's row may wait while the sites do not answer before the job\n"
           "                  is 中断 (interrupted) and may be continued; handed to every run (default: the\n"
           "                  batch runner's 1h)\n"
           "Exit codes: 0 stopped by SIGINT or SIGTERM, 1 failure, 2 bad arguments or refused start.\n"_s;
}

int RunWebUserCommand(const QStringList& arguments)
{
    QCommandLineParser parser;
    // The default path applies unless --users is given; the command words themselves arrive as
    // positional arguments.
    const QCommandLineOption usersOption(u"users"_s, QString(), u"FILE"_s, kDefaultUsers);
    parser.addOption(usersOption);
    parser.addHelpOption();
    // The parser treats its first element as the program name, so one is put before the user
    // command's arguments.
    if (!parser.parse(QStringList{QString::fromLatin1(kProgram)} + arguments)) {
        PrintError(parser.errorText());
        return kWebExitRefused;
    }
    if (parser.isSet(u"help"_s)) {
        std::fputs(WebUsage().toLocal8Bit().constData(), stdout);
        return kWebExitDone;
    }
    const QStringList positional = parser.positionalArguments();
    const QString command = positional.value(0);
    const QString path = parser.value(usersOption);
    const bool named = command == u"add" || command == u"remove";
    // add and remove take exactly one NAME; list takes none. Anything else prints the short usage
    // and is refused.
    if (!(named && positional.size() == 2) && !(command == u"list" && positional.size() == 1)) {
        PrintError(u"usage: ordela-web user add|remove NAME [--users FILE], ordela-web user list [--users FILE]"_s);
        return kWebExitRefused;
    }
    WebUsersRead read = ReadUsersFile(path);
    // A missing users file is an error except for add, which then starts from no users and creates
    // the file.
    if (!read.ok() && !(read.missing && command == u"add")) {
        PrintError(read.errorString);
        return kWebExitRefused;
    }
    if (command == u"list") {
        for (const WebUser& user : std::as_const(read.users))
            std::printf("%s\n", user.name.toLocal8Bit().constData());
        return kWebExitDone;
    }
    const QString name = positional.at(1);
    if (!IsValidUserName(name)) {
        PrintError(u"a user name is 1 to 64 characters without blanks or ':'"_s);
        return kWebExitRefused;
    }
    const auto existing
        = std::find_if(read.users.begin(), read.users.end(), [&](const WebUser& u) { return u.name == name; });
    if (command == u"remove") {
        if (existing == read.users.end()) {
            PrintError(u"there is no user %1 in %2"_s.arg(name, path));
            return kWebExitRefused;
        }
        read.users.erase(existing);
    } else {
        const std::optional<QString> password = ReadPassword();
        // The minimum of 8 counts QString units, that is UTF-16 code units, not bytes.
        if (!password || password->size() < 8) {
            PrintError(u"no password given, or one shorter than 8 characters"_s);
            return kWebExitRefused;
        }
        const QByteArray hash = HashPassword(*password);
        if (hash.isEmpty()) {
            PrintError(u"cannot hash the password"_s);
            return kWebExitFailed;
        }
        // Adding a name that already exists replaces its hash, so add also changes a user's
        // password.
        if (existing != read.users.end())
            existing->hash = hash; // a new password for a user who is there
        else
            read.users.append(WebUser{name, hash});
    }
    // add and remove both end by rewriting the whole file from the edited list.
    if (const QString error = WriteUsersFile(path, read.users); !error.isEmpty()) {
        PrintError(u"cannot write the users file: "_s + error);
        return kWebExitFailed;
    }
    PrintError(command == u"add" ? u"user %1 saved in %2"_s.arg(name, path)
                                 : u"user %1 removed from %2"_s.arg(name, path));
    return kWebExitDone;
}

int RunWebServer(const QStringList& arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption listen(u"listen"_s, QString(), u"HOST:PORT"_s, u"127.0.0.1:8443"_s);
    const QCommandLineOption state(u"state"_s, QString(), u"FOLDER"_s, kDefaultState);
    const QCommandLineOption deploy(u"deploy"_s, QString(), u"FILE"_s);
    const QCommandLineOption users(u"users"_s, QString(), u"FILE"_s, kDefaultUsers);
    const QCommandLineOption insecure(u"insecure-http"_s, QString());
    const QCommandLineOption jobs(u"jobs"_s, QString(), u"N"_s, u"1"_s);
    const QCommandLineOption maxShards(u"max-shards"_s, QString(), u"N"_s, u"4"_s);
    const QCommandLineOption proxyFile(u"proxy-file"_s, QString(), u"FILE"_s);
    const QCommandLineOption uploadLimit(u"upload-limit"_s, QString(), u"MB"_s, u"50"_s);
    const QCommandLineOption threads(u"threads"_s, QString(), u"N"_s, u"128"_s);
    const QCommandLineOption sessionIdle(u"session-idle"_s, QString(), u"MINUTES"_s, u"30"_s);
    const QCommandLineOption giveUpAfter(u"give-up-after"_s, QString(), u"DURATION"_s);
    const QCommandLineOption debug(u"debug"_s, QString());
    const QCommandLineOption help(QStringList{u"help"_s, u"h"_s}, QString());
    parser.addOptions({listen, state, deploy, users, insecure, jobs, maxShards, proxyFile, uploadLimit, threads,
                       sessionIdle, giveUpAfter, debug, help});
    const auto refuse = [](const QString& message) {
        PrintError(message);
        return kWebExitRefused;
    };
    if (!parser.parse(QStringList{QString::fromLatin1(kProgram)} + arguments))
        return refuse(parser.errorText() + u"\n"_s + WebUsage());
    if (parser.isSet(help)) {
        std::fputs(WebUsage().toLocal8Bit().constData(), stdout);
        return kWebExitDone;
    }
    if (!parser.positionalArguments().isEmpty())
        return refuse(u"unknown command %1\n"_s.arg(parser.positionalArguments().constFirst()) + WebUsage());
    if (parser.isSet(debug))
        ShowDebugMessages();

    // Accepts only a whole number within [low, high]. On failure it names the option, for example
    // "--jobs expects a number from 1 to 64", and gives nullopt.
    const auto number = [&](const QCommandLineOption& option, int low, int high) -> std::optional<int> {
        bool ok = false;
        const int value = parser.value(option).toInt(&ok);
        if (!ok || value < low || value > high) {
            PrintError(u"--%1 expects a number from %2 to %3"_s.arg(option.names().constFirst()).arg(low).arg(high));
            return std::nullopt;
        }
        return value;
    };
    WebServerOptions serverOptions;
    const QString listenValue = parser.value(listen);
    // Splits at the last colon, so "[::1]:8443" leaves "[::1]" as the host. A missing colon (-1)
    // or an empty host as in ":8443" (0) is caught by colon <= 0.
    const qsizetype colon = listenValue.lastIndexOf(u':');
    bool portOk = false;
    serverOptions.host = listenValue.left(colon);
    if (serverOptions.host.startsWith(u'[') && serverOptions.host.endsWith(u']'))
        serverOptions.host = serverOptions.host.mid(1, serverOptions.host.size() - 2); // [::1]:8443
    if (serverOptions.host == u"localhost")
        serverOptions.host = u"127.0.0.1"_s;
    serverOptions.port = listenValue.mid(colon + 1).toInt(&portOk);
    // Port 0 passes the range; the port actually bound is what server.port() reports in the
    // serving line.
    if (colon <= 0 || !portOk || serverOptions.port < 0 || serverOptions.port > 65535)
        return refuse(u"--listen expects HOST:PORT, for example 127.0.0.1:8443"_s);
    // All five are read before any check, so every bad option gets its own message in one go.
    const std::optional<int> jobCount = number(jobs, 1, 64);
    const std::optional<int> shardCount = number(maxShards, 1, 64);
    const std::optional<int> uploadMb = number(uploadLimit, 1, 4096);
    const std::optional<int> threadCount = number(threads, 8, 1024);
    const std::optional<int> idleMinutes = number(sessionIdle, 1, 7 * 24 * 60);
    if (!jobCount || !shardCount || !uploadMb || !threadCount || !idleMinutes)
        return kWebExitRefused;
    serverOptions.threads = *threadCount;
    // Megabytes to bytes: the default 50 gives 52,428,800.
    serverOptions.uploadLimit = qint64(*uploadMb) * 1024 * 1024;

    // The deployment settings: the runs get them, and the server its certificate.
    const QString deployPath
        = QFileInfo(parser.isSet(deploy) ? parser.value(deploy) : kDefaultDeploy).absoluteFilePath();
    const DeployLoadResult loaded = LoadDeploySettings(deployPath);
    // The runs read the same file: a file they would refuse is refused here, before any job waits.
    const DeployRefusal refusal = CheckDeploySettings(
        loaded, parser.isSet(deploy) ? DeployFileNeed::MustExist : DeployFileNeed::DefaultsWhenMissing);
    if (refusal.refused())
        return refuse(refusal.english.trimmed());
    // The certificate and key come only from a file that was found. Without one, the server can
    // serve only plain HTTP.
    if (loaded.fileFound) {
        serverOptions.tlsCertificate = loaded.settings.directory.tlsCertificate;
        serverOptions.tlsKey = loaded.settings.directory.tlsKey;
    }
    serverOptions.tlsLibraryFolders = QStringList{QCoreApplication::applicationDirPath(),
                                                  QFileInfo(CurrentSettingsLocations().browserProgram).absolutePath()};
    // Plain HTTP is refused on any host other than loopback unless --insecure-http is given.
    if (serverOptions.tlsCertificate.isEmpty() && !IsLoopback(serverOptions.host) && !parser.isSet(insecure))
        return refuse(
            u"%1 is not a loopback address and %2 sets no TlsCertificate and TlsKey: passwords would cross "
            "the network readable. Set both in [Directory], or serve on 127.0.0.1, or give --insecure-http"_s.arg(
                serverOptions.host, deployPath));

    WebUserBase userBase(parser.value(users));
    if (const QString error = userBase.load(); !error.isEmpty())
        return refuse(error);

    const QString stateFolder = QFileInfo(parser.value(state)).absoluteFilePath();
    if (!QDir().mkpath(stateFolder))
        return refuse(u"cannot make the state folder %1"_s.arg(stateFolder));
    // One server a state folder: two would both start the queued jobs.
    QLockFile lock(QDir(stateFolder).filePath(u"ordela-web.lock"_s));
    // A stale time of 0 means the lock's age alone never makes it stale: a second server is
    // refused however long the first has run. tryLock(0) answers at once instead of waiting.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        qint64 pid = 0;
        // The holder's pid is read only to name it in the refusal.
        lock.getLockInfo(&pid, nullptr, nullptr);
        return refuse(u"another ordela-web (pid %1) serves the state folder %2"_s.arg(pid).arg(stateFolder));
    }

    WebJobSettings jobSettings;
    jobSettings.stateFolder = stateFolder;
    // The batch runner is looked for beside this program, not on PATH.
    jobSettings.batchProgram = QDir(QCoreApplication::applicationDirPath()).filePath(u"ordela-batch"_s);
    // An empty deploy path means the runs get no deployment file when none was found.
    jobSettings.deployPath = loaded.fileFound ? deployPath : QString();
    jobSettings.proxyFile = parser.isSet(proxyFile) ? QFileInfo(parser.value(proxyFile)).absoluteFilePath() : QString();
    jobSettings.maxRunningJobs = *jobCount;
    jobSettings.maxShards = *shardCount;
    if (parser.isSet(giveUpAfter)) {
        const std::optional<qint64> ms = ParseDuration(parser.value(giveUpAfter));
        if (!ms)
            return refuse(u"--give-up-after expects seconds, or a number with s, m or h (90, 90s, 15m, 2h)"_s);
        // The parsed milliseconds are floored to whole seconds, with at least 1, because a setting
        // of 0 would hand the runs nothing and leave them at the batch runner's own limit.
        jobSettings.giveUpAfterSeconds = std::max<qint64>(1, *ms / 1000);
    }
    if (!QFileInfo(jobSettings.batchProgram).isExecutable())
        return refuse(u"%1 is missing; install ordela again"_s.arg(jobSettings.batchProgram));
    if (!jobSettings.proxyFile.isEmpty() && !QFileInfo(jobSettings.proxyFile).isReadable())
        return refuse(u"the proxy file %1 cannot be read"_s.arg(jobSettings.proxyFile));

    // With SIGPIPE ignored, a write to a connection the client closed fails with an error instead
    // of ending the server.
    std::signal(SIGPIPE, SIG_IGN);
    StopSignals stopSignals;
    // SIGINT or SIGTERM ends exec() below, which leads into the orderly stop.
    QObject::connect(&stopSignals, &StopSignals::received, [] { QCoreApplication::quit(); });
    if (!stopSignals.install())
        return refuse(u"cannot set up signal handling"_s);

    // Jobs are loaded, and the runs still going taken up, before the server accepts any request
    // that could ask for them.
    WebJobs jobManager(jobSettings);
    if (const QString error = jobManager.load(); !error.isEmpty())
        return refuse(error);
    WebSessions sessions(qint64(*idleMinutes) * 60 * 1000);
    LoginThrottle throttle;
    WebLists lists(stateFolder);
    // The server keeps pointers to these parts. They are declared before it, so they are destroyed
    // after it.
    WebServer server(serverOptions, WebParts{&userBase, &sessions, &throttle, &lists, &jobManager});
    if (const QString error = server.start(); !error.isEmpty())
        return refuse(error);
    PrintError(u"serving %1://%2:%3/ with jobs in %4"_s.arg(server.isTls() ? u"https"_s : u"http"_s, serverOptions.host)
                   .arg(server.port())
                   .arg(stateFolder));
    const int code = QCoreApplication::exec();
    // The requests under way may wait for the manager: it goes on answering while they end.
    jobManager.stop();
    // server.stop() runs on another thread while this one spins an event loop. Requests still
    // under way may wait in call() for work on this thread, and without the loop they and the stop
    // would wait on each other.
    QEventLoop loop;
    std::thread stopper([&] {
        server.stop();
        // A queued quit, posted to this thread's loop, ends loop.exec() once the server has fully
        // stopped.
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    stopper.join();
    PrintError(u"stopped; running jobs go on and are taken up at the next start"_s);
    // exec() gives 0 after the stop signal's quit; any other code is reported as a failure.
    return code == 0 ? kWebExitDone : kWebExitFailed;
}

} // namespace ordela
