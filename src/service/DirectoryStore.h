// SPDX-License-Identifier: MIT
// Where the directory keeps its entries: one small interface, an embedded SQLite file by default
// and PostgreSQL when several service instances share one directory.
#pragma once

#include <QString>

#include <memory>
#include <optional>

namespace ordela {

/// One telephone number as it was found for a company.
struct DirectoryEntry
{
    QString company; // as found; the lookup key is its NormalizeCompanyName
    QString address;
    QString phone;
    QString sourceUrl;
};

struct DirectoryHit
{
    QString phone;
    QString sourceUrl;
};

struct DirectoryLookup
{
    std::optional<DirectoryHit> hit; // empty: no entry matches
    bool failed = false;             // the database could not answer; see errorString()
};

enum class UpsertOutcome { Added, Updated, Unchanged, Failed };

/// A connection to the directory. Not thread-safe: QtSql connections belong to the thread that
/// opened them, so every serving thread opens its own store.
class DirectoryStore
{
public:
    virtual ~DirectoryStore() = default;

    /// Creates the table and its indexes when they are missing. Safe to run from several
    /// processes at once.
    virtual bool ensureSchema() = 0;

    /// The newest entry whose normalised company name equals `companyKey` and whose address
    /// AddressesMatch `addressHead`. Cost depends on the entries of that name only.
    virtual DirectoryLookup lookup(const QString& companyKey, const QString& addressHead) = 0;

    /// An import is one transaction: begin, upsert every row, then commit or roll back.
    virtual bool beginImport() = 0;
    /// Entries are the same when name key, address and telephone number are; a known entry only
    /// takes a changed source URL. `addedAtMs` orders entries for the lookup (newest wins).
    virtual UpsertOutcome upsert(const DirectoryEntry& entry, qint64 addedAtMs) = 0;
    virtual bool commitImport() = 0;
    virtual void rollbackImport() = 0;

    virtual QString errorString() const = 0;
};

struct DirectoryStoreOpen
{
    std::unique_ptr<DirectoryStore> store;
    QString errorString;
    /// The database did not answer yet (refused, starting up): the same settings may work a little
    /// later, so a service started at boot tries again rather than give up.
    bool notYetAvailable = false;
};

/// True for a postgresql:// or postgres:// location.
bool IsPostgresLocation(const QString& location);

/// Opens `location` (a SQLite file path or a PostgreSQL URI) on the calling thread under a
/// QtSql connection name that must be unique in the process.
DirectoryStoreOpen OpenDirectoryStore(const QString& location, const QString& connectionName);

} // namespace ordela
