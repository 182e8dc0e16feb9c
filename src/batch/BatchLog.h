// SPDX-License-Identifier: MIT
// The batch runner's messages: the settings, proxies and browser a run starts with.
// Off below warnings unless asked for: QT_LOGGING_RULES="ordela.batch.debug=true", or the programs' debug
// switch for every ordela.* category at once.
#pragma once

#include <QLoggingCategory>

namespace ordela {

Q_DECLARE_LOGGING_CATEGORY(lcBatch)

} // namespace ordela
