// SPDX-License-Identifier: MIT
#include "service/LogOutput.h"

#include <QDateTime>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <poll.h>
#include <unistd.h>

namespace ordela {

namespace {

// Writes of at most this size go into a pipe that poll() calls writable without blocking.
constexpr qsizetype kChunk = 4096;
constexpr int kPollMs = 100;

} // namespace

LogOutput::LogOutput(int fd, qsizetype maxQueuedBytes)
    : m_fd(fd)
    , m_maxQueuedBytes(maxQueuedBytes)
    , m_thread([this] { run(); })
{}

LogOutput::~LogOutput()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_giveUpAt = std::chrono::steady_clock::now() + kDrainTimeout;
    }
    m_wake.notify_one();
    m_thread.join();
}

namespace {

QByteArray DroppedNotice(qint64 lines)
{
    return QDateTime::currentDateTime().toString(Qt::ISODate).toLatin1() + " log: " + QByteArray::number(lines)
        + " lines dropped: the output did not keep up\n";
}

} // namespace

void LogOutput::submit(QByteArray batch, qint64 lines)
{
    if (batch.isEmpty())
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_broken)
            return;
        if (m_queuedBytes + batch.size() > m_maxQueuedBytes) {
            m_droppedLines += lines;
            return;
        }
        if (m_droppedLines > 0) {
            // Where the gap is, so that a reader knows the lines around it are not all there were.
            QByteArray notice = DroppedNotice(std::exchange(m_droppedLines, 0));
            m_queuedBytes += notice.size();
            m_queue.push_back(std::move(notice));
        }
        m_queuedBytes += batch.size();
        m_queue.push_back(std::move(batch));
    }
    m_wake.notify_one();
}

bool LogOutput::givingUp()
{
    std::lock_guard lock(m_mutex);
    return m_stopping && std::chrono::steady_clock::now() >= m_giveUpAt;
}

bool LogOutput::writeAll(const char* data, qsizetype size)
{
    while (size > 0) {
        pollfd ready{m_fd, POLLOUT, 0};
        const int polled = ::poll(&ready, 1, kPollMs);
        if (polled < 0 && errno != EINTR)
            return false;
        if (polled <= 0) {
            if (givingUp())
                return false;
            continue;
        }
        if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
            return false;
        const ssize_t written = ::write(m_fd, data, size_t(std::min(size, kChunk)));
        if (written < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

void LogOutput::run()
{
    for (;;) {
        QByteArray batch;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                if (m_droppedLines == 0 || m_broken)
                    return;
                batch = DroppedNotice(std::exchange(m_droppedLines, 0)); // the last words
            } else {
                batch = std::move(m_queue.front());
                m_queue.pop_front();
                m_queuedBytes -= batch.size();
            }
        }
        if (!writeAll(batch.constData(), batch.size())) {
            std::lock_guard lock(m_mutex);
            m_broken = true;
            m_queue.clear();
            m_queuedBytes = 0;
        }
    }
}

} // namespace ordela
