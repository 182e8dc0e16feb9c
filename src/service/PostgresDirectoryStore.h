// SPDX-License-Identifier: MIT
// The shared directory: a PostgreSQL database named by a postgresql://user:password@host:port/db
// URI, so several service instances answer from the same entries.
#pragma once

#include "service/SqlDirectoryStore.h"

namespace ordela {

class PostgresDirectoryStore final : public SqlDirectoryStore
{
public:
    PostgresDirectoryStore(QString uri, QString connectionName);

protected:
    bool connect() override;
    QString idColumnType() const override;
    bool createSchema(const QStringList& statements) override;

private:
    QString m_uri;
    QString m_description; // host and database, never the password
};

} // namespace ordela
