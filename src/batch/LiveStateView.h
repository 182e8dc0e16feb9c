// SPDX-License-Identifier: MIT
// The batch runner's live state file (see LiveState) kept from the run's view calls: it shows the
// run to another view (the console) and writes what it sees beside the result file.
#pragma once

#include "batch/LiveState.h"
#include "run/ForwardingRunView.h"

#include <QDateTime>
#include <QList>
#include "run/RunClock.h"

#include <memory>

namespace ordela {

class LiveStateView final : public ForwardingRunView
{
public:
    /// `inner` is shown everything first (not owned, may be null). `clock`: the run's, for the
    /// times written and the waits between writes (not owned; null: the event loop's and the
    /// system's time).
    explicit LiveStateView(RunView* inner, RunClock* clock = nullptr);

    /// Where the file goes, and what the run is: set before the run has read its list.
    void setResultPath(const QString& resultPath);
    void setShard(bool sharded, RunShard shard, const QByteArray& listSha256);
    /// The proxy in use, as people may see it (no password); written at the next update.
    void setProxy(const QString& shownProxy);
    /// The process's exit code, once known: a run that completed but could not record its shard
    /// ends as failed.
    void recordExit(int exitCode);

    /// At most one write a second, and every change written within a second; the end at once.
    static constexpr int kMinWriteIntervalMs = 1000;
    /// While nothing changes the file is still renewed, so that a reader tells a live run from a
    /// process that is gone.
    static constexpr int kRenewIntervalMs = 60 * 1000;
    /// The rows the rate is taken over.
    static constexpr int kRateRows = 20;

    const LiveState& state() const { return m_state; }
    /// What the last write failed on; empty when it worked.
    QString writeError() const { return m_writeError; }

    void listRead(int listRowTotal, int firstListRow) override;
    void progressReset(int maximum) override;
    void progressAdvanced(int position, int maximum, const QString& text) override;
    void rowFinished(int row, RowOutcome outcome) override;
    void runHolding(const RunHold& hold) override;
    void holdEnded() override;
    void runFinished(RunEnd end) override;

private:
    void changed(bool now = false);
    void write();
    void renewLater();

    std::unique_ptr<RunClock> m_ownClock;
    RunClock* m_clock;
    QObject m_context; // the clock's calls end with the view
    QString m_path;
    LiveState m_state;
    bool m_listRead = false;
    QList<QDateTime> m_rowTimes; // the last rows' times, oldest first
    QDateTime m_lastWrite;
    bool m_writePending = false; // a write is due within the second
    quint64 m_writes = 0;        // writes so far: a due write that finds another since is dropped
    quint64 m_renewal = 0;       // counts the renewals asked for; a stopped one is not the latest
    QString m_writeError;
};

} // namespace ordela
