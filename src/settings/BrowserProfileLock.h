// SPDX-License-Identifier: MIT
// The browser profile folder belongs to one process at a time: two engines writing one profile
// (cookies, the visited-links table, the local storage) spoil it for both. The window holds it while
// it is open, a batch run while it runs; a second one is turned away at its start.
//
// The hold is a kernel lock on a file inside the folder, not the file's existence: it ends with the
// process however that ends, so a crashed run leaves nothing that blocks the next one.
#pragma once

#include <QString>

namespace ordela {

/// Where the browser keeps its profile when nobody names another folder: ordela/browser under the
/// user's data folder ($XDG_DATA_HOME, ~/.local/share).
QString DefaultBrowserProfileFolder();

/// Makes `folder` and the folders above it up to the user's data folder that are missing, readable
/// by the user alone (0700): the profile holds the user's browsing state. The default folder and
/// its "ordela" parent are made 0700 also when an earlier version left them open to others. An
/// English error naming the folder, or empty.
QString MakeBrowserProfileFolder(const QString& folder);

/// Who holds a profile folder, as its lock file says.
struct BrowserProfileHolder
{
    QString program; // "ordela" (the window) or "ordela-batch"; empty when the file does not say
    qint64 processId = 0;
};

class BrowserProfileLock final
{
public:
    BrowserProfileLock() = default;
    ~BrowserProfileLock();
    BrowserProfileLock(const BrowserProfileLock&) = delete;
    BrowserProfileLock& operator=(const BrowserProfileLock&) = delete;

    /// Makes the folder (MakeBrowserProfileFolder) and takes its lock for `program` (this process's
    /// name as the refused one will read it). False when the folder cannot be made or locked
    /// (errorString()) or when another process holds it (heldBy()).
    bool tryLock(const QString& folder, const QString& program);
    /// Lets go; also when the object ends.
    void unlock();

    bool isLocked() const { return m_fd >= 0; }
    QString folder() const { return m_folder; }
    /// After a refused tryLock(): who holds the folder. Empty program: a failure of its own, or a
    /// holder that had not yet written its name.
    BrowserProfileHolder heldBy() const { return m_holder; }
    bool heldByOther() const { return m_held; }
    QString errorString() const { return m_error; }

    /// The batch runner's refusal: "the browser profile folder F is in use by the window of ordela
    /// (process N): close the window, or give --browser-profile FOLDER".
    QString refusalText() const;
    /// The window's message, in Japanese: the folder and what holds it.
    QString japaneseRefusalText() const;

    /// The lock file's name inside the folder.
    static QString lockFileName();

private:
    int m_fd = -1;
    QString m_folder;
    BrowserProfileHolder m_holder;
    bool m_held = false;
    QString m_error;
};

} // namespace ordela
