// SPDX-License-Identifier: MIT
// ordela-directory: serves the fallback directory, or imports found numbers into it.
//   ordela-directory [--deploy FILE] [--workers N] [--connections-per-address N] [--quiet] [--debug]
//   ordela-directory import FILE.csv [--deploy FILE]
#include "cli/DebugMessages.h"
#include "cli/ProgramOutput.h"
#include "cli/StopSignals.h"
#include "service/DirectoryImport.h"
#include "service/DirectoryOptions.h"
#include "service/DirectoryServer.h"
#include "service/DirectoryStore.h"
#include "settings/DeploySettings.h"
#include "settings/ProgramVersion.h"
#include "settings/SettingsLocations.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostInfo>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>

using namespace ordela;

namespace {

// Exit codes. 2: a setting that cannot be used; starting again would not mend it, and the unit does
// not. 75 (EX_TEMPFAIL of sysexits.h): something the settings name is not there yet (the database
// refuses connections, the Listen address is not configured), which passes by itself; the unit
// starts the service again after a pause, within its start limit.
constexpr int kExitStartup = 2;
constexpr int kExitNotYetAvailable = 75;
constexpr int kExitImportFailed = 1;

constexpr char kProgram[] = "ordela-directory";

void PrintError(const QString& message)
{
    PrintProgramLine(kProgram, message);
}

void PrintInfo(const QString& message)
{
    PrintProgramLine(kProgram, message);
}

// A thousand idle connections need more descriptors than the usual soft limit of 1024.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// What the service takes from deploy.ini: its own section, and from [Deploy] the credentials it
// shares with the runs that query it.
struct ServiceSettings
{
    DirectorySettings directory;
    ServiceCredentials credentials;
};

std::optional<ServiceSettings> LoadSettings(const QString& path)
{
    const DeployLoadResult loaded = LoadDeploySettings(path);
    // The service has no defaults for the credentials and the salt it shares with the runs.
    if (const DeployRefusal refusal = CheckDeploySettings(loaded, DeployFileNeed::MustExist); refusal.refused()) {
        PrintError(refusal.english);
        return std::nullopt;
    }
    const RunSettings& run = loaded.settings.run;
    return ServiceSettings{loaded.settings.directory,
                           ServiceCredentials{run.serviceUser, run.servicePassword, run.serviceSalt}};
}

int RunImport(const QString& csvPath, const DirectorySettings& settings)
{
    DirectoryStoreOpen opened = OpenDirectoryStore(settings.databaseLocation, QStringLiteral("ordela-import"));
    if (!opened.store) {
        PrintError(opened.errorString);
        return kExitStartup;
    }
    if (!opened.store->ensureSchema()) {
        PrintError(opened.store->errorString());
        return kExitStartup;
    }
    const ImportResult result
        = ImportDirectoryFile(csvPath, *opened.store, QDateTime::currentMSecsSinceEpoch(),
                              [](qint64 lines) { PrintInfo(QStringLiteral("%1 lines read").arg(lines)); });
    if (!result.ok) {
        PrintError(result.errorString);
        return kExitImportFailed;
    }
    const ImportSummary& s = result.summary;
    const QByteArray summary = QStringLiteral("imported %1: %2 added, %3 updated, %4 unchanged, %5 skipped "
                                              "(%6 without a telephone number, %7 unusable)\n")
                                   .arg(csvPath)
                                   .arg(s.added)
                                   .arg(s.updated)
                                   .arg(s.unchanged)
                                   .arg(s.skipped())
                                   .arg(s.skippedNoPhone)
                                   .arg(s.skippedUnusable)
                                   .toLocal8Bit();
    std::fwrite(summary.constData(), 1, size_t(summary.size()), stdout);
    return 0;
}

int RunServer(const DirectorySettings& settings, const ServiceCredentials& credentials, int workers, int perAddress,
              bool quiet)
{
    QHostAddress address;
    if (!address.setAddress(settings.listenHost)) {
        const QHostInfo info = QHostInfo::fromName(settings.listenHost);
        if (info.addresses().isEmpty()) {
            // A name that does not exist is a wrong setting; a name server that does not answer yet
            // is not.
            const bool mayPass = info.error() != QHostInfo::HostNotFound;
            PrintError(QStringLiteral("[Directory] Listen names the host %1, which cannot be resolved%2")
                           .arg(settings.listenHost, mayPass ? u" now: " + info.errorString() : QString()));
            return mayPass ? kExitNotYetAvailable : kExitStartup;
        }
        address = info.addresses().constFirst();
    }

    DirectoryServerOptions options;
    options.address = address;
    options.port = settings.listenPort;
    options.databaseLocation = settings.databaseLocation;
    options.credentials = credentials;
    options.tlsCertificatePath = settings.tlsCertificate;
    options.tlsKeyPath = settings.tlsKey;
    options.workers = workers;
    options.maxConnectionsPerAddress = perAddress;
    options.log = quiet ? nullptr : stdout;

    StopSignals stopSignals;
    QObject::connect(&stopSignals, &StopSignals::received, [] { QCoreApplication::quit(); });
    if (!stopSignals.install()) {
        PrintError(QStringLiteral("cannot set up signal handling"));
        return kExitStartup;
    }
    std::signal(SIGPIPE, SIG_IGN);

    DirectoryServer server;
    if (!server.start(options)) {
        if (server.failureMayPass()) {
            PrintError(server.errorString()
                       + QStringLiteral(" (not available yet; exit code %1)").arg(kExitNotYetAvailable));
            return kExitNotYetAvailable;
        }
        PrintError(server.errorString());
        return kExitStartup;
    }
    const QString where
        = IsPostgresLocation(settings.databaseLocation) ? QStringLiteral("PostgreSQL") : settings.databaseLocation;
    PrintInfo(QStringLiteral("serving %1://%2:%3/ from %4 with %5 threads")
                  .arg(server.isTls() ? u"https" : u"http", settings.listenHost)
                  .arg(server.port())
                  .arg(where)
                  .arg(workers));
    const int code = QCoreApplication::exec();
    server.stop();
    PrintInfo(QStringLiteral("stopped"));
    return code;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ordela-directory"));
    RaiseDescriptorLimit();

    const Result<DirectoryOptions> parsed = ParseDirectoryOptions(QCoreApplication::arguments().mid(1));
    if (!parsed) {
        PrintError(parsed.error());
        std::fputs(DirectoryUsage().toLocal8Bit().constData(), stderr);
        return kExitStartup;
    }
    const DirectoryOptions& options = *parsed;
    if (options.helpRequested) {
        std::fputs(DirectoryUsage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (options.versionRequested) {
        std::printf("ordela-directory %s\n", qPrintable(ProgramVersion()));
        return 0;
    }
    if (options.debug)
        ShowDebugMessages();

    const QString deployPath
        = options.deployPath.isEmpty() ? CurrentSettingsLocations().deployPath : options.deployPath;
    if (!options.importPath.isEmpty()) {
        const auto settings = LoadSettings(deployPath);
        if (!settings)
            return kExitStartup;
        return RunImport(options.importPath, settings->directory);
    }

    const auto settings = LoadSettings(deployPath);
    if (!settings)
        return kExitStartup;
    return RunServer(settings->directory, settings->credentials, options.workers, options.connectionsPerAddress,
                     options.quiet);
}
