// SPDX-License-Identifier: MIT
// The one browser profile of the program: the hidden browser and the access check window's view both
// use it, so cookies and other site state set in one are seen by the other.
#pragma once

#include <QString>

#include <memory>

class QWebEngineProfile;

namespace ordela {

// Owns the profile "Ordela" for as long as it lives. Create exactly one, after the application object
// and before any page, and let it outlive every page made on it (in main(), right after the
// application object, is the natural place):
//
//     ConfigureWebEngineEnvironment();
//     QApplication app(argc, argv);
//     SharedBrowserProfile profile;                    // or SharedBrowserProfile(temporaryDir.path())
//     WebEngineBrowser browser(profile.profile());     // the visible view: new
//     QWebEnginePage(SharedBrowserProfile::current(), view)
class SharedBrowserProfile final
{
    Q_DISABLE_COPY_MOVE(SharedBrowserProfile)
public:
    // storageFolder holds cookies and local storage; made when missing. The HTTP cache is in memory.
    explicit SharedBrowserProfile(const QString& storageFolder = DefaultStorageFolder());
    ~SharedBrowserProfile();

    QWebEngineProfile* profile() const;
    QString storageFolder() const;

    // The profile of the SharedBrowserProfile that is alive now, or nullptr.
    static QWebEngineProfile* current();
    // <local application data>/ordela/browser, e.g. ~/.local/share/ordela/browser.
    static QString DefaultStorageFolder();

private:
    std::unique_ptr<QWebEngineProfile> m_profile;
};

} // namespace ordela
