// SPDX-License-Identifier: MIT
// The run's messages: each row's queries, interruptions and holds.
// Off below warnings unless asked for: QT_LOGGING_RULES="ordela.run.debug=true", or the programs' debug
// switch for every ordela.* category at once.
#pragma once

#include <QLoggingCategory>

namespace ordela {

Q_DECLARE_LOGGING_CATEGORY(lcRun)

} // namespace ordela
