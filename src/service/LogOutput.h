// SPDX-License-Identifier: MIT
// Where the serving threads' log batches go. One writer thread owns the output, so that an output
// nobody reads (a pipe whose reader stopped, a suspended terminal) never holds up a request: the
// serving threads only queue their batches. While the output does not keep up, what does not fit in
// a bounded queue is dropped and counted, and a line says how many once the output moves again.
#pragma once

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ordela {

class LogOutput final
{
public:
    static constexpr qsizetype kMaxQueuedBytes = 4 * 1024 * 1024;
    /// How long the end waits for a stuck output before it gives up on what is still queued.
    static constexpr std::chrono::milliseconds kDrainTimeout{2000};

    /// `fd` stays open and stays the caller's.
    explicit LogOutput(int fd, qsizetype maxQueuedBytes = kMaxQueuedBytes);
    /// Writes what is queued, unless the output stays stuck for kDrainTimeout.
    ~LogOutput();
    LogOutput(const LogOutput&) = delete;
    LogOutput& operator=(const LogOutput&) = delete;

    /// Queues whole lines (`lines` of them, for the count of dropped ones); never waits for the output.
    void submit(QByteArray batch, qint64 lines);

private:
    void run();
    bool writeAll(const char* data, qsizetype size);
    bool givingUp();

    const int m_fd;
    const qsizetype m_maxQueuedBytes;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<QByteArray> m_queue;
    qsizetype m_queuedBytes = 0;
    qint64 m_droppedLines = 0;
    bool m_stopping = false;
    std::chrono::steady_clock::time_point m_giveUpAt{};
    bool m_broken = false; // the output refused a write: everything after it is dropped quietly
    std::thread m_thread;
};

} // namespace ordela
