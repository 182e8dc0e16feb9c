// SPDX-License-Identifier: MIT
#include "settings/SettingsLocations.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace ordela;

namespace {

struct LocationCase
{
    const char* name;
    const char* executableFolder;
    bool writable;
    QStringList existingFiles;
    const char* xdgConfigHome;
    bool portable;
    const char* settingsFolder; // also the work folder
    const char* deployPath;
};

class SettingsLocationsChoice : public ::testing::TestWithParam<LocationCase>
{};

TEST_P(SettingsLocationsChoice, PicksTheFolders)
{
    const LocationCase& c = GetParam();
    SettingsLocationFacts facts;
    facts.executableFolder = QString::fromUtf8(c.executableFolder);
    facts.executableFolderWritable = c.writable;
    facts.systemProgramFolders = QStringList{QStringLiteral("/usr/bin"), QStringLiteral("/usr/local/bin/")};
    facts.systemConfigFolder = QStringLiteral("/etc/ordela");
    facts.home = QStringLiteral("/home/yamada");
    facts.xdgConfigHome = QString::fromUtf8(c.xdgConfigHome);
    const QSet<QString> files(c.existingFiles.cbegin(), c.existingFiles.cend());
    facts.isFile = [&files](const QString& path) { return files.contains(path); };

    const SettingsLocations locations = ChooseSettingsLocations(facts);
    EXPECT_EQ(locations.portable, c.portable);
    EXPECT_EQ(locations.settingsFolder, QString::fromUtf8(c.settingsFolder));
    EXPECT_EQ(locations.workFolder, QString::fromUtf8(c.settingsFolder));
    EXPECT_EQ(locations.deployPath, QString::fromUtf8(c.deployPath));
}

const QString kUserDeploy = QStringLiteral("/home/yamada/.config/ordela/deploy.ini");

INSTANTIATE_TEST_SUITE_P(
    Forms, SettingsLocationsChoice,
    ::testing::Values(
        // Portable: the build folder, a copy on a stick, a shared folder that already has its files.
        LocationCase{"BuildFolder",
                     "/work/ordela/build/bin",
                     true,
                     {},
                     "",
                     true,
                     "/work/ordela/build/bin",
                     "/work/ordela/build/bin/deploy.ini"},
        LocationCase{"ReadOnlyFolderWithSettings",
                     "/media/stick/ordela",
                     false,
                     {QStringLiteral("/media/stick/ordela/vesk.ini")},
                     "",
                     true,
                     "/media/stick/ordela",
                     "/media/stick/ordela/deploy.ini"},
        LocationCase{"ReadOnlyFolderWithDeploy",
                     "/srv/ordela/",
                     false,
                     {QStringLiteral("/srv/ordela/deploy.ini")},
                     "",
                     true,
                     "/srv/ordela",
                     "/srv/ordela/deploy.ini"},
        // The user's own deploy.ini does not draw a portable copy away from its folder.
        LocationCase{"PortableIgnoresUserDeploy",
                     "/opt/tools/ordela",
                     true,
                     {kUserDeploy},
                     "",
                     true,
                     "/opt/tools/ordela",
                     "/opt/tools/ordela/deploy.ini"},
        // Installed: /usr/bin, also when root may write it, and any folder the user cannot write.
        LocationCase{"InstalledAsUser",
                     "/usr/bin",
                     false,
                     {},
                     "",
                     false,
                     "/home/yamada/.config/ordela",
                     "/etc/ordela/deploy.ini"},
        LocationCase{"InstalledAsRoot",
                     "/usr/bin",
                     true,
                     {},
                     "",
                     false,
                     "/home/yamada/.config/ordela",
                     "/etc/ordela/deploy.ini"},
        LocationCase{"SystemFolderWrittenWithSlash",
                     "/usr/local/bin",
                     true,
                     {},
                     "",
                     false,
                     "/home/yamada/.config/ordela",
                     "/etc/ordela/deploy.ini"},
        LocationCase{"ReadOnlyFolderWithoutFiles",
                     "/opt/ordela/bin",
                     false,
                     {},
                     "",
                     false,
                     "/home/yamada/.config/ordela",
                     "/etc/ordela/deploy.ini"},
        LocationCase{"InstalledWithUserDeploy",
                     "/usr/bin",
                     false,
                     {kUserDeploy},
                     "",
                     false,
                     "/home/yamada/.config/ordela",
                     "/home/yamada/.config/ordela/deploy.ini"},
        LocationCase{"XdgConfigHome",
                     "/usr/bin",
                     false,
                     {QStringLiteral("/xdg/config/ordela/deploy.ini"), kUserDeploy},
                     "/xdg/config/",
                     false,
                     "/xdg/config/ordela",
                     "/xdg/config/ordela/deploy.ini"},
        LocationCase{"XdgConfigHomeWithoutDeploy",
                     "/usr/bin",
                     false,
                     {kUserDeploy},
                     "/xdg/config",
                     false,
                     "/xdg/config/ordela",
                     "/etc/ordela/deploy.ini"},
        // The base directory specification: a relative value is invalid and ignored.
        LocationCase{"RelativeXdgConfigHomeIgnored",
                     "/usr/bin",
                     false,
                     {},
                     "config",
                     false,
                     "/home/yamada/.config/ordela",
                     "/etc/ordela/deploy.ini"}),
    [](const ::testing::TestParamInfo<LocationCase>& info) { return std::string(info.param.name); });

// The browser program beside the running one wins (the build folder, a portable copy); else the
// installation's libexec folder, reached from the executable's folder wherever the prefix is.
TEST(SettingsLocations, BrowserProgram)
{
    struct Case
    {
        const char* executableFolder;
        bool beside;
        const char* expected;
    };
    const Case cases[] = {
        {"/work/ordela/build/bin", true, "/work/ordela/build/bin/ordela-browser"},
        {"/usr/bin", false, "/usr/libexec/ordela/ordela-browser"},
        {"/opt/moved/bin/", false, "/opt/moved/libexec/ordela/ordela-browser"},
        {"/media/stick/ordela", true, "/media/stick/ordela/ordela-browser"},
    };
    for (const Case& c : cases) {
        SettingsLocationFacts facts;
        facts.executableFolder = QString::fromUtf8(c.executableFolder);
        facts.libexecFromExecutable = QStringLiteral("../libexec/ordela");
        facts.home = QStringLiteral("/home/yamada");
        const QString beside = QDir(QDir::cleanPath(facts.executableFolder)).filePath(QStringLiteral("ordela-browser"));
        facts.isFile = [&](const QString& path) { return c.beside && path == beside; };
        EXPECT_EQ(ChooseSettingsLocations(facts).browserProgram, QString::fromUtf8(c.expected)) << c.executableFolder;
    }
}

TEST(SettingsLocations, InstalledFoldersAreMadePrivate)
{
    QTemporaryDir home;
    SettingsLocations locations;
    locations.portable = false;
    locations.settingsFolder = home.filePath(QStringLiteral(".config/ordela"));
    locations.workFolder = locations.settingsFolder;
    EXPECT_EQ(MakeSettingsFolders(locations), QString());
    const QFileInfo folder(locations.settingsFolder);
    ASSERT_TRUE(folder.isDir());
    EXPECT_EQ(folder.permissions()
                  & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
                     | QFile::ExeOther),
              QFile::Permissions());
    EXPECT_EQ(MakeSettingsFolders(locations), QString()); // an existing folder is fine
}

TEST(SettingsLocations, FolderThatCannotBeMadeIsNamed)
{
    QTemporaryDir home;
    QFile blocker(home.filePath(QStringLiteral(".config")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
    blocker.close();
    SettingsLocations locations;
    locations.portable = false;
    locations.settingsFolder = home.filePath(QStringLiteral(".config/ordela"));
    locations.workFolder = locations.settingsFolder;
    EXPECT_EQ(MakeSettingsFolders(locations), QStringLiteral("cannot create the folder ") + locations.settingsFolder);
}

TEST(SettingsLocations, PortableFoldersAreLeftAlone)
{
    QTemporaryDir dir;
    SettingsLocations locations;
    locations.settingsFolder = dir.filePath(QStringLiteral("gone"));
    locations.workFolder = locations.settingsFolder;
    EXPECT_EQ(MakeSettingsFolders(locations), QString());
    EXPECT_FALSE(QFileInfo::exists(locations.settingsFolder));
}

} // namespace
