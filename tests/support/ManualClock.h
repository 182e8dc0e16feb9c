// SPDX-License-Identifier: MIT
// A clock for the run whose time moves only when the test says so.
#pragma once

#include "run/RunClock.h"

#include <QDateTime>
#include <QList>
#include <QPointer>

#include <algorithm>

namespace ordela {

class ManualClock final : public RunClock
{
public:
    void callAfter(int ms, QObject* context, std::function<void()> callback) override
    {
        m_pending.append(Pending{m_now + ms, ++m_sequence, context, std::move(callback)});
    }

    /// Moves time on by `ms`, calling what falls due in order of due time (and of scheduling for
    /// equal times), including what those calls schedule within the span.
    void advance(qint64 ms)
    {
        const qint64 until = m_now + ms;
        for (;;) {
            const auto next
                = std::min_element(m_pending.begin(), m_pending.end(), [](const Pending& a, const Pending& b) {
                      return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
                  });
            if (next == m_pending.end() || next->due > until)
                break;
            const Pending due = *next;
            m_pending.erase(next);
            m_now = due.due;
            if (due.context)
                due.callback();
        }
        m_now = until;
    }

    qint64 now() const { return m_now; }
    /// The wall-clock time moves with the clock, from 2026-12-13 09:00 UTC.
    QDateTime currentTime() const override { return kStartTime.addMSecs(m_now); }
    static inline const QDateTime kStartTime = QDateTime(QDate(2026, 12, 13), QTime(9, 0), Qt::UTC);
    /// Waits scheduled and not yet due.
    int pending() const { return int(m_pending.size()); }
    /// The time until the next wait falls due, or -1 with none.
    qint64 nextDue() const
    {
        qint64 best = -1;
        for (const Pending& p : m_pending)
            best = best < 0 ? p.due - m_now : std::min(best, p.due - m_now);
        return best;
    }

private:
    struct Pending
    {
        qint64 due = 0;
        quint64 sequence = 0;
        QPointer<QObject> context;
        std::function<void()> callback;
    };
    QList<Pending> m_pending;
    qint64 m_now = 0;
    quint64 m_sequence = 0;
};

} // namespace ordela
