// SPDX-License-Identifier: MIT
// The names a run writes for the names chosen, as rows of a data-driven test: the window's run and
// the batch runner's options must both arrive at the same file, so both are checked with one table.
#pragma once

#include <QString>
#include <QTest>

namespace ordela::test {

/// Adds the columns "chosen" and "written" (both QString) and one row per rule.
inline void AddResultNameRows()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("written");
    QTest::newRow("no extension") << QStringLiteral("out") << QStringLiteral("out.csv");
    QTest::newRow("another extension") << QStringLiteral("out.txt") << QStringLiteral("out.txt.csv");
    QTest::newRow("upper case") << QStringLiteral("OUT.CSV") << QStringLiteral("OUT.CSV");
    QTest::newRow("a dot in the folder only") << QStringLiteral("a.csv.d/out") << QStringLiteral("a.csv.d/out.csv");
}

} // namespace ordela::test
