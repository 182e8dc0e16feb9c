// SPDX-License-Identifier: MIT
// The web front end's users: a file of names and salted scrypt hashes, private to the server's user.
// It is read at start and again whenever it changes, and written whole (a reader never sees half of
// it).
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QString>

#include <optional>

namespace ordela {

struct WebUser
{
    QString name;
    QByteArray hash; // "scrypt$N$r$p$salt$key", salt and key in base64
};

struct WebUsersRead
{
    QList<WebUser> users;
    QString errorString;  // empty when ok
    bool missing = false; // the file is not there (errorString says so)
    bool ok() const { return errorString.isEmpty(); }
};

/// A name a user may have: 1 to 64 characters, no blank, no control character, no ':'.
bool IsValidUserName(const QString& name);

/// The salted slow hash of a password (scrypt, N = 2^15, r = 8, p = 1: about 32 MB and a tenth of a
/// second each).
QByteArray HashPassword(const QString& password);
/// Whether `password` gives `hash`; false for a hash of an unknown form. Compared in constant time.
bool VerifyPassword(const QByteArray& hash, const QString& password);

/// Reads the users file. Refused when it cannot be read, is not a regular file, or group or others
/// may read or write it (it must be mode 600): a password hash is not for everyone's eyes.
WebUsersRead ReadUsersFile(const QString& path);
/// Writes the whole file atomically with mode 600. Empty when done, else what failed.
QString WriteUsersFile(const QString& path, const QList<WebUser>& users);

/// The users file of a running server: read again when its modification time changes, so that
/// `ordela-web user add` takes effect without a restart. Safe from any thread.
class WebUserBase final
{
public:
    explicit WebUserBase(const QString& path)
        : m_path(path)
    {}
    /// The first read: empty when ok, else why the server must not start.
    QString load();
    /// Whether `name` exists and `password` is its password. A name that does not exist costs the
    /// same time as a wrong password.
    bool check(const QString& name, const QString& password);

private:
    void refresh();

    QString m_path;
    QMutex m_mutex;
    QList<WebUser> m_users;
    QDateTime m_modified;
    qint64 m_size = -1;
};

} // namespace ordela
