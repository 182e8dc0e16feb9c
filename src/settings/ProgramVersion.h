// SPDX-License-Identifier: MIT
// The version of this build, as the project declares it in CMake.
#pragma once

#include <QString>

namespace ordela {

/// "MAJOR.MINOR.PATCH", what --version prints after the program's name.
QString ProgramVersion();

} // namespace ordela
