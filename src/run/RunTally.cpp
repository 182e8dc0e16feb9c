// SPDX-License-Identifier: MIT
#include "run/RunTally.h"

#include <algorithm>

namespace ordela {

// Every count, the position and rowsHere go back to zero before the total is set, so the position
// stays zero until setPosition is called again.
void RunTally::reset(int total)
{
    *this = RunTally{};
    m_total = total;
}

void RunTally::add(RowOutcome outcome)
{
    ++m_counts[int(outcome)];
    ++m_rowsHere;
}

qint64 RunTally::leftMs(qint64 elapsedMs) const
{
    if (m_rowsHere <= 0)
        return -1;
    // The pace is this run's rows only; rows past the total count as none left. Example: 60000 ms
    // elapsed, total 100, position 40, rowsHere 20 gives 60000 × 60 / 20 = 180000 ms.
    return elapsedMs * std::max(m_total - m_position, 0) / m_rowsHere;
}

QString ClockDuration(qint64 ms)
{
    // A negative duration shows as 00:00:00, and hours never wrap, so 100 hours show as 100:00:00.
    const qint64 s = std::max<qint64>(ms, 0) / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600, 2, 10, QChar(u'0'))
        .arg(s / 60 % 60, 2, 10, QChar(u'0'))
        .arg(s % 60, 2, 10, QChar(u'0'));
}

} // namespace ordela
