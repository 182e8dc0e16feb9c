// SPDX-License-Identifier: MIT
#include "settings/BrowserProfileLock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ordela {

namespace {

constexpr QFile::Permissions kOwnerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

QString DataFolder()
{
    // GenericDataLocation is the user's local application data (XDG_DATA_HOME) without the
    // application's own name, so the folder does not move when the organisation name changes.
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString ErrnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Open file description locks: held by the open file, not by the process, so that they conflict
// also within one process and no other close() of the same file in the process lets them go.
bool TryWriteLock(int fd)
{
    struct flock lock
    {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

BrowserProfileHolder ReadHolder(int fd)
{
    BrowserProfileHolder holder;
    char buffer[256] = {};
    const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (n <= 0)
        return holder;
    const QString text = QString::fromUtf8(buffer, n).trimmed();
    const qsizetype space = text.lastIndexOf(u' ');
    if (space <= 0)
        return holder;
    holder.program = text.left(space);
    holder.processId = text.mid(space + 1).toLongLong();
    return holder;
}

} // namespace

QString DefaultBrowserProfileFolder()
{
    return QDir(DataFolder()).filePath(QStringLiteral("ordela/browser"));
}

QString MakeBrowserProfileFolder(const QString& folder)
{
    const QString path = QDir::cleanPath(QDir(folder).absolutePath());
    // The folders to make, from the innermost one that is missing up to the first one that is there.
    QStringList missing;
    for (QString at = path; !QFileInfo(at).isDir(); at = QFileInfo(at).absolutePath()) {
        if (QFileInfo::exists(at))
            return QStringLiteral("the browser profile folder %1 cannot be made: %2 is not a folder").arg(path, at);
        missing.prepend(at);
        if (QFileInfo(at).absolutePath() == at)
            break;
    }
    const QString data = QDir::cleanPath(DataFolder());
    for (const QString& at : std::as_const(missing)) {
        // The user's data folder itself, and what lies above it, as the system makes such folders;
        // everything of Ordela's below it for the user alone.
        const bool ours = at.startsWith(data + u'/') || !path.startsWith(data + u'/');
        const bool made = ours ? QDir().mkdir(at, kOwnerOnly) : QDir().mkdir(at);
        if (!made && !QFileInfo(at).isDir())
            return QStringLiteral("the browser profile folder %1 cannot be made").arg(at);
    }
    // An earlier version made the default folders open to everyone: they are ours, so close them.
    const QString own = QDir::cleanPath(DefaultBrowserProfileFolder());
    if (path == own) {
        for (const QString& at : {QFileInfo(own).absolutePath(), own})
            QFile::setPermissions(at, kOwnerOnly);
    }
    return {};
}

BrowserProfileLock::~BrowserProfileLock()
{
    unlock();
}

QString BrowserProfileLock::lockFileName()
{
    return QStringLiteral("ordela-profile.lock");
}

bool BrowserProfileLock::tryLock(const QString& folder, const QString& program)
{
    unlock();
    m_folder = QDir::cleanPath(QDir(folder).absolutePath());
    m_holder = {};
    m_held = false;
    m_error.clear();
    if (const QString error = MakeBrowserProfileFolder(m_folder); !error.isEmpty()) {
        m_error = error;
        return false;
    }
    const QByteArray path = QFile::encodeName(QDir(m_folder).filePath(lockFileName()));
    // Not inherited by the browser process this one starts: the hold ends with its holder.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        m_error = QStringLiteral("the browser profile folder %1 cannot be locked: %2").arg(m_folder, ErrnoText());
        return false;
    }
    if (!TryWriteLock(fd)) {
        if (errno == EAGAIN || errno == EACCES) {
            m_held = true;
            m_holder = ReadHolder(fd);
        } else {
            m_error = QStringLiteral("the browser profile folder %1 cannot be locked: %2").arg(m_folder, ErrnoText());
        }
        ::close(fd);
        return false;
    }
    const QByteArray holder = program.toUtf8() + ' ' + QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, holder.constData(), size_t(holder.size()), 0) != holder.size()) {
        // The hold works without the name: a refused process then cannot say who holds it.
    }
    m_fd = fd;
    return true;
}

void BrowserProfileLock::unlock()
{
    if (m_fd < 0)
        return;
    // The name goes first: a process refused meanwhile reads no stale holder.
    if (::ftruncate(m_fd, 0) != 0) {
        // Nothing more to do: closing lets go all the same.
    }
    ::close(m_fd);
    m_fd = -1;
}

QString BrowserProfileLock::refusalText() const
{
    if (!m_held)
        return m_error;
    QString who;
    if (m_holder.program == u"ordela")
        who = QStringLiteral("the window of ordela (process %1): close the window, or give --browser-profile FOLDER")
                  .arg(m_holder.processId);
    else if (!m_holder.program.isEmpty())
        who = QStringLiteral("%1 (process %2): wait until it ends, or give --browser-profile FOLDER")
                  .arg(m_holder.program)
                  .arg(m_holder.processId);
    else
        who = QStringLiteral("another run or the window: wait until it ends, or give --browser-profile FOLDER");
    return QStringLiteral("the browser profile folder %1 is in use by %2").arg(m_folder, who);
}

QString BrowserProfileLock::japaneseRefusalText() const
{
    const QString folder = QDir::toNativeSeparators(m_folder);
    if (!m_held)
        return QStringLiteral("ブラウザのプロファイルフォルダを使用できません。\nフォルダ: %1\n理由: %2")
            .arg(folder, m_error);
    QString who = m_holder.program.isEmpty()
        ? QStringLiteral("別のプログラム")
        : QStringLiteral("%1（プロセス %2）").arg(m_holder.program).arg(m_holder.processId);
    return QStringLiteral("ブラウザのプロファイルフォルダは%1が使用中です。\nフォルダ: %2\n"
                          "その処理が終わってから、もう一度起動してください（ordela-batch には --browser-profile で"
                          "別のフォルダを指定できます）。")
        .arg(who, folder);
}

} // namespace ordela
