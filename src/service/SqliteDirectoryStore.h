// SPDX-License-Identifier: MIT
// The embedded directory: one SQLite file in WAL mode, so readers on every serving thread and
// an import in another process do not block each other.
#pragma once

#include "service/SqlDirectoryStore.h"

namespace ordela {

class SqliteDirectoryStore final : public SqlDirectoryStore
{
public:
    /// How long a writer waits for another's lock (an import for an import) before it gives up.
    static constexpr int kBusyTimeoutMs = 10000;

    SqliteDirectoryStore(QString path, QString connectionName);

protected:
    bool connect() override;
    QString idColumnType() const override;
    QString location() const override;
    bool beginImportTransaction() override;
    void importEnded() override;

private:
    QString m_path;
};

} // namespace ordela
