// SPDX-License-Identifier: MIT
// The run's waits: timers on the event loop, never a blocked thread. Tests put a clock of their own
// in its place and move time on by hand.
#pragma once

#include <QDateTime>
#include <QObject>

#include <functional>

namespace ordela {

class RunClock
{
public:
    virtual ~RunClock() = default;

    /// Calls `callback` once, `ms` milliseconds from now, from the event loop of `context`'s thread;
    /// never if `context` is destroyed first.
    virtual void callAfter(int ms, QObject* context, std::function<void()> callback) = 0;
    /// The wall-clock time, in UTC: for what is written down (a state file's times), not for waits.
    virtual QDateTime currentTime() const { return QDateTime::currentDateTimeUtc(); }
};

/// QTimer single shots.
class EventLoopClock final : public RunClock
{
public:
    void callAfter(int ms, QObject* context, std::function<void()> callback) override;
};

} // namespace ordela
