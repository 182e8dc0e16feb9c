// SPDX-License-Identifier: MIT
#include "run/webengine/WebEngineEnvironment.h"

#include <QCoreApplication>

#include <unistd.h>

namespace ordela {

void ConfigureWebEngineEnvironment()
{
    // With effective user ID 0, the sandbox is turned off unless the variable is already set, so a
    // value the user gave wins.
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

} // namespace ordela
