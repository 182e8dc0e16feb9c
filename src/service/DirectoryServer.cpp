// SPDX-License-Identifier: MIT
#include "service/DirectoryServer.h"

#include "service/DirectoryStore.h"
#include "service/HttpConnection.h"
#include "service/LogOutput.h"
#include "service/RequestLog.h"
#include "service/ServiceLog.h"

#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QMutex>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ordela {

int DefaultWorkerCount()
{
    // QThread::idealThreadCount() can report fewer than one core, so std::max keeps at least one
    // serving thread.
    return std::max(1, QThread::idealThreadCount());
}

namespace {

// The TLS library finds out that a key does not belong to its certificate only when a handshake
// starts; a service started with such a pair would fail every handshake and serve nothing. So
// the pair makes one handshake with itself over loopback before the service starts.
bool TryTlsHandshake(const QSslConfiguration& configuration, QString& errorString)
{
    // Port 0 lets the system pick a free loopback port, so the trial cannot clash with the
    // service's own port, which is not bound yet.
    QSslServer server;
    server.setSslConfiguration(configuration);
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        errorString = QStringLiteral("no loopback port to try a handshake on: %1").arg(server.errorString());
        return false;
    }
    QSslSocket client;
    // The client uses the default configuration, not the server's, so it presents no certificate
    // and the trial tests only the server's certificate and key.
    QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
    trusting.setPeerVerifyMode(QSslSocket::VerifyNone); // the certificate's own checks are the client's business
    client.setSslConfiguration(trusting);

    // The local loop runs until one of the handlers below quits it: success, an error on either
    // side or the timeout.
    QEventLoop loop;
    bool encrypted = false;
    QObject::connect(&client, &QSslSocket::encrypted, &loop, [&] {
        encrypted = true;
        loop.quit();
    });
    // The server side's message is stored unconditionally; the client handler below fills in its
    // own only when the message is still empty, so the server's account of the failure wins.
    QObject::connect(&server, &QSslServer::errorOccurred, &loop, [&](QSslSocket* socket, QAbstractSocket::SocketError) {
        errorString = socket->errorString();
        loop.quit();
    });
    QObject::connect(&client, &QSslSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError) {
        if (errorString.isEmpty())
            errorString = client.errorString();
        loop.quit();
    });
    // Without this cap a peer that never completes the handshake would block start() for good.
    QTimer::singleShot(10000, &loop, [&] {
        errorString = QStringLiteral("no handshake within 10 s");
        loop.quit();
    });
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    loop.exec();
    client.abort();
    // Only the client's encrypted signal sets this; any error or the timeout leaves it false.
    return encrypted;
}

} // namespace

bool LoadTlsConfiguration(const QString& certificatePath, const QString& keyPath, QSslConfiguration& configuration,
                          QString& errorString)
{
    if (!QSslSocket::supportsSsl()) {
        errorString = QStringLiteral("HTTPS is configured but no TLS library is available");
        return false;
    }
    // Every PEM certificate that fromPath finds becomes the local chain; an empty result means
    // nothing usable was read.
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certificatePath, QSsl::Pem);
    if (chain.isEmpty()) {
        errorString = QStringLiteral("no PEM certificate could be read from %1").arg(certificatePath);
        return false;
    }
    QFile keyFile(keyPath);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        errorString = QStringLiteral("cannot read the TLS key %1: %2").arg(keyPath, keyFile.errorString());
        return false;
    }
    const QByteArray keyBytes = keyFile.readAll();
    // RSA is tried first, then EC; an encrypted key or one of another type is null both times,
    // because no passphrase or other algorithm is offered.
    QSslKey key(keyBytes, QSsl::Rsa, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(keyBytes, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        errorString = QStringLiteral("%1 holds no unencrypted PEM RSA or EC key").arg(keyPath);
        return false;
    }
    configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    // Clients are not asked for certificates; access is checked by the responder's credentials
    // instead.
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    QString handshakeError;
    if (!TryTlsHandshake(configuration, handshakeError)) {
        // Trailing colons and spaces are stripped so the message reads cleanly inside the
        // parentheses, e.g. "handshake failure: " becomes "handshake failure".
        while (handshakeError.endsWith(u':') || handshakeError.endsWith(u' '))
            handshakeError.chop(1);
        errorString = QStringLiteral("the TLS key %1 does not belong to the certificate %2: a trial "
                                     "handshake fails (%3)")
                          .arg(keyPath, certificatePath, handshakeError);
        return false;
    }
    return true;
}

