// SPDX-License-Identifier: MIT
// A view that stands between the run and another view: it shows the other view every call, and a
// subclass overrides only the calls it acts on (calling this class's to pass them on). A call added
// to RunView is then passed on by every such view without each of them having to learn it, once it
// is passed on here: RunView's calls have empty bodies, so the compiler would not notice one missing,
// and tests/run/forwardingrunview_test reads RunView's calls from its declaration and fails until
// each reaches the inner view.
#pragma once

#include "run/ExtractionRun.h"

namespace ordela {

class ForwardingRunView : public RunView
{
public:
    /// `inner` is not owned and may be null.
    explicit ForwardingRunView(RunView* inner)
        : m_inner(inner)
    {}

    void runStarted() override
    {
        if (m_inner)
            m_inner->runStarted();
    }
    void listRead(int listRowTotal, int firstListRow) override
    {
        if (m_inner)
            m_inner->listRead(listRowTotal, firstListRow);
    }
    void progressReset(int maximum) override
    {
        if (m_inner)
            m_inner->progressReset(maximum);
    }
    void progressAdvanced(int position, int maximum, const QString& text) override
    {
        if (m_inner)
            m_inner->progressAdvanced(position, maximum, text);
    }
    void rowFinished(int row, RowOutcome outcome) override
    {
        if (m_inner)
            m_inner->rowFinished(row, outcome);
    }
    void runHolding(const RunHold& hold) override
    {
        if (m_inner)
            m_inner->runHolding(hold);
    }
    void holdGivenUp(const RunHold& hold) override
    {
        if (m_inner)
            m_inner->holdGivenUp(hold);
    }
    void holdEnded() override
    {
        if (m_inner)
            m_inner->holdEnded();
    }
    void runEnding(int maximum) override
    {
        if (m_inner)
            m_inner->runEnding(maximum);
    }
    void signalCompletion() override
    {
        if (m_inner)
            m_inner->signalCompletion();
    }
    void openResultFile(const QString& path) override
    {
        if (m_inner)
            m_inner->openResultFile(path);
    }
    void closeDuringRun() override
    {
        if (m_inner)
            m_inner->closeDuringRun();
    }
    void runFinished(RunEnd end) override
    {
        if (m_inner)
            m_inner->runFinished(end);
    }

private:
    RunView* m_inner;
};

} // namespace ordela
