// SPDX-License-Identifier: MIT
// One running copy of the program per user: a lock file in the runtime folder. A copy that
// crashed leaves a lock whose process is gone, which the next start takes over. Beside the lock, the
// running copy listens on a local socket, so that a second start with a file (the file manager's
// "open with") hands the file over instead of being turned away.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QLocalServer;

namespace ordela {

class SingleInstanceLock final
{
public:
    /// `folder` empty: the user's runtime folder, or the temporary folder where there is none.
    explicit SingleInstanceLock(const QString& name, const QString& folder = QString());
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    /// False at once when another live process holds the lock or the lock cannot be made.
    bool tryAcquire();

    QString fileName() const { return m_path; }
    /// The local socket the holder listens on, beside the lock.
    QString socketName() const { return m_socket; }

    /// The folder the lock lives in when none is given.
    static QString DefaultFolder();

private:
    QString m_path;
    QString m_socket;
    std::unique_ptr<QLockFile> m_lock;
};

/// The running copy's side: receives the files of later starts. Listen only while holding the lock.
class InstanceMailbox final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(InstanceMailbox)
public:
    explicit InstanceMailbox(QObject* parent = nullptr);
    ~InstanceMailbox() override;

    /// Replaces a socket a crashed holder left. False when it cannot listen.
    bool listen(const QString& socketName);

Q_SIGNALS:
    /// A later start handed these files over (absolute paths), from the event loop.
    void filesReceived(const QStringList& paths);

private:
    void accept();

    QLocalServer* m_server = nullptr;
};

/// The later start's side: hands `paths` (made absolute) to the running copy and waits for it to
/// confirm. False when no copy listens or it did not confirm within `timeoutMs`. Needs no event loop.
bool HandFilesToRunningInstance(const QString& socketName, const QStringList& paths, int timeoutMs = 5000);

} // namespace ordela
