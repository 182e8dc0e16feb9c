// SPDX-License-Identifier: MIT
#include "cli/DebugMessages.h"

#include <QLoggingCategory>

namespace ordela {

void ShowDebugMessages()
{
    // Turns on debug and info output for every category under ordela.
    QLoggingCategory::setFilterRules(QStringLiteral("ordela.*.debug=true\nordela.*.info=true"));
}

} // namespace ordela
