// SPDX-License-Identifier: MIT
// Writes ordela-batch's bash completion, made from its table of options, to the file it is given:
// run at build time, so that the installed completion offers exactly what the parser takes.
#include "batch/BatchCommands.h"

#include <QFile>
#include <QString>

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: ordela-batch-completion FILE\n", stderr);
        return 2;
    }
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(ordela::BatchBashCompletion().toUtf8()) < 0
        || !file.flush()) {
        std::fprintf(stderr, "ordela-batch-completion: %s: %s\n", argv[1], qPrintable(file.errorString()));
        return 1;
    }
    return 0;
}
