// SPDX-License-Identifier: MIT
// The real ordela-directory as its own process on a free port of 127.0.0.1, serving a small directory
// imported from CSV text; and the deploy.ini that the program, the batch runner and the service read.
#pragma once

#include "settings/BrowserRestartSettings.h"
#include "settings/DirectorySettings.h"
#include "settings/RunSettings.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QUrl>

#include <memory>

namespace ordela::test {

/// Writes the parts as deploy.ini text ([Deploy] and [Directory]) to `path`; false when it cannot.
bool WriteDeployIni(const QString& path, const RunSettings& run, const DirectorySettings& directory = {},
                    const BrowserRestartSettings& browserRestarts = {});

/// Fresh letters and digits, so that nothing in a test looks like (or could be) a deployment's value.
QString RandomCredential(qsizetype length);

class DirectoryProcess final
{
public:
    DirectoryProcess();
    ~DirectoryProcess();

    /// Imports `csv` into directory.sqlite in `folder`, then serves it with the credentials of
    /// `settings` (listen address and database are set here). False with errorString() on failure.
    bool start(const QString& binary, const QString& folder, const RunSettings& settings, const QByteArray& csv);

    QUrl baseUrl() const { return m_baseUrl; }
    /// What the service printed so far (one line per request).
    QByteArray output();
    QString errorString() const { return m_error; }

private:
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
    QUrl m_baseUrl;
    QString m_error;
};

} // namespace ordela::test
