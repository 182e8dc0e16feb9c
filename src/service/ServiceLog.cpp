// SPDX-License-Identifier: MIT
#include "service/ServiceLog.h"

namespace ordela {

Q_LOGGING_CATEGORY(lcService, "ordela.service", QtWarningMsg)

} // namespace ordela
