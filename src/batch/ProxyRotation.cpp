// SPDX-License-Identifier: MIT
#include "batch/ProxyRotation.h"

namespace ordela {

ProxyRotationView::ProxyRotationView(RunView* inner, QList<ProxySetting> proxies, QList<int> fileLines,
                                     std::function<void(const ProxySetting&)> switchTo,
                                     std::function<void(const QString&)> say)
    : ForwardingRunView(inner)
    , m_proxies(std::move(proxies))
    , m_fileLines(std::move(fileLines))
    , m_switchTo(std::move(switchTo))
    , m_say(std::move(say))
{}

void ProxyRotationView::runHolding(const RunHold& hold)
{
    ForwardingRunView::runHolding(hold);
    if (m_proxies.size() < 2 || !IsBlockedBySite(hold.stage, hold.interruption))
        return;
    // The views hear of a hold again while it waits; one move per refused try.
    if (hold.listRow == m_lastRow && hold.attempt == m_lastAttempt)
        return;
    m_lastRow = hold.listRow;
    m_lastAttempt = hold.attempt;
    const int from = m_index;
    m_index = (m_index + 1) % int(m_proxies.size());
    ++m_moves;
    const auto line = [this](int index) {
        return index < m_fileLines.size() ? QStringLiteral("line %1").arg(m_fileLines.at(index))
                                          : QStringLiteral("proxy %1").arg(index + 1);
    };
    const QString text
        = QStringLiteral("row %1 of the list: %2 through %3 (%4); the next try goes "
                         "through %5 of the proxy file (%6)")
              .arg(hold.listRow + 1)
              .arg(InterruptionConsoleText(hold.stage, hold.interruption), m_proxies.at(from).displayText(), line(from),
                   line(m_index), m_proxies.at(m_index).displayText());
    if (m_say)
        m_say(text);
    if (m_switchTo)
        m_switchTo(m_proxies.at(m_index));
}

} // namespace ordela
