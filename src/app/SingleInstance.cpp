// SPDX-License-Identifier: MIT
#include "app/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace ordela {

QString SingleInstanceLock::DefaultFolder()
{
    // XDG_RUNTIME_DIR when the session has one: private to the user and emptied at logout.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty() && QFileInfo(runtime).isDir())
        return runtime;
    return QDir::tempPath();
}

SingleInstanceLock::SingleInstanceLock(const QString& name, const QString& folder)
    : m_path(QDir(folder.isEmpty() ? DefaultFolder() : folder).filePath(name + u".lock"))
    , m_lock(std::make_unique<QLockFile>(m_path))
{
    // Never stale by age: the program runs for hours. A lock whose process has died is still
    // recognised as stale and taken over.
    m_lock->setStaleLockTime(0);
}

SingleInstanceLock::~SingleInstanceLock() = default;

bool SingleInstanceLock::tryAcquire()
{
    return m_lock->tryLock(0);
}

} // namespace ordela
