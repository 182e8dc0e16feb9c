// SPDX-License-Identifier: MIT
#include "service/SqlDirectoryStore.h"

#include "service/PostgresDirectoryStore.h"
#include "service/SqliteDirectoryStore.h"
#include "text/Normalize.h"

#include <QSqlError>
#include <QStringList>
#include <QVariant>

namespace ordela {

bool IsPostgresLocation(const QString& location)
{
    // Only these two prefixes choose PostgreSQL. Any other text, including "postgresql:" without
    // the slashes, is taken as an SQLite file path.
    return location.startsWith(u"postgresql://") || location.startsWith(u"postgres://");
}

DirectoryStoreOpen OpenDirectoryStore(const QString& location, const QString& connectionName)
{
    DirectoryStoreOpen result;
    std::unique_ptr<SqlDirectoryStore> store;
    if (IsPostgresLocation(location))
        store = std::make_unique<PostgresDirectoryStore>(location, connectionName);
    else
        store = std::make_unique<SqliteDirectoryStore>(location, connectionName);
    // On failure the store is dropped here, and its destructor removes the connection it
    // registered. result.store stays null, and notYetAvailable tells the caller whether the
    // failure may pass by itself.
    if (!store->open()) {
        result.errorString = store->errorString();
        result.notYetAvailable = store->notYetAvailable();
        return result;
    }
    result.store = std::move(store);
    return result;
}

SqlDirectoryStore::SqlDirectoryStore(QString connectionName)
    : m_connectionName(std::move(connectionName))
{}

SqlDirectoryStore::~SqlDirectoryStore()
{
    // Statements first: a connection cannot be removed while queries still use it.
    m_lookup.reset();
    m_find.reset();
    m_insert.reset();
    m_update.reset();
    // m_db is only valid once connect() has registered the connection. The handle is reset before
    // removeDatabase because QtSql expects no QSqlDatabase to still refer to a connection when it
    // is removed.
    if (m_db.isValid()) {
        m_db.close();
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
}

bool SqlDirectoryStore::fail(const QString& what, const QSqlQuery& query)
{
    // Messages take the form "what: driver text".
    m_errorString = what + u": " + query.lastError().text();
    return false;
}

bool SqlDirectoryStore::fail(const QString& what)
{
    m_errorString = what + u": " + m_db.lastError().text();
    return false;
}

bool SqlDirectoryStore::exec(const QString& sql)
{
    QSqlQuery query(m_db);
    // Only the first 60 characters of the statement go into the message.
    if (!query.exec(sql))
        return fail(QStringLiteral("the database refused \"%1\"").arg(sql.left(60)), query);
    return true;
}

bool SqlDirectoryStore::ensureSchema()
{
    // The unique index is the identity that upsert() searches by. The lookup index follows the
    // ORDER BY of prepareLookup(), so the newest candidates for a key are read first.
    const QStringList statements = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS directory_entry ("
                       "id %1 PRIMARY KEY, "
                       "company TEXT NOT NULL, "
                       "company_key TEXT NOT NULL, "
                       "address TEXT NOT NULL, "
                       "phone TEXT NOT NULL, "
                       "source_url TEXT NOT NULL, "
                       "added_at BIGINT NOT NULL)")
            .arg(idColumnType()),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS directory_entry_identity "
                       "ON directory_entry (company_key, address, phone)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS directory_entry_lookup "
                       "ON directory_entry (company_key, added_at DESC, id DESC)"),
    };
    const QString failed = QStringLiteral("cannot create the schema in %1").arg(location());
    // All three statements run in one transaction, after lockSchema(), so its lock covers them.
    // Any failure rolls the transaction back.
    if (!m_db.transaction())
        return fail(failed);
    // lockSchema() sets m_errorString itself.
    if (!lockSchema()) {
        m_db.rollback();
        return false;
    }
    for (const QString& sql : statements) {
        if (!exec(sql)) {
            m_db.rollback();
            return false;
        }
    }
    if (!m_db.commit())
        return fail(failed);
    return true;
}

bool SqlDirectoryStore::prepareLookup()
{
    // The statement is prepared once and reused; reconnect() clears it so it is prepared again on
    // the new connection.
    if (m_lookup)
        return true;
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    // LIMIT caps a lookup at kMaxCandidates rows, newest first.
    if (!query.prepare(QStringLiteral("SELECT address, phone, source_url FROM directory_entry "
                                      "WHERE company_key = ? ORDER BY added_at DESC, id DESC LIMIT %1")
                           .arg(kMaxCandidates)))
        return fail(QStringLiteral("cannot prepare the lookup"), query);
    m_lookup = std::move(query);
    return true;
}

bool SqlDirectoryStore::reconnect()
{
    // Prepared statements belong to the old connection, so they are dropped before close;
    // prepareLookup() and beginImport() prepare them again.
    m_lookup.reset();
    m_find.reset();
    m_insert.reset();
    m_update.reset();
    m_db.close();
    return connect();
}

