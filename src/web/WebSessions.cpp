// SPDX-License-Identifier: MIT
#include "web/WebSessions.h"

#include <openssl/rand.h>

#include <algorithm>

namespace ordela {

// Returns `bytes` random bytes as URL-safe base64 without padding; the default 32 bytes give 43
// characters, with no '+', '/' or '='.
QByteArray RandomToken(int bytes)
{
    QByteArray random(bytes, '\0');
    // If the generator fails, the process stops here, so no token ever comes from a failed draw.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), bytes) != 1)
        qFatal("the random generator failed"); // a guessable session is worse than none
    return random.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

std::pair<QByteArray, WebSession> WebSessions::create(const QString& user, qint64 nowMs)
{
    const QByteArray token = RandomToken();
    // The cookie's token and the CSRF token are drawn separately, and both before the lock is
    // taken, so the generator never runs while other threads wait on the mutex.
    const WebSession session{user, RandomToken()};
    QMutexLocker lock(&m_mutex);
    // Pruning before the insert leaves at most kMaxSessions - 1 entries, so the map never holds
    // more than kMaxSessions.
    prune(nowMs);
    m_sessions.insert(token, Entry{session, nowMs});
    return {token, session};
}

std::optional<WebSession> WebSessions::find(const QByteArray& token, qint64 nowMs)
{
    if (token.isEmpty())
        return std::nullopt;
    QMutexLocker lock(&m_mutex);
    const auto it = m_sessions.find(token);
    if (it == m_sessions.end())
        return std::nullopt;
    // Strictly greater: with the 30-minute default, a token last used at 0 is still found at
    // 1,800,000 ms but erased at 1,800,001.
    if (nowMs - it->lastUsedMs > m_idleMs) {
        m_sessions.erase(it);
        return std::nullopt;
    }
    // Each hit renews the session, so only idle time ends it.
    it->lastUsedMs = nowMs;
    return it->session;
}

void WebSessions::remove(const QByteArray& token)
{
    QMutexLocker lock(&m_mutex);
    m_sessions.remove(token);
}

void WebSessions::prune(qint64 nowMs)
{
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
        it = nowMs - it->lastUsedMs > m_idleMs ? m_sessions.erase(it) : std::next(it);
    // After the expired sessions are gone, the least recently used ones are dropped one at a time
    // until 9,999 remain.
    while (m_sessions.size() >= kMaxSessions) {
        auto oldest = std::min_element(m_sessions.begin(), m_sessions.end(),
                                       [](const Entry& a, const Entry& b) { return a.lastUsedMs < b.lastUsedMs; });
        m_sessions.erase(oldest);
    }
}

qint64 LoginThrottle::waitFor(QHash<QString, Failures>& table, const QString& key, int limit, qint64 nowMs)
{
    const auto it = table.find(key);
    if (it == table.end())
        return 0;
    QList<qint64>& times = it->times;
    // Failures older than the window no longer count. Because add keeps at most `limit` times, the
    // first one left is the oldest of the recent failures.
    while (!times.isEmpty() && nowMs - times.constFirst() >= m_limits.windowMs)
        times.removeFirst();
    if (times.isEmpty()) {
        table.erase(it);
        return 0;
    }
    // Returns the time until that oldest failure leaves the window. For example, with a window of
    // 900,000 ms and the limit reached, an oldest failure at 100,000 and now at 400,000 give a
    // wait of 600,000 ms.
    if (times.size() < limit)
        return 0;
    return m_limits.windowMs - (nowMs - times.constFirst());
}

void LoginThrottle::add(QHash<QString, Failures>& table, const QString& key, int limit, qint64 nowMs)
{
    // Every stored entry holds at least one time: add appends as soon as it creates one, and
    // waitFor erases emptied entries. Eviction removes the key whose latest failure is oldest.
    if (table.size() >= kMaxKeys && !table.contains(key)) {
        // Forget what is oldest: a flood of made-up names must not grow memory.
        auto oldest = std::min_element(table.begin(), table.end(), [](const Failures& a, const Failures& b) {
            return a.times.constLast() < b.times.constLast();
        });
        table.erase(oldest);
    }
    QList<qint64>& times = table[key].times;
    times.append(nowMs);
    while (times.size() > limit)
        times.removeFirst();
}

qint64 LoginThrottle::waitMs(const QString& name, const QString& address, qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    // When the name and the address both have waits, the longer one applies.
    return std::max(waitFor(m_names, name, m_limits.perName, nowMs),
                    waitFor(m_addresses, address, m_limits.perAddress, nowMs));
}

void LoginThrottle::failed(const QString& name, const QString& address, qint64 nowMs)
{
    QMutexLocker lock(&m_mutex);
    add(m_names, name, m_limits.perName, nowMs);
    add(m_addresses, address, m_limits.perAddress, nowMs);
}

void LoginThrottle::succeeded(const QString& name)
{
    QMutexLocker lock(&m_mutex);
    // A success forgets the name's failures. Failures from the same address still count against
    // it.
    m_names.remove(name);
}

} // namespace ordela
