// SPDX-License-Identifier: MIT
// A shard's way through its lines of the proxy file: when the map site turns a query away (403, 429,
// or a page elsewhere), the shard moves on to its next line before the query goes out again, so that
// the retry leaves by another network exit. It sits between the run and the batch runner's other
// views and shows them everything.
#pragma once

#include "run/ForwardingRunView.h"
#include "settings/ProxySetting.h"

#include <QList>

#include <functional>

namespace ordela {

class ProxyRotationView final : public ForwardingRunView
{
public:
    /// `proxies` in the order the shard moves through them (wrapping), `fileLines` their lines in the
    /// proxy file (from 1, as its refusals count them) for the messages; `switchTo` makes the browser
    /// use a proxy for its next process and lets the current one go; `say` shows a message line (the
    /// console view's, so that it never lands on the live progress line). With fewer than two
    /// proxies nothing ever moves.
    ProxyRotationView(RunView* inner, QList<ProxySetting> proxies, QList<int> fileLines,
                      std::function<void(const ProxySetting&)> switchTo, std::function<void(const QString&)> say);

    const ProxySetting* current() const { return m_proxies.isEmpty() ? nullptr : &m_proxies.at(m_index); }
    int moves() const { return m_moves; }

    void runHolding(const RunHold& hold) override;

private:
    QList<ProxySetting> m_proxies;
    QList<int> m_fileLines;
    std::function<void(const ProxySetting&)> m_switchTo;
    std::function<void(const QString&)> m_say;
    int m_index = 0;
    int m_moves = 0;
    int m_lastRow = -1; // the try that moved last: its list row and attempt
    int m_lastAttempt = 0;
};

} // namespace ordela
