// SPDX-License-Identifier: MIT
#include "browser/webengine/SharedBrowserProfile.h"

#include "settings/BrowserProfileLock.h"

#include <QWebEngineProfile>

namespace ordela {

namespace {

QWebEngineProfile* g_current = nullptr;

} // namespace

SharedBrowserProfile::SharedBrowserProfile(const QString& storageFolder)
{
    Q_ASSERT_X(!g_current, "SharedBrowserProfile", "only one profile may exist at a time");
    // For the user alone: the profile holds the user's browsing state. A folder that cannot be made
    // shows when the engine cannot write to it.
    MakeBrowserProfileFolder(storageFolder);
    // A named profile keeps its state on disk; the folder is set before any page uses the profile.
    m_profile = std::make_unique<QWebEngineProfile>(QStringLiteral("Ordela"));
    m_profile->setPersistentStoragePath(storageFolder);
    m_profile->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    // The HTTP cache in memory only: the engine keeps permanent redirects in it, and one kept on disk
    // sent every later run on this profile to where the site once pointed, without asking the site.
    // Within one process the navigations ask past the cache (WebEngineBrowser::navigate): with no
    // cache at all, or after clearHttpCache(), loads in this Qt did not end.
    m_profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    g_current = m_profile.get();
}

SharedBrowserProfile::~SharedBrowserProfile()
{
    g_current = nullptr;
}

QWebEngineProfile* SharedBrowserProfile::profile() const
{
    return m_profile.get();
}

QString SharedBrowserProfile::storageFolder() const
{
    return m_profile->persistentStoragePath();
}

QWebEngineProfile* SharedBrowserProfile::current()
{
    return g_current;
}

QString SharedBrowserProfile::DefaultStorageFolder()
{
    return DefaultBrowserProfileFolder();
}

} // namespace ordela
