// SPDX-License-Identifier: MIT
#include "settings/SettingsLocations.h"

#include "settings/AppSettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <unistd.h>

// Set by the build for this file only: the folders of an installation made with this build.
#ifndef ORDELA_INSTALL_BINDIR
#define ORDELA_INSTALL_BINDIR "/usr/bin"
#endif
#ifndef ORDELA_INSTALL_LIBEXEC_FROM_BINDIR
#define ORDELA_INSTALL_LIBEXEC_FROM_BINDIR "../libexec/ordela"
#endif
#ifndef ORDELA_INSTALL_SYSCONFDIR
#define ORDELA_INSTALL_SYSCONFDIR "/etc"
#endif

namespace ordela {
namespace {

const QString kDeployFile = QStringLiteral("deploy.ini");
const QString kFolderName = QStringLiteral("ordela");
const QString kBrowserProgram = QStringLiteral("ordela-browser");

QString BrowserProgram(const SettingsLocationFacts& facts)
{
    const QDir here(QDir::cleanPath(facts.executableFolder));
    const QString beside = here.filePath(kBrowserProgram);
    if (facts.isFile(beside))
        return beside;
    return QDir::cleanPath(QDir(here.filePath(facts.libexecFromExecutable)).filePath(kBrowserProgram));
}

} // namespace

SettingsLocations ChooseSettingsLocations(const SettingsLocationFacts& facts)
{
    const QString executableFolder = QDir::cleanPath(facts.executableFolder);
    const QDir beside(executableFolder);
    const bool holdsFile
        = facts.isFile(SettingsFilePath(executableFolder)) || facts.isFile(beside.filePath(kDeployFile));
    bool systemFolder = false;
    for (const QString& folder : facts.systemProgramFolders)
        systemFolder = systemFolder || QDir::cleanPath(folder) == executableFolder;

    SettingsLocations locations;
    locations.browserProgram = BrowserProgram(facts);
    if (holdsFile || (facts.executableFolderWritable && !systemFolder)) {
        locations.portable = true;
        locations.settingsFolder = executableFolder;
        locations.workFolder = executableFolder;
        locations.deployPath = beside.filePath(kDeployFile);
        return locations;
    }

    // XDG Base Directory: a value that is not an absolute path is invalid and must be ignored.
    const QString configHome = QDir::isAbsolutePath(facts.xdgConfigHome)
        ? facts.xdgConfigHome
        : QDir(facts.home).filePath(QStringLiteral(".config"));
    const QString userFolder = QDir::cleanPath(QDir(configHome).filePath(kFolderName));
    const QString userDeploy = QDir(userFolder).filePath(kDeployFile);
    locations.portable = false;
    locations.settingsFolder = userFolder;
    locations.workFolder = userFolder;
    locations.deployPath = facts.isFile(userDeploy) ? userDeploy : QDir(facts.systemConfigFolder).filePath(kDeployFile);
    return locations;
}

SettingsLocationFacts CurrentSettingsLocationFacts()
{
    SettingsLocationFacts facts;
    facts.executableFolder = QCoreApplication::applicationDirPath();
    facts.executableFolderWritable = ::access(QFile::encodeName(facts.executableFolder).constData(), W_OK) == 0;
    facts.systemProgramFolders = QStringList{QStringLiteral(ORDELA_INSTALL_BINDIR), QStringLiteral("/usr/bin"),
                                             QStringLiteral("/usr/local/bin"), QStringLiteral("/bin")};
    facts.systemConfigFolder = QDir(QStringLiteral(ORDELA_INSTALL_SYSCONFDIR)).filePath(kFolderName);
    facts.home = QDir::homePath();
    facts.xdgConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    facts.libexecFromExecutable = QStringLiteral(ORDELA_INSTALL_LIBEXEC_FROM_BINDIR);
    facts.isFile = [](const QString& path) { return QFileInfo(path).isFile(); };
    return facts;
}

SettingsLocations CurrentSettingsLocations()
{
    return ChooseSettingsLocations(CurrentSettingsLocationFacts());
}

QString MakeSettingsFolders(const SettingsLocations& locations)
{
    if (locations.portable)
        return {};
    // The XDG Base Directory specification asks for 0700 on a folder it has to create: deploy.ini
    // there holds the service's credentials.
    for (const QString& folder : {locations.settingsFolder, locations.workFolder}) {
        if (QFileInfo(folder).isDir())
            continue;
        const QString parent = QFileInfo(folder).absolutePath();
        if (!QDir().mkpath(parent) || !QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
            return QStringLiteral("cannot create the folder %1").arg(folder);
    }
    return {};
}

} // namespace ordela
