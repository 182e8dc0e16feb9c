// SPDX-License-Identifier: MIT
// The one line per request: local time, status, method, path without its query, duration and
// peer. The query (it holds the access code) and the headers (the credentials) never appear.
#pragma once

#include <QByteArrayView>
#include <QHostAddress>

#include <cstdio>

namespace ordela {

class RequestLog final
{
public:
    explicit RequestLog(std::FILE* out = stdout) : m_out(out) {}

    /// `target` may be the full request target; everything from '?' on is dropped here.
    void write(int status, QByteArrayView method, QByteArrayView target, qint64 durationUs,
               const QHostAddress& peer) const;

private:
    std::FILE* m_out; // null: no log
};

/// The path part of a request target, cut at '?', at most 200 bytes, with bytes outside
/// printable ASCII written as %XX so that a log line stays one line.
QByteArray LoggablePath(QByteArrayView target);

} // namespace ordela
