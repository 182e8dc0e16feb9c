// SPDX-License-Identifier: MIT
// How the command-line programs speak to whoever started them.
#pragma once

#include <QString>

namespace ordela {

/// Writes "<program>: <message>" and a line end to standard error in the locale's encoding: the
/// programs' errors and progress lines alike.
void PrintProgramLine(const char* program, const QString& message);

} // namespace ordela
