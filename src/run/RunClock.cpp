// SPDX-License-Identifier: MIT
#include "run/RunClock.h"

#include <QTimer>

namespace ordela {

void EventLoopClock::callAfter(int ms, QObject* context, std::function<void()> callback)
{
    // Precise timers: the coarse default may fire 5 % early, and the waits are what the map site asks for.
    QTimer::singleShot(ms, Qt::PreciseTimer, context, std::move(callback));
}

} // namespace ordela
