// SPDX-License-Identifier: MIT
// ordela-web: Ordela from any desk's browser; the jobs run as ordela-batch processes on this machine.
//   ordela-web [--listen HOST:PORT] [--state FOLDER] [--deploy FILE] [--users FILE] ...
//   ordela-web user add|remove NAME [--users FILE]
//   ordela-web user list [--users FILE]
#include "settings/ProgramVersion.h"
#include "web/WebProgram.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

using namespace ordela;

int main(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("ordela-web %s\n", qPrintable(ProgramVersion()));
        return kWebExitDone;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ordela-web"));
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (!arguments.isEmpty() && arguments.constFirst() == u"user")
        return RunWebUserCommand(arguments.mid(1));
    return RunWebServer(arguments);
}