namespace {

// The client an address stands for: an IPv6 host usually has a whole /64 network to pick
// addresses from, so its connections count together.
QHostAddress ClientKey(const QHostAddress& peer)
{
    bool isV4 = false;
    const quint32 v4 = peer.toIPv4Address(&isV4);
    // An IPv4 client is keyed by its whole address.
    if (isV4)
        return QHostAddress(v4);
    Q_IPV6ADDR v6 = peer.toIPv6Address();
    // Bytes 8 to 15 are zeroed, keeping the /64 prefix: 2001:db8:1:2:aaaa:bbbb:cccc:dddd and
    // 2001:db8:1:2::1 both become 2001:db8:1:2::.
    std::fill(std::begin(v6.c) + 8, std::end(v6.c), quint8(0));
    return QHostAddress(v6);
}

} // namespace

// Open connections in total and per client, shared by the accepting thread, which adds them, and
// the serving threads, which remove them.
class DirectoryServer::ConnectionCount final
{
public:
    ConnectionCount(int maxTotal, int maxPerClient)
        : m_maxTotal(maxTotal)
        , m_maxPerClient(maxPerClient)
    {}

    /// False when the server or this client has no room for another connection.
    bool tryAdd(const QHostAddress& client)
    {
        QMutexLocker lock(&m_mutex);
        // The total is checked first, so a full server refuses without touching the per-client
        // table.
        if (m_total >= m_maxTotal)
            return false;
        // operator[] inserts a zero count for a client not seen before.
        int& count = m_perClient[client];
        if (count >= m_maxPerClient)
            return false;
        ++count;
        ++m_total;
        return true;
    }

    void remove(const QHostAddress& client)
    {
        QMutexLocker lock(&m_mutex);
        const auto it = m_perClient.find(client);
        // A client without an entry is ignored, so the total only falls for connections that
        // tryAdd counted.
        if (it == m_perClient.end())
            return;
        --m_total;
        // The entry is dropped at zero so the table holds only clients with open connections.
        if (--*it <= 0)
            m_perClient.erase(it);
    }

private:
    const int m_maxTotal;
    const int m_maxPerClient;
    QMutex m_mutex;
    QHash<QHostAddress, int> m_perClient;
    int m_total = 0;
};

// A serving thread's state: its database connection, its responder and its connections.
class DirectoryServer::Worker final : public QObject
{
public:
    Worker(const DirectoryServerOptions& options, int index, ConnectionCount& connectionCount, LogOutput* log,
           const QSslConfiguration* tls)
        : m_options(options)
        , m_index(index)
        , m_log(log)
        , m_connectionCount(connectionCount)
        , m_tls(tls ? std::optional<QSslConfiguration>(*tls) : std::nullopt)
    {}

    // Runs on the worker's own thread.
    bool open(QString& errorString, bool& mayPass)
    {
        DirectoryStoreOpen opened = OpenDirectoryStore(
            m_options.databaseLocation, QStringLiteral("ordela-directory-%1-%2").arg(quintptr(this)).arg(m_index));
        if (!opened.store) {
            errorString = opened.errorString;
            mayPass = opened.notYetAvailable;
            return false;
        }
        m_store = std::move(opened.store);
        qCDebug(lcService) << "thread" << m_index << "has its database connection";
        // The responder keeps a reference to this worker's store, so shutdown() must reset it
        // before the store.
        m_responder = std::make_unique<DirectoryResponder>(m_options.credentials, *m_store, m_options.today);
        m_sweep = new QTimer(this);
        // A deadline is overrun by at most a quarter of itself.
        const HttpConnectionLimits& limits = m_options.limits;
        // One tick per quarter of the shortest deadline, between 10 and 2000 ms: with requestMs
        // 10000, keepAliveMs 5000 and sendStallMs 30000 it is 5000 / 4 = 1250 ms; a shortest
        // deadline of 20 ms gives 5, raised to 10.
        m_sweep->setInterval(int(
            std::clamp<qint64>(std::min({limits.requestMs, limits.keepAliveMs, limits.sendStallMs}) / 4, 10, 2000)));
        connect(m_sweep, &QTimer::timeout, this, [this] {
            const auto connections = m_connections.keys(); // closing may change the set
            for (HttpConnection* connection : connections) {
                // A connection removed from the set during this loop is skipped rather than
                // touched after its removal.
                if (m_connections.contains(connection))
                    connection->closeIfOverdue();
            }
            returnFreedMemory();
        });
        m_sweep->start();
        if (m_log.enabled()) {
            // Lines reach the output within a fifth of a second while requests keep coming.
            m_logFlush = new QTimer(this);
            m_logFlush->setInterval(200);
            connect(m_logFlush, &QTimer::timeout, this, [this] { m_log.flush(); });
            m_logFlush->start();
        }
        return true;
    }

