// SPDX-License-Identifier: MIT
// The QtSql work shared by the SQLite and PostgreSQL stores; they differ in how they connect and
// in a few words of their schema.
#pragma once

#include "service/DirectoryStore.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

#include <optional>

namespace ordela {

class SqlDirectoryStore : public DirectoryStore
{
public:
    ~SqlDirectoryStore() override;

    /// Connects; a store is usable only after this succeeded.
    bool open() { return connect(); }

    bool ensureSchema() override;
    DirectoryLookup lookup(const QString& companyKey, const QString& addressHead) override;
    bool beginImport() override;
    UpsertOutcome upsert(const DirectoryEntry& entry, qint64 addedAtMs) override;
    bool commitImport() override;
    void rollbackImport() override;
    QString errorString() const override { return m_errorString; }
    /// The last connect failed in a way that passes by itself (see DirectoryStoreOpen).
    bool notYetAvailable() const { return m_notYetAvailable; }

    /// Candidates read per lookup at most, newest first. A name shared by more entries than this
    /// is not a company name worth the wait.
    static constexpr int kMaxCandidates = 5000;

protected:
    explicit SqlDirectoryStore(QString connectionName);

    /// Connects m_db (driver, host or file, options) and prepares the session.
    virtual bool connect() = 0;
    /// The id column's type and the statements run after connecting.
    virtual QString idColumnType() const = 0;
    /// The database as the messages name it: "the PostgreSQL database ...", or the file.
    virtual QString location() const = 0;
    /// Runs first in the schema's transaction: whatever lock keeps concurrent creators apart.
    virtual bool lockSchema() { return true; }
    /// Starts an import's transaction so that a second import, in this process or another, waits
    /// for the first to end instead of failing on the rows both write.
    virtual bool beginImportTransaction() = 0;
    /// Runs after an import's transaction has ended, committed or rolled back.
    virtual void importEnded() {}

    bool exec(const QString& sql);
    bool fail(const QString& what, const QSqlQuery& query);
    bool fail(const QString& what);

    QString m_connectionName;
    QSqlDatabase m_db;
    QString m_errorString;
    bool m_notYetAvailable = false;

private:
    bool prepareLookup();
    bool reconnect();
    void endImport();

    std::optional<QSqlQuery> m_lookup;
    std::optional<QSqlQuery> m_find;
    std::optional<QSqlQuery> m_insert;
    std::optional<QSqlQuery> m_update;
    bool m_importOpen = false; // between a successful beginImport() and its end
};

} // namespace ordela
