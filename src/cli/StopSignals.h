// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM for a command-line program's event loop. A signal handler can safely do almost
// nothing, so it only writes a byte into a pipe; the loop watches the pipe and does the work.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace ordela {

/// One instance at a time. After it is gone the two signals are ignored: the program is ending.
class StopSignals final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(StopSignals)
public:
    explicit StopSignals(QObject* parent = nullptr);
    ~StopSignals() override;

    /// Catches SIGINT and SIGTERM from now on. False when the pipe cannot be made; nothing is
    /// caught then.
    bool install();

Q_SIGNALS:
    /// The loop has read what the handler wrote: once per signal, unless several arrived before
    /// the loop could look.
    void received();

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace ordela
