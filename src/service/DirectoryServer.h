// SPDX-License-Identifier: MIT
// The directory's HTTP(S) server: one thread accepts connections and hands each to one of a few
// serving threads; each serving thread owns its own database connection (QtSql connections
// belong to one thread) and answers its connections from its own event loop.
#pragma once

#include "service/DirectoryResponder.h"
#include "service/HttpConnection.h"

#include <QDate>
#include <QHostAddress>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace ordela {

/// One serving thread per core: more only take turns on the same cores, which lengthens the
/// wait of every request without answering more of them.
int DefaultWorkerCount();

struct DirectoryServerOptions
{
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 0; // 0: any free port, see DirectoryServer::port()
    QString databaseLocation;
    ServiceCredentials credentials;
    QString tlsCertificatePath; // both set: HTTPS
    QString tlsKeyPath;
    int workers = DefaultWorkerCount();
    int maxConnections = 8192; // further connections are closed at once
    // From one client address (for IPv6, one /64 network); further ones are closed at once. A
    // real client makes one request at a time; this leaves room for a few behind one NAT.
    int maxConnectionsPerAddress = 32;
    int listenBacklog = 1024; // connections the kernel holds until they are accepted
    HttpConnectionLimits limits;
    std::FILE* log = stdout; // one line per request; null for none
    std::function<QDate()> today = &QDate::currentDate;
};

class DirectoryServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(DirectoryServer)
public:
    explicit DirectoryServer(QObject* parent = nullptr);
    ~DirectoryServer() override; // stops

    /// Opens the database (creating the schema), then listens. False with errorString() when
    /// anything of that fails; nothing keeps running then.
    bool start(const DirectoryServerOptions& options);
    /// Closes the listener and every connection and waits for the serving threads to end.
    void stop();

    quint16 port() const { return m_port; }
    bool isTls() const { return m_tls; }
    QString errorString() const { return m_errorString; }
    /// The last start failed on something that is not there yet but may come by itself: the
    /// database did not answer (see DirectoryStoreOpen), or the Listen address is not one of this
    /// machine's yet (its network is still being configured). Otherwise the settings are at fault.
    bool failureMayPass() const { return m_failureMayPass; }

private:
    class Worker;
    class Listener;
    class ConnectionCount;
    struct Thread;

    // The stages of start(); each sets m_errorString (and m_failureMayPass) when it fails.
    bool checkSettings(const DirectoryServerOptions& options, QSslConfiguration& tls);
    bool prepareDatabase(const DirectoryServerOptions& options);
    bool startWorkers(const DirectoryServerOptions& options, const QSslConfiguration& tls,
                      std::vector<Worker*>& workers);
    bool startListening(const DirectoryServerOptions& options, const std::vector<Worker*>& workers);

    std::vector<std::unique_ptr<Thread>> m_threads;
    std::unique_ptr<class QThread> m_acceptThread;
    Listener* m_listener = nullptr;
    quint16 m_port = 0;
    bool m_tls = false;
    QString m_errorString;
    bool m_failureMayPass = false;
    std::unique_ptr<ConnectionCount> m_connectionCount;
    std::unique_ptr<class LogOutput> m_logOutput; // outlives the serving threads
};

/// Loads the certificate chain and key of an HTTPS server; false with a message on failure.
bool LoadTlsConfiguration(const QString& certificatePath, const QString& keyPath, QSslConfiguration& configuration,
                          QString& errorString);

} // namespace ordela
