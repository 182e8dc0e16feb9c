// SPDX-License-Identifier: MIT
#include "cli/ProgramOutput.h"

#include <cstdio>

namespace ordela {

void PrintProgramLine(const char* program, const QString& message)
{
    // One write, so that lines of processes sharing the stream do not interleave mid-line.
    const QByteArray line = program + QByteArrayLiteral(": ") + message.toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace ordela
