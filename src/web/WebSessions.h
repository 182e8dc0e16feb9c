// SPDX-License-Identifier: MIT
// Who is logged in: a random token per session (the cookie), its CSRF token, its last use; and the
// throttle of failed log-ins per name and per address. Held in memory only: a restarted server asks
// everybody to log in again. Safe from any thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>

#include <optional>

namespace ordela {

struct WebSession
{
    QString user;
    QByteArray csrf;
};

class WebSessions final
{
public:
    /// Sessions end after this long without a request.
    explicit WebSessions(qint64 idleMs = 30 * 60 * 1000)
        : m_idleMs(idleMs)
    {}

    /// A new session for `user`: its token (the cookie's value) and the session.
    std::pair<QByteArray, WebSession> create(const QString& user, qint64 nowMs);
    /// The session of a token, renewed; nullopt for an unknown or expired one.
    std::optional<WebSession> find(const QByteArray& token, qint64 nowMs);
    void remove(const QByteArray& token);

    /// The most sessions kept: the longest unused ones go first.
    static constexpr int kMaxSessions = 10000;

private:
    struct Entry
    {
        WebSession session;
        qint64 lastUsedMs = 0;
    };
    void prune(qint64 nowMs);

    qint64 m_idleMs;
    QMutex m_mutex;
    QHash<QByteArray, Entry> m_sessions;
};

/// Failed log-ins, per name and per address, within a window of time. Past the limit, attempts are
/// refused without looking at the password until the window has passed since the oldest failure.
class LoginThrottle final
{
public:
    struct Limits
    {
        int perName = 5;
        int perAddress = 20;
        qint64 windowMs = 15 * 60 * 1000;
    };
    LoginThrottle() = default;
    explicit LoginThrottle(Limits limits)
        : m_limits(limits)
    {}

    /// 0: an attempt may be made; else the milliseconds until one may.
    qint64 waitMs(const QString& name, const QString& address, qint64 nowMs);
    void failed(const QString& name, const QString& address, qint64 nowMs);
    /// A good password clears the name's failures (not the address's).
    void succeeded(const QString& name);

    /// The most names and addresses remembered; the oldest are forgotten first.
    static constexpr int kMaxKeys = 20000;

private:
    struct Failures
    {
        QList<qint64> times; // oldest first, at most the limit
    };
    qint64 waitFor(QHash<QString, Failures>& table, const QString& key, int limit, qint64 nowMs);
    void add(QHash<QString, Failures>& table, const QString& key, int limit, qint64 nowMs);

    Limits m_limits;
    QMutex m_mutex;
    QHash<QString, Failures> m_names;
    QHash<QString, Failures> m_addresses;
};

/// Random bytes from OpenSSL's generator, as URL-safe base64 without padding.
QByteArray RandomToken(int bytes = 32);

} // namespace ordela
