// SPDX-License-Identifier: MIT
// The stand-ins for the full list of tests/data/run: the map site with the page kinds its companies
// get, the real directory service with the one company the map does not know, and the deployment
// that points at both. Shared by every test that runs that list, whichever program runs it.
#pragma once

#include "settings/RunSettings.h"
#include "support/DirectoryProcess.h"
#include "support/MapStandIn.h"

#include <QByteArray>
#include <QString>

#include <memory>

namespace ordela::test {

/// tests/data/run/full-list.csv: every kind of row, a skipped row and a blank line among them.
QByteArray FullList();

class FullListSites final
{
public:
    struct Options
    {
        bool nullCaptureOnce = true; // 空白商店's first page leaves nothing to capture
        bool directoryDecoy = false; // the directory also knows 存在しない商事 (a wrong code must not find it)
        bool serviceFront = false;   // the run reaches the service through a front that faults can be put on
    };

    /// Starts both in `folder`; waits are shortened (the stand-ins do not mind). False with
    /// errorString() when the service does not start.
    bool start(const QString& folder, const QString& directoryBinary, const Options& options);
    bool start(const QString& folder, const QString& directoryBinary)
    {
        return start(folder, directoryBinary, Options());
    }

    MapStandIn& map() { return *m_map; }
    DirectoryProcess& service() { return *m_service; }
    /// The front of the service (Options::serviceFront), or null.
    LocalHttpServer* serviceFront() { return m_front.get(); }
    /// Fresh credentials, the two stand-ins' addresses and the shortened waits.
    const RunSettings& deploy() const { return m_deploy; }
    QString errorString() const { return m_error; }

    /// Writes "deploy.ini" for the stand-ins and the full list as "list.csv" into `folder`, as a
    /// command-line run finds them; false when the settings cannot be written.
    bool writeRunFiles(const QString& folder) const;

    /// The hand-written result file of a whole run with a key column (full-expected.csv), with the
    /// stand-in's address in the source URLs.
    QByteArray expected(const QString& name = QStringLiteral("full-expected.csv")) const;

private:
    std::unique_ptr<MapStandIn> m_map;
    std::unique_ptr<DirectoryProcess> m_service;
    std::unique_ptr<LocalHttpServer> m_front;
    RunSettings m_deploy;
    QString m_error;
};

} // namespace ordela::test
