// SPDX-License-Identifier: MIT
#include "service/RequestLog.h"

#include "service/LogOutput.h"

#include <QByteArray>
#include <QDateTime>

#include <algorithm>
#include <utility>

namespace ordela {

QByteArray LoggablePath(QByteArrayView target)
{
    const qsizetype question = target.indexOf('?');
    QByteArrayView path = question < 0 ? target : target.first(question);
    const bool cut = path.size() > 200;
    if (cut)
        path = path.first(200);
    QByteArray out;
    out.reserve(path.size() + 8);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else {
            out += c;
        }
    }
    if (cut)
        out += "...";
    if (out.isEmpty())
        out = "-";
    return out;
}

void RequestLog::appendTime()
{
    // Formatting a local time asks the time zone database; once a second is enough.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    const qint64 second = nowMs / 1000;
    if (second != m_secondShown) {
        m_secondShown = second;
        m_secondText = QDateTime::fromMSecsSinceEpoch(second * 1000).toString(Qt::ISODate).toLatin1();
    }
    const int ms = int(nowMs % 1000);
    const char fraction[] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10)};
    m_batch += m_secondText;
    m_batch.append(fraction, sizeof fraction);
}

void RequestLog::write(int status, QByteArrayView method, QByteArrayView target, qint64 durationUs, QByteArrayView peer)
{
    if (!m_out)
        return;
    if (m_batch.capacity() < kBatchBytes)
        m_batch.reserve(kBatchBytes + 512);
    appendTime();
    m_batch += ' ';
    m_batch += QByteArray::number(status);
    m_batch += ' ';
    const QByteArrayView shownMethod = method.first(std::min<qsizetype>(method.size(), 16));
    if (shownMethod.isEmpty())
        m_batch += '-';
    for (char c : shownMethod)
        m_batch += static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f ? '?' : c;
    m_batch += ' ';
    m_batch += LoggablePath(target);
    m_batch += ' ';
    m_batch += QByteArray::number(double(durationUs) / 1000.0, 'f', 2);
    m_batch += "ms ";
    m_batch += peer.isEmpty() ? QByteArrayView("-") : peer;
    m_batch += '\n';
    ++m_batchLines;
    if (m_batch.size() >= kBatchBytes)
        flush();
}

void RequestLog::flush()
{
    if (!m_out || m_batch.isEmpty())
        return;
    m_out->submit(std::exchange(m_batch, QByteArray()), std::exchange(m_batchLines, 0));
}

} // namespace ordela
