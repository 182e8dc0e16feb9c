// SPDX-License-Identifier: MIT
// The embedded directory: one SQLite file in WAL mode, so readers on every serving thread and
// an import in another process do not block each other.
#pragma once

#include "service/SqlDirectoryStore.h"

namespace ordela {

class SqliteDirectoryStore final : public SqlDirectoryStore
{
public:
    SqliteDirectoryStore(QString path, QString connectionName);

protected:
    bool connect() override;
    QString idColumnType() const override;
    bool createSchema(const QStringList& statements) override;

private:
    QString m_path;
};

} // namespace ordela
