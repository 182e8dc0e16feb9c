// SPDX-License-Identifier: MIT
#include "batch/BatchLog.h"

namespace ordela {

Q_LOGGING_CATEGORY(lcBatch, "ordela.batch", QtWarningMsg)

} // namespace ordela
