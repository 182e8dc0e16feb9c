// SPDX-License-Identifier: MIT
// The one line per request: local time, status, method, path without its query, duration and
// peer. The query (it holds the access code) and the headers (the credentials) never appear.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

namespace ordela {

class LogOutput;

/// One serving thread's log. Lines are gathered in memory and handed to the output in batches
/// (flush(), or when the batch grows large), so that a request never waits for the output or for
/// another thread's lines; every batch holds whole lines only, so lines of different threads never
/// interleave. Not thread-safe: each serving thread has its own.
class RequestLog final
{
public:
    static constexpr qsizetype kBatchBytes = 32 * 1024;

    /// `out` is shared by the serving threads and outlives the log; null: no log.
    explicit RequestLog(LogOutput* out)
        : m_out(out)
    {}
    ~RequestLog() { flush(); }
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    bool enabled() const { return m_out != nullptr; }

    /// `target` may be the full request target; everything from '?' on is dropped here. `peer`
    /// is the client's address as text.
    void write(int status, QByteArrayView method, QByteArrayView target, qint64 durationUs, QByteArrayView peer);

    /// Hands the gathered lines to the output.
    void flush();

private:
    void appendTime();

    LogOutput* m_out;
    QByteArray m_batch;
    qint64 m_batchLines = 0;
    qint64 m_secondShown = -1; // the whole second m_secondText shows, in ms since the epoch / 1000
    QByteArray m_secondText;   // "yyyy-MM-ddTHH:mm:ss" in local time
};

/// The path part of a request target, cut at '?', at most 200 bytes, with bytes outside
/// printable ASCII written as %XX so that a log line stays one line.
QByteArray LoggablePath(QByteArrayView target);

} // namespace ordela
