// SPDX-License-Identifier: MIT
// What a run's rows came to, counted by a view from what the run reports, and the time left from
// the rows done so far. The window and the batch runner count and estimate with it alike.
#pragma once

#include "run/ExtractionRun.h"

#include <QString>

namespace ordela {

class RunTally final
{
public:
    /// The progress starts over: `total` rows, none done by this run yet.
    void reset(int total);
    /// Rows in the file so far, those an earlier run left included.
    void setPosition(int position) { m_position = position; }
    /// A row this run has done.
    void add(RowOutcome outcome);

    int total() const { return m_total; }
    int position() const { return m_position; }
    int count(RowOutcome outcome) const { return m_counts[int(outcome)]; }
    /// Rows this run has done; the others in the file were kept from an earlier run.
    int rowsHere() const { return m_rowsHere; }
    int kept() const { return m_position - m_rowsHere; }

    /// The time the rows still to do will take at the pace of this run's rows so far; -1 before the
    /// first row (an earlier run's rows say nothing about this run's pace).
    qint64 leftMs(qint64 elapsedMs) const;

private:
    int m_total = 0;
    int m_position = 0;
    int m_rowsHere = 0;
    int m_counts[5] = {};
};

/// "01:02:03": hours, minutes and seconds, as the progress shows a duration.
QString ClockDuration(qint64 ms);

} // namespace ordela
