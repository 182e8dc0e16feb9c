// SPDX-License-Identifier: MIT
#include "app/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>

namespace ordela {
namespace {

// The message: one absolute path a line, in UTF-8, and an empty line at the end; the answer "ok".
constexpr char kEnd[] = "\n\n";
constexpr char kConfirm[] = "ok\n";
// A message longer than this is not one of ours: a few paths never are.
constexpr qint64 kMaxMessage = 64 * 1024;

} // namespace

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
    , m_socket(QDir(folder.isEmpty() ? DefaultFolder() : folder).filePath(name + u".socket"))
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

InstanceMailbox::InstanceMailbox(QObject* parent)
    : QObject(parent)
{}

InstanceMailbox::~InstanceMailbox() = default;

bool InstanceMailbox::listen(const QString& socketName)
{
    delete m_server;
    m_server = new QLocalServer(this);
    // Only this user may hand files over.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // The lock is held, so a socket that is there was left by a copy that crashed.
    QLocalServer::removeServer(socketName);
    if (!m_server->listen(socketName))
        return false;
    connect(m_server, &QLocalServer::newConnection, this, &InstanceMailbox::accept);
    return true;
}

void InstanceMailbox::accept()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket = QPointer<QLocalSocket>(socket)] {
            if (!socket)
                return;
            if (socket->bytesAvailable() > kMaxMessage) {
                socket->abort();
                return;
            }
            const QByteArray message = socket->peek(kMaxMessage);
            const qsizetype end = message.indexOf(kEnd);
            if (end < 0)
                return; // more to come
            socket->readAll();
            QStringList paths;
            for (const QByteArray& line : message.left(end).split('\n')) {
                if (!line.isEmpty())
                    paths.append(QString::fromUtf8(line));
            }
            socket->write(kConfirm);
            socket->flush();
            // Later: the window may ask the user something, and the answer is already on its way.
            if (!paths.isEmpty())
                QMetaObject::invokeMethod(
                    this, [this, paths] { Q_EMIT filesReceived(paths); }, Qt::QueuedConnection);
        });
    }
}

bool HandFilesToRunningInstance(const QString& socketName, const QStringList& paths, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(socketName);
    if (!socket.waitForConnected(timeoutMs))
        return false;
    QByteArray message;
    for (const QString& path : paths)
        message += QFileInfo(path).absoluteFilePath().toUtf8() + '\n';
    message += '\n';
    socket.write(message);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    QByteArray answer;
    while (!answer.endsWith('\n')) {
        if (!socket.waitForReadyRead(timeoutMs))
            return false;
        answer += socket.readAll();
    }
    return answer == kConfirm;
}

} // namespace ordela
