// SPDX-License-Identifier: MIT
// The main() of a test that drives the real browser offscreen.
#pragma once

#include "browser/webengine/WebEngineEnvironment.h"

#include <QGuiApplication>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

namespace ordela::test {

/// Runs the QtTest object `Test` with its browser profile in a temporary folder, handed out
/// through `storageFolder` before the test object exists. Tests of windows pass QApplication.
template <typename Test, typename Application = QGuiApplication>
int RunBrowserTest(int argc, char** argv, QString& storageFolder)
{
    ConfigureWebEngineEnvironment();
    // Outlives the application object: the engine writes the profile's last files while it shuts down.
    QTemporaryDir storage;
    if (!storage.isValid())
        return 1;
    storageFolder = storage.path();
    Application app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace ordela::test
