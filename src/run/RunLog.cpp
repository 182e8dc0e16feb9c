// SPDX-License-Identifier: MIT
#include "run/RunLog.h"

namespace ordela {

Q_LOGGING_CATEGORY(lcRun, "ordela.run", QtWarningMsg)

} // namespace ordela
