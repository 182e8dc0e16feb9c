// SPDX-License-Identifier: MIT
#include "web/WebUsers.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace ordela {

namespace {

// These parameters take 128 × 32768 × 8 × 1 = 33,554,432 bytes (32 MiB) per hash, under the 64 MiB
// bound.
constexpr quint64 kScryptN = 1u << 15;
constexpr quint64 kScryptR = 8;
constexpr quint64 kScryptP = 1;
constexpr int kSaltBytes = 16;
constexpr int kKeyBytes = 32;
// scrypt needs 128 * N * r * p bytes; the bound keeps a forged file from asking for more.
constexpr quint64 kMaxScryptMemory = 64ull * 1024 * 1024;

// Returns a 32-byte key, or nullopt when OpenSSL refuses. This includes parameters that would need
// more than kMaxScryptMemory, which is passed as the memory limit.
std::optional<QByteArray> Scrypt(const QByteArray& password, const QByteArray& salt, quint64 n, quint64 r, quint64 p)
{
    QByteArray key(kKeyBytes, '\0');
    if (EVP_PBE_scrypt(password.constData(), size_t(password.size()),
                       reinterpret_cast<const unsigned char*>(salt.constData()), size_t(salt.size()), n, r, p,
                       kMaxScryptMemory, reinterpret_cast<unsigned char*>(key.data()), size_t(key.size()))
        != 1)
        return std::nullopt;
    return key;
}

// A hash that nothing matches, for names that do not exist: the same work as a real check.
const QByteArray& DummyHash()
{
    // The static is built once, thread-safely, on first use. That first use costs a full scrypt
    // run.
    static const QByteArray hash = HashPassword(QStringLiteral("no such user"));
    return hash;
}

} // namespace

bool IsValidUserName(const QString& name)
{
    // size() counts UTF-16 code units, so a character outside the BMP counts as two of the 64.
    if (name.isEmpty() || name.size() > 64)
        return false;
    for (const QChar c : name) {
        // ':' is refused because it separates the name from the hash in the users file.
        if (c.isSpace() || c.category() == QChar::Other_Control || c == u':' || c == u'\u00A0')
            return false;
    }
    return true;
}

QByteArray HashPassword(const QString& password)
{
    QByteArray salt(kSaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), kSaltBytes) != 1)
        return QByteArray();
    const std::optional<QByteArray> key = Scrypt(password.toUtf8(), salt, kScryptN, kScryptR, kScryptP);
    if (!key)
        return QByteArray();
    // An example of the result is "scrypt$32768$8$1$" followed by the salt (24 base64 characters),
    // '$', and the key (44 base64 characters). Standard base64 has no '$', so split('$') in
    // VerifyPassword always finds six parts.
    return "scrypt$" + QByteArray::number(kScryptN) + '$' + QByteArray::number(kScryptR) + '$'
        + QByteArray::number(kScryptP) + '$' + salt.toBase64() + '$' + key->toBase64();
}

bool VerifyPassword(const QByteArray& hash, const QString& password)
{
    const QList<QByteArray> parts = hash.split('$');
    if (parts.size() != 6 || parts.at(0) != "scrypt")
        return false;
    bool nOk = false, rOk = false, pOk = false;
    const quint64 n = parts.at(1).toULongLong(&nOk);
    const quint64 r = parts.at(2).toULongLong(&rOk);
    const quint64 p = parts.at(3).toULongLong(&pOk);
    // The memory bound is checked before any work is done. For example, n = 2^20 with r = 8 and p
    // = 1 would need 1 GiB, so it is refused at once.
    if (!nOk || !rOk || !pOk || n < 2 || r < 1 || p < 1 || p > 16 || 128 * n * r * p > kMaxScryptMemory)
        return false;
    const QByteArray salt = QByteArray::fromBase64(parts.at(4));
    const QByteArray expected = QByteArray::fromBase64(parts.at(5));
    // The stored key must be exactly 32 bytes, the length that CRYPTO_memcmp compares below.
    if (salt.isEmpty() || expected.size() != kKeyBytes)
        return false;
    const std::optional<QByteArray> key = Scrypt(password.toUtf8(), salt, n, r, p);
    return key && CRYPTO_memcmp(key->constData(), expected.constData(), size_t(kKeyBytes)) == 0;
}