DirectoryLookup SqlDirectoryStore::lookup(const QString& companyKey, const QString& addressHead)
{
    DirectoryLookup result;
    // A dropped server connection (a restarted PostgreSQL) is worth one fresh attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Trace: if attempt 0 fails to prepare or execute, attempt 1 reconnects and tries once
        // more. If that also fails, or the reconnect fails, the loop ends and failed is set, with
        // m_errorString holding the last error.
        if (attempt > 0 && !reconnect())
            break;
        if (!prepareLookup())
            continue;
        QSqlQuery& query = *m_lookup;
        query.bindValue(0, companyKey);
        if (!query.exec()) {
            fail(QStringLiteral("the lookup failed"), query);
            continue;
        }
        // The first row whose address matches wins, which is the newest match because of the ORDER
        // BY. If no row matches, hit stays empty and failed stays false: this is a miss, not an
        // error.
        while (query.next()) {
            if (AddressesMatch(query.value(0).toString(), addressHead)) {
                result.hit = DirectoryHit{query.value(1).toString(), query.value(2).toString()};
                break;
            }
        }
        // Ends the statement, so that SQLite does not hold its read snapshot until the next one.
        query.finish();
        return result;
    }
    result.failed = true;
    return result;
}

bool SqlDirectoryStore::beginImport()
{
    if (!beginImportTransaction())
        return false;
    // The flag is set right after the transaction starts, so the commit or rollback that ends it
    // runs importEnded() even if the preparing below fails.
    m_importOpen = true;
    // Each statement is prepared at most once per connection and kept across imports until
    // reconnect().
    auto prepare = [this](std::optional<QSqlQuery>& slot, const QString& sql) {
        if (slot)
            return true;
        QSqlQuery query(m_db);
        if (!query.prepare(sql))
            return fail(QStringLiteral("cannot prepare \"%1\"").arg(sql.left(40)), query);
        slot = std::move(query);
        return true;
    };
    return prepare(m_find,
                   QStringLiteral("SELECT id, source_url FROM directory_entry "
                                  "WHERE company_key = ? AND address = ? AND phone = ?"))
        && prepare(m_insert,
                   QStringLiteral("INSERT INTO directory_entry "
                                  "(company, company_key, address, phone, source_url, added_at) "
                                  "VALUES (?, ?, ?, ?, ?, ?)"))
        && prepare(m_update, QStringLiteral("UPDATE directory_entry SET source_url = ? WHERE id = ?"));
}

namespace {
// A null QString binds as SQL NULL; an empty field is an empty text.
QString Text(const QString& value)
{
    return value.isNull() ? QStringLiteral("") : value;
}
} // namespace

UpsertOutcome SqlDirectoryStore::upsert(const DirectoryEntry& entry, qint64 addedAtMs)
{
    // The key is normalized the same way as the stored company_key, so the identity search matches
    // it.
    const QString key = NormalizeCompanyName(entry.company);
    // This requires a successful beginImport(), which prepared m_find, m_insert and m_update.
    QSqlQuery& find = *m_find;
    find.bindValue(0, key);
    find.bindValue(1, Text(entry.address));
    find.bindValue(2, Text(entry.phone));
    if (!find.exec()) {
        fail(QStringLiteral("cannot look for the entry"), find);
        return UpsertOutcome::Failed;
    }
    if (find.next()) {
        const QVariant id = find.value(0);
        // Company key, address and phone form the identity, so only source_url can change. The
        // company text of an existing row is kept even when a new spelling normalizes to the same
        // key.
        const bool sameUrl = find.value(1).toString() == Text(entry.sourceUrl);
        // The find result is released before the update runs on the same connection.
        find.finish();
        if (sameUrl)
            return UpsertOutcome::Unchanged;
        QSqlQuery& update = *m_update;
        update.bindValue(0, Text(entry.sourceUrl));
        update.bindValue(1, id);
        if (!update.exec()) {
            fail(QStringLiteral("cannot update the entry"), update);
            return UpsertOutcome::Failed;
        }
        return UpsertOutcome::Updated;
    }
    find.finish();
    QSqlQuery& insert = *m_insert;
    insert.bindValue(0, Text(entry.company));
    insert.bindValue(1, key);
    insert.bindValue(2, Text(entry.address));
    insert.bindValue(3, Text(entry.phone));
    insert.bindValue(4, Text(entry.sourceUrl));
    // added_at is set only on insert; updates keep it, so lookups order entries by when they were
    // first added.
    insert.bindValue(5, addedAtMs);
    if (!insert.exec()) {
        fail(QStringLiteral("cannot add the entry"), insert);
        return UpsertOutcome::Failed;
    }
    return UpsertOutcome::Added;
}

bool SqlDirectoryStore::commitImport()
{
    const bool committed = m_db.commit();
    // A failed commit is rolled back, and endImport() runs in both cases.
    if (!committed) {
        fail(QStringLiteral("cannot commit the import"));
        m_db.rollback();
    }
    endImport();
    return committed;
}

void SqlDirectoryStore::rollbackImport()
{
    m_db.rollback();
    endImport();
}

void SqlDirectoryStore::endImport()
{
    // The flag makes importEnded() run once per started transaction, and never after
    // beginImportTransaction() failed.
    if (m_importOpen) {
        m_importOpen = false;
        importEnded();
    }
}

} // namespace ordela