    // Runs on the worker's thread through the listener's queued call; the descriptor's client was
    // already counted by tryAdd, so every path that drops the descriptor must also remove that
    // count.
    void adopt(qintptr descriptor, const QHostAddress& client)
    {
        if (!m_responder) { // arrived after shutdown
            ::close(int(descriptor));
            m_connectionCount.remove(client);
            return;
        }
        QTcpSocket* socket = nullptr;
        if (m_tls) {
            auto* tlsSocket = new QSslSocket;
            tlsSocket->setSslConfiguration(*m_tls);
            socket = tlsSocket;
        } else {
            socket = new QTcpSocket;
        }
        // The socket did not take over the descriptor, so it is closed here by hand.
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            ::close(int(descriptor));
            m_connectionCount.remove(client);
            return;
        }
        // Small answers on kept-alive connections: without this, Nagle holds each one back.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // The worker becomes the connection's parent, so connections still open when the worker is
        // deleted go with it.
        auto* connection = new HttpConnection(socket, *m_responder, m_log, m_options.limits, this);
        m_connections.insert(connection, client);
        // A connection can emit closed more than once, from disconnected and from an error; only
        // the first finds it in the set, so its count is removed once.
        connect(connection, &HttpConnection::closed, this, [this](HttpConnection* closed) {
            const auto it = m_connections.find(closed);
            if (it != m_connections.end()) {
                m_connectionCount.remove(*it);
                m_connections.erase(it);
                // deleteLater, because closed is emitted from inside the connection's own socket
                // handlers.
                closed->deleteLater();
                ++m_closedSinceTrim;
            }
        });
        if (m_tls)
            static_cast<QSslSocket*>(socket)->startServerEncryption();
    }

    // Runs on the worker's thread through stop()'s blocking call.
    void shutdown()
    {
        if (m_sweep)
            m_sweep->stop();
        delete m_logFlush;
        m_logFlush = nullptr;
        // The set is copied and cleared first, so closed signals raised by abort() find nothing
        // and the loop below removes each count exactly once.
        const auto connections = m_connections;
        m_connections.clear();
        for (auto it = connections.begin(); it != connections.end(); ++it) {
            it.key()->abort();
            // Deleted at once rather than later: the thread's event loop is quit right after this
            // returns.
            delete it.key();
            m_connectionCount.remove(it.value());
        }
        m_responder.reset();
        m_store.reset(); // on this thread, where the database connection was opened
        delete m_sweep;
        m_sweep = nullptr;
        // Writes out any lines still buffered before the LogOutput they go to is destroyed.
        m_log.flush();
    }

private:
    // The buffers of many connections that have ended are free but still the process's: glibc
    // keeps freed memory for later unless told to give it back. Without this, a burst of
    // connections leaves the service at its peak size for good.
    void returnFreedMemory()
    {
        // Checked once per sweep tick, so memory is trimmed at most once per tick: 100 closes
        // between two ticks give one trim and reset the counter to 0, not 36.
        if (m_closedSinceTrim < kClosedBeforeTrim)
            return;
        m_closedSinceTrim = 0;
#ifdef __GLIBC__
        ::malloc_trim(0);
#endif
    }

    static constexpr int kClosedBeforeTrim = 64;

    DirectoryServerOptions m_options;
    int m_index;
    RequestLog m_log;
    ConnectionCount& m_connectionCount;
    std::optional<QSslConfiguration> m_tls;
    std::unique_ptr<DirectoryStore> m_store;
    std::unique_ptr<DirectoryResponder> m_responder;
    QHash<HttpConnection*, QHostAddress> m_connections; // and the client each counts for
    QTimer* m_sweep = nullptr;
    QTimer* m_logFlush = nullptr;
    int m_closedSinceTrim = 0;
};