WebUsersRead ReadUsersFile(const QString& path)
{
    WebUsersRead read;
    struct stat info
    {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        // Keeping "missing" apart from other errors lets refresh treat a deleted file as having no
        // users.
        read.missing = errno == ENOENT;
        read.errorString = read.missing ? QStringLiteral("the users file %1 does not exist; add a user with "
                                                         "\"ordela-web user add NAME --users %1\"")
                                              .arg(path)
                                        : QStringLiteral("the users file %1 cannot be read: %2")
                                              .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return read;
    }
    if (!S_ISREG(info.st_mode)) {
        read.errorString = QStringLiteral("the users file %1 is not a file").arg(path);
        return read;
    }
    // Any group or other permission bit refuses the file. For example, mode 0640 & 077 = 040, and
    // the message shows the mode as "640".
    if ((info.st_mode & 077) != 0) {
        read.errorString = QStringLiteral("the users file %1 may be read or written by others (mode %2); it holds "
                                          "password hashes: chmod 600 %1")
                               .arg(path)
                               .arg(info.st_mode & 0777, 3, 8, QLatin1Char('0'));
        return read;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        read.errorString = QStringLiteral("the users file %1 cannot be read: %2").arg(path, file.errorString());
        return read;
    }
    // A users file of a thousand people is some 130 kB; a bigger one is no users file.
    const QByteArray bytes = file.read(16 * 1024 * 1024);
    int lineNumber = 0;
    // trimmed() strips a trailing '\r' and blanks, so CRLF files parse. Anything past 16 MiB was
    // never read.
    for (const QByteArray& raw : bytes.split('\n')) {
        ++lineNumber;
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // A line without a colon gives -1 here; colon <= 0 then rejects both that and an empty
        // name.
        const qsizetype colon = line.indexOf(':');
        const QString name = QString::fromUtf8(line.left(colon));
        if (colon <= 0 || !IsValidUserName(name) || !line.mid(colon + 1).startsWith("scrypt$")) {
            read.errorString = QStringLiteral("the users file %1 has a line that is not NAME:HASH (line %2)")
                                   .arg(path)
                                   .arg(lineNumber);
            // One bad line rejects the whole file, so a partial user list is never returned.
            read.users.clear();
            return read;
        }
        read.users.append(WebUser{name, line.mid(colon + 1)});
    }
    return read;
}

QString WriteUsersFile(const QString& path, const QList<WebUser>& users)
{
    // The header starts with '#', so ReadUsersFile skips it.
    QByteArray bytes = "# ordela-web users: NAME:scrypt$N$r$p$salt$key, written by \"ordela-web user\"\n";
    for (const WebUser& user : users)
        bytes += user.name.toUtf8() + ':' + user.hash + '\n';
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("%1: %2").arg(path, file.errorString());
    // Private before the first byte of a hash goes in.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        return QStringLiteral("%1: cannot make it private").arg(path);
    file.write(bytes);
    // commit() also fails if an earlier write failed. In that case the old file is left in place.
    if (!file.commit())
        return QStringLiteral("%1: %2").arg(path, file.errorString());
    return QString();
}

QString WebUserBase::load()
{
    QMutexLocker lock(&m_mutex);
    const WebUsersRead read = ReadUsersFile(m_path);
    if (!read.ok())
        return read.errorString;
    m_users = read.users;
    const QFileInfo info(m_path);
    // Both the time and the size are stored, so refresh notices a rewrite within the same
    // timestamp if the size differs.
    m_modified = info.lastModified();
    m_size = info.size();
    // Builds the dummy hash now, so the first login with an unknown name does not pay for it.
    DummyHash();
    return QString();
}

void WebUserBase::refresh()
{
    // This runs with m_mutex already held by check. A missing file reports an invalid time, which
    // counts as a change.
    const QFileInfo info(m_path);
    if (info.lastModified() == m_modified && info.size() == m_size)
        return;
    const WebUsersRead read = ReadUsersFile(m_path);
    // A file made unusable after the start keeps the users read before; a removed file has none.
    if (read.ok() || read.missing)
        m_users = read.users;
    // The stamps are updated even when the read was refused, so a broken file is not parsed again
    // on every check until it changes.
    m_modified = info.lastModified();
    m_size = info.size();
}

bool WebUserBase::check(const QString& name, const QString& password)
{
    // The hash is copied out so the slow scrypt runs after the lock is released, and checks on
    // other threads are not serialised.
    QByteArray hash;
    {
        QMutexLocker lock(&m_mutex);
        refresh();
        for (const WebUser& user : std::as_const(m_users)) {
            // If a name appears twice, the last line's hash is the one checked.
            if (user.name == name)
                hash = user.hash;
        }
    }
    if (hash.isEmpty()) {
        // An unknown name runs scrypt on the dummy hash and throws the result away, so it takes as
        // long as a wrong password.
        VerifyPassword(DummyHash(), password);
        return false;
    }
    return VerifyPassword(hash, password);
}

} // namespace ordela
