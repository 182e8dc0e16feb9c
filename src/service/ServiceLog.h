// SPDX-License-Identifier: MIT
// The directory service's messages: connections turned away or cut, its stores.
// Off below warnings unless asked for: QT_LOGGING_RULES="ordela.service.debug=true", or the programs' debug
// switch for every ordela.* category at once.
#pragma once

#include <QLoggingCategory>

namespace ordela {

Q_DECLARE_LOGGING_CATEGORY(lcService)

} // namespace ordela
