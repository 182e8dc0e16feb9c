// SPDX-License-Identifier: MIT
// ordela-web's two commands: serving, and the users file's "user add|remove|list".
#pragma once

#include <QStringList>

namespace ordela {

/// Exit codes, as the other programs have them: 0 done, 1 failed while serving or writing,
/// 2 bad arguments or a refused start.
inline constexpr int kWebExitDone = 0;
inline constexpr int kWebExitFailed = 1;
inline constexpr int kWebExitRefused = 2;

/// "ordela-web [options]": serves until SIGINT or SIGTERM. `arguments` without the program's name.
int RunWebServer(const QStringList& arguments);
/// "ordela-web user add|remove|list ...": `arguments` after "user".
int RunWebUserCommand(const QStringList& arguments);
QString WebUsage();

} // namespace ordela
