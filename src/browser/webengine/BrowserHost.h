// SPDX-License-Identifier: MIT
// The other end of HostedBrowser: the ordela-browser program's one object. It reads the caller's
// messages from one file descriptor, drives a WebEngineBrowser, and writes the browser's events and
// the profile's cookies to another.
#pragma once

#include "browser/BrowserLink.h"
#include "browser/webengine/WebEngineBrowser.h"

#include <QHash>
#include <QSocketNotifier>

class QNetworkCookie;
class QWebEngineProfile;

namespace ordela {

class BrowserHost final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(BrowserHost)
public:
    /// profile must outlive the host. It says hello at once. The application quits when the input
    /// ends, says quit, breaks the link (unknown, unreadable, another version), or when the output
    /// can no longer be written.
    BrowserHost(QWebEngineProfile* profile, int inputFd, int outputFd, PageWeight weight = PageWeight::Full);
    ~BrowserHost() override;

private:
    void readInput();
    void handle(const LinkMessage& message);
    void write(const QByteArray& bytes);
    /// Says why on stderr, and ends.
    void fail(const QString& why);
    void end(int exitCode = 0);

    QWebEngineProfile* m_profile;
    WebEngineBrowser m_browser;
    QSocketNotifier m_input;
    int m_outputFd;
    LinkReader m_reader;
    // This browser's request numbers → the caller's. A navigation's events may come for the last two.
    QHash<BrowserRequest, BrowserRequest> m_navigations;
    QList<BrowserRequest> m_recentNavigations;
    QHash<BrowserRequest, BrowserRequest> m_scripts;
    bool m_heardHello = false;
    bool m_ended = false;
};

/// Identifies a cookie as a browser does: by name, domain and path.
QString CookieKey(const QNetworkCookie& cookie);

} // namespace ordela
