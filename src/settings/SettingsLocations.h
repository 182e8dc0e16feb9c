// SPDX-License-Identifier: MIT
// Where the programs keep their files. A portable copy keeps them beside its executable, as the
// programs always did; an installed program cannot write its own folder (/usr/bin) and follows the
// XDG base directories instead, with the system's deploy.ini as the fallback.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>

namespace ordela {

struct SettingsLocations
{
    bool portable = true;
    QString settingsFolder; // vesk.ini
    QString workFolder;     // tmp.dat and the piece logs
    QString deployPath;     // deploy.ini
    QString browserProgram; // ordela-browser, the batch runner's browser process
};

/// What the choice depends on, gathered from the running process by CurrentSettingsLocations().
struct SettingsLocationFacts
{
    QString executableFolder;
    bool executableFolderWritable = false;
    /// Folders that are never a portable copy's, even when writable (root may write /usr/bin).
    QStringList systemProgramFolders;
    QString systemConfigFolder; // holds the system's deploy.ini, e.g. /etc/ordela
    QString home;               // $HOME
    QString xdgConfigHome;      // $XDG_CONFIG_HOME, may be empty or relative (then ignored)
    /// Where an installation keeps its helper programs, relative to the executable's folder
    /// (e.g. ../libexec/ordela), so that an installation moved to another prefix still finds them.
    QString libexecFromExecutable;
    std::function<bool(const QString& path)> isFile;
};

/// The one place that decides between the two forms. Portable: the executable's folder already
/// holds vesk.ini or deploy.ini, or it is writable and not a system program folder. Installed:
/// vesk.ini, tmp.dat and the piece logs in $XDG_CONFIG_HOME/ordela (default ~/.config/ordela);
/// deploy.ini from there when it exists, else from the system config folder.
/// ordela-browser: beside the executable when it is there (the build folder, a portable copy),
/// else in the installation's libexec folder.
SettingsLocations ChooseSettingsLocations(const SettingsLocationFacts& facts);

/// The facts of this process: the executable's folder, the environment and the install paths it
/// was built for.
SettingsLocationFacts CurrentSettingsLocationFacts();

/// ChooseSettingsLocations(CurrentSettingsLocationFacts()).
SettingsLocations CurrentSettingsLocations();

/// Creates the settings and work folders of an installed program (a portable copy's exist).
/// Returns an English error naming the folder, or an empty string.
QString MakeSettingsFolders(const SettingsLocations& locations);

} // namespace ordela
