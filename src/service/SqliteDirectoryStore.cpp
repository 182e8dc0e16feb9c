// SPDX-License-Identifier: MIT
#include "service/SqliteDirectoryStore.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace ordela {

SqliteDirectoryStore::SqliteDirectoryStore(QString path, QString connectionName)
    : SqlDirectoryStore(std::move(connectionName))
    , m_path(std::move(path))
{}

bool SqliteDirectoryStore::connect()
{
    if (!m_db.isValid()) {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        if (!m_db.isValid()) {
            m_errorString = QStringLiteral("the Qt SQLite driver (QSQLITE) is not available");
            return false;
        }
        m_db.setDatabaseName(m_path);
        // An import in another process holds the write lock for its whole transaction; lookups
        // read the WAL snapshot and never wait, writers wait this long for each other.
        m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    }
    if (!m_db.open())
        return fail(QStringLiteral("cannot open the directory database %1").arg(m_path));
    QSqlQuery mode(m_db);
    if (!mode.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !mode.next())
        return fail(QStringLiteral("%1 is not a usable SQLite database").arg(m_path), mode);
    if (mode.value(0).toString().compare(u"wal", Qt::CaseInsensitive) != 0) {
        m_errorString = QStringLiteral("%1 cannot be switched to WAL mode").arg(m_path);
        return false;
    }
    mode.finish();
    // WAL with NORMAL sync survives a crash of the process; a power cut may lose the last commit.
    return exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
}

QString SqliteDirectoryStore::idColumnType() const
{
    return QStringLiteral("INTEGER"); // the rowid itself
}

QString SqliteDirectoryStore::location() const
{
    return m_path;
}

bool SqliteDirectoryStore::beginImportTransaction()
{
    // A deferred transaction starts as a reader; when it then writes while another import holds
    // the write lock, SQLite cannot wait for it (the reader's snapshot would be stale) and fails
    // at once with "database is locked". Taking the write lock at the start waits the busy
    // timeout like any other writer.
    QSqlQuery begin(m_db);
    if (begin.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return true;
    if (begin.lastError().nativeErrorCode() == u"5") // SQLITE_BUSY
        m_errorString = QStringLiteral("another import into %1 has kept the database locked for %2 s; "
                                       "start this one again when it has finished")
                            .arg(m_path)
                            .arg(kBusyTimeoutMs / 1000);
    else
        fail(QStringLiteral("cannot start the import transaction"), begin);
    return false;
}

void SqliteDirectoryStore::importEnded()
{
    // An import writes every page it changes to the write-ahead log first, and without this the
    // log keeps the size of the largest import (hundreds of MB) for good. Readers that are busy
    // right now may keep it from being emptied; the next import tries again.
    QSqlQuery checkpoint(m_db);
    checkpoint.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"));
}

} // namespace ordela