class DirectoryServer::Listener final : public QTcpServer
{
public:
    Listener(std::vector<Worker*> workers, ConnectionCount& connectionCount)
        : m_workers(std::move(workers))
        , m_connectionCount(connectionCount)
    {}

protected:
    // Receives the bare descriptor before Qt wraps it in a socket, so the socket can be created on
    // the serving thread that will own it.
    void incomingConnection(qintptr descriptor) override
    {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        // getpeername fails when the peer has already gone.
        if (::getpeername(int(descriptor), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
            ::close(int(descriptor)); // gone already
            return;
        }
        const QHostAddress client = ClientKey(QHostAddress(reinterpret_cast<const sockaddr*>(&peer)));
        if (!m_connectionCount.tryAdd(client)) {
            qCInfo(lcService).noquote() << client.toString()
                                        << "turned away: it has as many connections open as one address may";
            ::close(int(descriptor));
            return;
        }
        // Round robin over the workers regardless of their load: with three workers, the fourth
        // accepted connection goes to worker 0 again.
        Worker* worker = m_workers[m_next++ % m_workers.size()];
        // Queued, so adopt() runs on the worker's own thread; the client key travels along so the
        // count can be released there.
        QMetaObject::invokeMethod(
            worker, [worker, descriptor, client] { worker->adopt(descriptor, client); }, Qt::QueuedConnection);
    }

private:
    std::vector<Worker*> m_workers;
    ConnectionCount& m_connectionCount;
    size_t m_next = 0;
};

// Each serving thread is held through a unique_ptr, so the QThread that its worker was moved to
// keeps its address while the vector grows.
struct DirectoryServer::Thread
{
    QThread thread;
    Worker* worker = nullptr;
};

DirectoryServer::DirectoryServer(QObject* parent)
    : QObject(parent)
{}

DirectoryServer::~DirectoryServer()
{
    // Joins every thread before the members they reference are destroyed.
    stop();
}

bool DirectoryServer::start(const DirectoryServerOptions& options)
{
    // A running server is stopped first, so start() also serves as a restart; the error state from
    // the last start is then cleared.
    stop();
    m_errorString.clear();
    m_failureMayPass = false;
    QSslConfiguration tls;
    std::vector<Worker*> workers;
    // Each stage runs only if the previous one succeeded; checkSettings fills tls for
    // startWorkers, and startWorkers fills workers for startListening.
    return checkSettings(options, tls) && prepareDatabase(options) && startWorkers(options, tls, workers)
        && startListening(options, workers);
}

bool DirectoryServer::checkSettings(const DirectoryServerOptions& options, QSslConfiguration& tls)
{
    if (options.credentials.user.isEmpty() || options.credentials.password.isEmpty()) {
        m_errorString = QStringLiteral("[Deploy] ServiceUser and ServicePassword must be set");
        return false;
    }
    if (options.credentials.salt.isEmpty()) {
        m_errorString = QStringLiteral("[Deploy] ServiceSalt must be set");
        return false;
    }
    // Either path alone switches TLS on, so the check below can reject a half-configured pair.
    m_tls = !options.tlsCertificatePath.isEmpty() || !options.tlsKeyPath.isEmpty();
    if (m_tls && (options.tlsCertificatePath.isEmpty() || options.tlsKeyPath.isEmpty())) {
        // Serving plain HTTP when HTTPS was half configured would send the credentials openly.
        m_errorString = QStringLiteral("[Directory] TlsCertificate and TlsKey must both be set for HTTPS, "
                                       "or both be empty");
        m_tls = false;
        return false;
    }
    // Without TLS nothing is loaded and tls stays default.
    return !m_tls || LoadTlsConfiguration(options.tlsCertificatePath, options.tlsKeyPath, tls, m_errorString);
}

bool DirectoryServer::prepareDatabase(const DirectoryServerOptions& options)
{
    // The schema is created once, on the calling thread, before any worker opens its own
    // connection; this store is destroyed when the function returns.
    DirectoryStoreOpen schema = OpenDirectoryStore(options.databaseLocation,
                                                   QStringLiteral("ordela-directory-schema-%1").arg(quintptr(this)));
    if (!schema.store) {
        m_errorString = schema.errorString;
        // Only a failure to connect may pass; a failed ensureSchema leaves m_failureMayPass false.
        m_failureMayPass = schema.notYetAvailable;
        return false;
    }
    if (!schema.store->ensureSchema()) {
        m_errorString = schema.store->errorString();
        return false;
    }
    return true;
}

bool DirectoryServer::startWorkers(const DirectoryServerOptions& options, const QSslConfiguration& tls,
                                   std::vector<Worker*>& workers)
{
    // Created before the workers, which hold references to it, along with the listener.
    m_connectionCount = std::make_unique<ConnectionCount>(options.maxConnections, options.maxConnectionsPerAddress);
    if (options.log) {
        std::fflush(options.log); // what was printed before comes before the first request's line
        m_logOutput = std::make_unique<LogOutput>(::fileno(options.log));
    }
    ConnectionCount& counter = *m_connectionCount;
    // A worker count below one still yields one serving thread.
    const int workerCount = std::max(1, options.workers);
    for (int i = 0; i < workerCount; ++i) {
        auto thread = std::make_unique<Thread>();
        thread->thread.setObjectName(QStringLiteral("directory-%1").arg(i));
        thread->worker = new Worker(options, i, counter, m_logOutput.get(), m_tls ? &tls : nullptr);
        thread->worker->moveToThread(&thread->thread);
        thread->thread.start();
        bool opened = false;
        bool mayPass = false;
        QString error;
        Worker* worker = thread->worker;
        // open() must run on the worker's thread, where its database connection will belong; the
        // blocking call makes this thread wait, which keeps the locals captured by reference
        // alive.
        QMetaObject::invokeMethod(
            worker, [&] { opened = worker->open(error, mayPass); }, Qt::BlockingQueuedConnection);
        // Recorded even when open() failed, so stop() shuts down and joins this thread too.
        workers.push_back(worker);
        m_threads.push_back(std::move(thread));
        if (!opened) {
            m_errorString = error;
            // Ends every serving thread started so far; stop() leaves m_errorString as set here.
            stop();
            m_failureMayPass = mayPass;
            return false;
        }
    }
    return true;
}

bool DirectoryServer::startListening(const DirectoryServerOptions& options, const std::vector<Worker*>& workers)
{
    m_acceptThread = std::make_unique<QThread>();
    m_acceptThread->setObjectName(QStringLiteral("directory-accept"));
    m_listener = new Listener(workers, *m_connectionCount);
    m_listener->moveToThread(m_acceptThread.get());
    m_acceptThread->start();
    bool listening = false;
    QString listenError;
    QAbstractSocket::SocketError listenFailure = QAbstractSocket::UnknownSocketError;
    Listener* listener = m_listener;
    // listen() runs on the accept thread, where the listener's socket notifications will be
    // delivered; blocking keeps the captured locals valid.
    QMetaObject::invokeMethod(
        listener,
        [&] {
            listener->setMaxPendingConnections(1024);
            // Qt's default of 50 makes the kernel drop connections of a burst, and their
            // clients wait a second or more to try again.
            listener->setListenBacklogSize(options.listenBacklog);
            listening = listener->listen(options.address, options.port);
            if (!listening) {
                listenError = listener->errorString();
                listenFailure = listener->serverError();
            }
            // With options.port 0 this is the port the system chose.
            m_port = listener->serverPort();
        },
        Qt::BlockingQueuedConnection);
    if (!listening) {
        m_errorString = QStringLiteral("cannot listen on %1:%2: %3")
                            .arg(options.address.toString())
                            .arg(options.port)
                            .arg(listenError);
        stop();
        // EADDRNOTAVAIL: no interface has the address yet. A port in use stays the settings' fault.
        m_failureMayPass = listenFailure == QAbstractSocket::SocketAddressNotAvailableError;
        return false;
    }
    return true;
}

void DirectoryServer::stop()
{
    // The listener is closed first, on its own thread, so no new connection reaches a worker that
    // is shutting down.
    if (m_acceptThread) {
        if (m_listener) {
            Listener* listener = m_listener;
            QMetaObject::invokeMethod(
                listener, [listener] { listener->close(); }, Qt::BlockingQueuedConnection);
        }
        m_acceptThread->quit();
        m_acceptThread->wait();
        // Deleted only once its thread has ended, so no event of it can still be running.
        delete m_listener;
        m_listener = nullptr;
        m_acceptThread.reset();
    }
    for (auto& thread : m_threads) {
        Worker* worker = thread->worker;
        // A blocking call to a thread that is no longer running would never return, so shutdown()
        // is only requested of running threads.
        if (thread->thread.isRunning())
            QMetaObject::invokeMethod(
                worker, [worker] { worker->shutdown(); }, Qt::BlockingQueuedConnection);
        thread->thread.quit();
        thread->thread.wait();
        delete worker;
    }
    m_threads.clear();
    // Released only after every thread is joined, because the listener and workers referred to
    // both.
    m_connectionCount.reset();
    m_logOutput.reset();
    m_port = 0;
}

} // namespace ordela
