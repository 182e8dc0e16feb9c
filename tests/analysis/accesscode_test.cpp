// SPDX-License-Identifier: MIT
#include "analysis/AccessCode.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

namespace ordela {
using namespace Qt::StringLiterals;
namespace {

// Expected digests computed independently: printf 'abcdef20261212' | md5sum
TEST(AccessCode, md5OfSaltAndDate_asLowerCaseHex)
{
    // The second row uses a leap-day date and punctuation in the salt, alongside the plain salt
    // and ordinary date of the first.
    const struct
    {
        QString salt;
        QDate date;
        QString code;
    } cases[] = {
        {u"abcdef"_s, QDate(2026, 12, 12), u"6c13e7d73d9a56f2a3a467c4d509d7d7"_s},
        {u"Zq9!x_"_s, QDate(2024, 2, 29), u"c49732bf63701c4dbb716c1f1ff90d48"_s},
    };
    for (const auto& c : cases) {
        // Names the failing row by its salt, since both rows run in one test.
        SCOPED_TRACE(c.salt.toStdString());
        EXPECT_EQ(ComputeDailyAccessCode(c.salt, c.date), c.code);
    }
}

TEST(AccessCode, changesWithTheDay)
{
    // The salt is the same and the dates are one day apart, so only the date can make the codes
    // differ.
    EXPECT_NE(ComputeDailyAccessCode(u"abcdef"_s, QDate(2026, 12, 12)),
              ComputeDailyAccessCode(u"abcdef"_s, QDate(2026, 12, 13)));
}

} // namespace
} // namespace ordela
