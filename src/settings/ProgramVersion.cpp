// SPDX-License-Identifier: MIT
#include "settings/ProgramVersion.h"

// Set by the build for this file only, so that a new version recompiles one file.
#ifndef ORDELA_VERSION
#error "ORDELA_VERSION is set by the build"
#endif

namespace ordela {

QString ProgramVersion()
{
    return QStringLiteral(ORDELA_VERSION);
}

} // namespace ordela
