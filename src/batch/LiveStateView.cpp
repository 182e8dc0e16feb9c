// SPDX-License-Identifier: MIT
#include "batch/LiveStateView.h"

#include <QFileInfo>

#include <cstdlib>

namespace ordela {

LiveStateView::LiveStateView(RunView* inner, RunClock* clock)
    : ForwardingRunView(inner)
    , m_ownClock(clock ? nullptr : std::make_unique<EventLoopClock>())
    , m_clock(clock ? clock : m_ownClock.get())
{}

void LiveStateView::renewLater()
{
    m_clock->callAfter(kRenewIntervalMs, &m_context, [this, renewal = ++m_renewal] {
        if (renewal != m_renewal)
            return; // stopped, or asked again since
        changed();
        renewLater();
    });
}

void LiveStateView::setResultPath(const QString& resultPath)
{
    m_path = LiveStatePath(resultPath);
    m_state.resultFile = QFileInfo(resultPath).fileName();
}

void LiveStateView::setShard(bool sharded, RunShard shard, const QByteArray& listSha256)
{
    m_state.sharded = sharded;
    m_state.shard = shard;
    m_state.listSha256 = listSha256;
}

void LiveStateView::setProxy(const QString& shownProxy)
{
    m_state.proxy = shownProxy;
    if (m_listRead)
        changed();
}

void LiveStateView::recordExit(int exitCode)
{
    if (!m_listRead || m_state.stage != LiveState::Stage::Finished || m_state.exitCode == exitCode)
        return;
    m_state.exitCode = exitCode;
    if (exitCode != ExitCodeOf(m_state.end))
        m_state.end = RunEnd::Failed;
    changed(true);
}

void LiveStateView::listRead(int listRowTotal, int firstListRow)
{
    m_state.listRows = listRowTotal;
    m_state.started = m_clock->currentTime();
    m_state.lastRowAt = m_state.started;
    m_state.stage = LiveState::Stage::Running;
    m_listRead = true;
    renewLater();
    ForwardingRunView::listRead(listRowTotal, firstListRow);
}

void LiveStateView::progressReset(int maximum)
{
    m_state.shareRows = maximum;
    m_state.rowsDone = 0;
    m_rowTimes.clear();
    ForwardingRunView::progressReset(maximum);
    if (m_listRead)
        changed(true);
}

void LiveStateView::progressAdvanced(int position, int maximum, const QString& text)
{
    m_state.rowsDone = position;
    ForwardingRunView::progressAdvanced(position, maximum, text);
}

void LiveStateView::rowFinished(int row, RowOutcome outcome)
{
    const QDateTime now = m_clock->currentTime();
    m_state.lastRowAt = now;
    m_rowTimes.append(now);
    if (m_rowTimes.size() > kRateRows)
        m_rowTimes.removeFirst();
    // The rate from the first of the last rows to the last: holds and slow pages in between count.
    if (m_rowTimes.size() >= 2) {
        const qint64 ms = m_rowTimes.constFirst().msecsTo(m_rowTimes.constLast());
        m_state.rowsPerMinute = ms > 0 ? (m_rowTimes.size() - 1) * 60000.0 / double(ms) : 0;
    }
    switch (outcome) {
    case RowOutcome::SearchResults:
        ++m_state.sources.search;
        break;
    case RowOutcome::PlacePage:
        ++m_state.sources.place;
        break;
    case RowOutcome::Service:
        ++m_state.sources.service;
        break;
    case RowOutcome::NotFound:
        ++m_state.sources.none;
        break;
    case RowOutcome::Skipped:
        ++m_state.sources.skipped;
        break;
    }
    ForwardingRunView::rowFinished(row, outcome);
    changed();
}

void LiveStateView::runHolding(const RunHold& hold)
{
    if (m_state.stage != LiveState::Stage::Holding)
        m_state.holdingSince = m_clock->currentTime();
    m_state.stage = LiveState::Stage::Holding;
    m_state.holdReason = InterruptionConsoleText(hold.stage, hold.interruption);
    m_state.holdText = InterruptionText(hold.stage, hold.interruption);
    // Said again every second with the time left: the moment of the next try moves only when a new
    // wait starts, so the file is not rewritten for the countdown alone.
    const QDateTime nextTry = hold.accessCheckOpen ? QDateTime() : m_clock->currentTime().addMSecs(hold.leftMs);
    const bool moved = m_state.nextTryAt.isValid() != nextTry.isValid()
        || (nextTry.isValid() && std::abs(m_state.nextTryAt.msecsTo(nextTry)) > 1500);
    if (moved)
        m_state.nextTryAt = nextTry;
    ForwardingRunView::runHolding(hold);
    changed();
}

void LiveStateView::holdEnded()
{
    m_state.stage = LiveState::Stage::Running;
    m_state.holdReason.clear();
    m_state.holdText.clear();
    m_state.holdingSince = QDateTime();
    m_state.nextTryAt = QDateTime();
    ForwardingRunView::holdEnded();
    changed();
}

void LiveStateView::runFinished(RunEnd end)
{
    ForwardingRunView::runFinished(end);
    if (!m_listRead)
        return; // a refused start leaves no state: the run never started
    m_state.stage = LiveState::Stage::Finished;
    m_state.end = RunEndWords(end).recordedAs;
    m_state.exitCode = ExitCodeOf(m_state.end);
    m_state.holdReason.clear();
    m_state.holdText.clear();
    m_state.nextTryAt = QDateTime();
    ++m_renewal; // no more renewals
    changed(true);
}

void LiveStateView::changed(bool now)
{
    if (!m_listRead || m_path.isEmpty())
        return;
    const qint64 sinceWrite = m_lastWrite.isValid() ? m_lastWrite.msecsTo(m_clock->currentTime()) : kMinWriteIntervalMs;
    if (now || sinceWrite >= kMinWriteIntervalMs || sinceWrite < 0) {
        write();
        return;
    }
    if (!m_writePending) {
        m_writePending = true;
        m_clock->callAfter(int(kMinWriteIntervalMs - sinceWrite), &m_context, [this, writes = m_writes] {
            if (writes == m_writes)
                write(); // else written since
        });
    }
}

void LiveStateView::write()
{
    m_writePending = false;
    ++m_writes;
    m_lastWrite = m_clock->currentTime();
    m_state.updated = m_lastWrite;
    m_writeError = WriteLiveState(m_path, m_state).error();
}

} // namespace ordela
