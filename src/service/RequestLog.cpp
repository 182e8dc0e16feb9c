// SPDX-License-Identifier: MIT
#include "service/RequestLog.h"

#include <QByteArray>
#include <QDateTime>

#include <algorithm>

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

void RequestLog::write(int status, QByteArrayView method, QByteArrayView target, qint64 durationUs,
                       const QHostAddress& peer) const
{
    if (!m_out)
        return;
    QByteArray safeMethod = method.first(std::min<qsizetype>(method.size(), 16)).toByteArray();
    for (char& c : safeMethod) {
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f)
            c = '?';
    }
    if (safeMethod.isEmpty())
        safeMethod = "-";
    const QByteArray line = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toLatin1() + ' '
        + QByteArray::number(status) + ' ' + safeMethod + ' ' + LoggablePath(target) + ' '
        + QByteArray::number(double(durationUs) / 1000.0, 'f', 2) + "ms " + peer.toString().toLatin1() + '\n';
    // One write per line: lines of different threads never interleave.
    std::fwrite(line.constData(), 1, size_t(line.size()), m_out);
}

} // namespace ordela
