// SPDX-License-Identifier: MIT
// The shared directory: a PostgreSQL database named by a postgresql://user:password@host:port/db
// URI, so several service instances answer from the same entries.
#pragma once

#include "service/SqlDirectoryStore.h"

namespace ordela {

/// Whether libpq's message of a failed connection is one that passes by itself: the server refuses
/// connections or is unreachable because it (or the network) is not up yet, it is starting or shutting
/// down, it did not answer in time, the name server failed for the moment. A wrong password, database
/// or host name does not pass.
bool PostgresFailureMayPass(const QString& message);

class PostgresDirectoryStore final : public SqlDirectoryStore
{
public:
    PostgresDirectoryStore(QString uri, QString connectionName);

protected:
    bool connect() override;
    QString idColumnType() const override;
    QString location() const override;
    bool lockSchema() override;
    bool beginImportTransaction() override;

private:
    // Keys of the transaction-scoped advisory locks, chosen to be the directory's own.
    static constexpr qint64 kSchemaLock = 79164203;
    static constexpr qint64 kImportLock = 79164204;

    QString m_uri;
    QString m_description; // host and database, never the password
};

} // namespace ordela
