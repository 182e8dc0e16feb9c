// SPDX-License-Identifier: MIT
// One running copy of the program per user: a lock file in the runtime folder. A copy that
// crashed leaves a lock whose process is gone, which the next start takes over.
#pragma once

#include <QLockFile>
#include <QString>

#include <memory>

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

    /// The folder the lock lives in when none is given.
    static QString DefaultFolder();

private:
    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
};

} // namespace ordela
