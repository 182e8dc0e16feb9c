// SPDX-License-Identifier: MIT
#include "service/PostgresDirectoryStore.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

namespace ordela {
namespace {

// libpq options that may come from the URI's query; anything else is refused rather than
// handed on, so the URI cannot smuggle other connection settings in.
constexpr QStringView kAllowedOptions[] = {
    u"sslmode", u"sslrootcert", u"sslcert", u"sslkey", u"connect_timeout", u"application_name",
};

bool IsSafeOptionValue(const QString& value)
{
    for (QChar c : value) {
        if (c == u';' || c == u'\'' || c == u'\\' || c == u' ' || c.unicode() < 0x20)
            return false;
    }
    return true;
}

} // namespace

bool PostgresFailureMayPass(const QString& message)
{
    // libpq's own words (and the operating system's, through strerror), in the C locale it speaks
    // to a service that has no other.
    static const QStringView kPassing[] = {
        u"Connection refused",
        u"the database system is starting up",
        u"the database system is not yet accepting connections",
        u"the database system is shutting down",
        u"the database system is in recovery mode",
        u"timeout expired",
        u"Network is unreachable",
        u"No route to host",
        u"Temporary failure in name resolution",
    };
    for (QStringView words : kPassing) {
        if (message.contains(words, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

PostgresDirectoryStore::PostgresDirectoryStore(QString uri, QString connectionName)
    : SqlDirectoryStore(std::move(connectionName))
    , m_uri(std::move(uri))
{}

bool PostgresDirectoryStore::connect()
{
    if (!m_db.isValid()) {
        const QUrl url(m_uri, QUrl::StrictMode);
        // The URI carries a password: messages name only the host and the database.
        if (!url.isValid() || url.host().isEmpty()) {
            m_errorString = QStringLiteral(
                "the PostgreSQL URI is not valid; expected postgresql://user:password@host:port/database");
            return false;
        }
        QString database = url.path(QUrl::FullyDecoded);
        if (database.startsWith(u'/'))
            database.remove(0, 1);
        if (database.isEmpty()) {
            m_errorString = QStringLiteral("the PostgreSQL URI names no database");
            return false;
        }
        QStringList options;
        const QUrlQuery query(url);
        for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded)) {
            bool allowed = false;
            for (QStringView name : kAllowedOptions)
                allowed = allowed || key == name;
            if (!allowed || !IsSafeOptionValue(value)) {
                m_errorString = QStringLiteral("the PostgreSQL URI option \"%1\" is not supported").arg(key);
                return false;
            }
            options << key + u'=' + value;
        }
        if (!query.hasQueryItem(QStringLiteral("connect_timeout")))
            options << QStringLiteral("connect_timeout=10");

        m_db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connectionName);
        if (!m_db.isValid()) {
            m_errorString = QStringLiteral("the Qt PostgreSQL driver (QPSQL) is not available");
            return false;
        }
        m_db.setHostName(url.host(QUrl::FullyDecoded));
        m_db.setPort(url.port(5432));
        m_db.setDatabaseName(database);
        m_db.setUserName(url.userName(QUrl::FullyDecoded));
        m_db.setPassword(url.password(QUrl::FullyDecoded));
        m_db.setConnectOptions(options.join(u';'));
        m_description = QStringLiteral("PostgreSQL database %1 on %2:%3")
                            .arg(database, url.host(QUrl::FullyDecoded))
                            .arg(url.port(5432));
    }
    if (!m_db.open()) {
        m_notYetAvailable = PostgresFailureMayPass(m_db.lastError().text());
        return fail(QStringLiteral("cannot open the %1").arg(m_description));
    }
    m_notYetAvailable = false;
    // NOTICEs ("relation already exists") would land on stderr through libpq.
    return exec(QStringLiteral("SET client_encoding TO 'UTF8'"))
        && exec(QStringLiteral("SET client_min_messages TO warning"));
}

QString PostgresDirectoryStore::idColumnType() const
{
    return QStringLiteral("BIGSERIAL");
}

QString PostgresDirectoryStore::location() const
{
    return u"the " + m_description;
}

bool PostgresDirectoryStore::lockSchema()
{
    // CREATE ... IF NOT EXISTS is not safe against a second instance doing the same at the same
    // moment; a transaction-scoped advisory lock lines them up.
    return exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kSchemaLock));
}

bool PostgresDirectoryStore::beginImportTransaction()
{
    // Two imports at once would each look for an entry, find none and add it, and the second
    // would fail on the unique index when the first commits, losing its whole import. The lock
    // lines imports up: the second waits for the first to end, then finds what it added.
    if (!m_db.transaction())
        return fail(QStringLiteral("cannot start the import transaction"));
    if (!exec(QStringLiteral("SELECT pg_advisory_xact_lock(%1)").arg(kImportLock))) {
        m_db.rollback();
        return false;
    }
    return true;
}

} // namespace ordela
