// SPDX-License-Identifier: MIT
// The window's messages: lists handed over by a second start, files opened.
// Off below warnings unless asked for: QT_LOGGING_RULES="ordela.window.debug=true", or the programs' debug
// switch for every ordela.* category at once.
#pragma once

#include <QLoggingCategory>

namespace ordela {

Q_DECLARE_LOGGING_CATEGORY(lcWindow)

} // namespace ordela
