// SPDX-License-Identifier: MIT
// The QCoreApplication that GoogleTest suites need for event loops, sockets and the SQL drivers;
// gtest_main does not make one.
#pragma once

#include <QCoreApplication>

#include <cerrno>

namespace ordela::test {

/// Makes the application once, named after the test program as its own main would name it.
inline void EnsureApp()
{
    if (QCoreApplication::instance())
        return;
    static int argc = 1;
    static char* argv[] = {program_invocation_name, nullptr};
    new QCoreApplication(argc, argv);
}

} // namespace ordela::test
