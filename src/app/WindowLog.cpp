// SPDX-License-Identifier: MIT
#include "app/WindowLog.h"

namespace ordela {

Q_LOGGING_CATEGORY(lcWindow, "ordela.window", QtWarningMsg)

} // namespace ordela
