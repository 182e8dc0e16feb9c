// SPDX-License-Identifier: MIT
// The rule a click on a column's title follows: which binding it sets, which it takes away.
#include "list/ColumnBindings.h"

#include <gtest/gtest.h>

using namespace ordela;

namespace {

// Each row of the table is one call to BindColumn on its own before-state. The three columns are
// compared one by one, so a failure names the binding that differs.
TEST(ColumnBindings, ATitleClickFollowsTheBindingRule)
{
    // {key, company, address} before, the role and column clicked, after.
    const struct
    {
        // SCOPED_TRACE prints this, so a failing row is named by its rule.
        const char* what;
        // A column number of -1 stands for an unbound role, as the rows show.
        ColumnBindings before;
        BindingRole role;
        int column;
        ColumnBindings after;
    } cases[] = {
        {"a role binds an unbound column", {-1, -1, -1}, BindingRole::Company, 1, {-1, 1, -1}},
        {"the role moves; its earlier column loses it", {-1, 1, -1}, BindingRole::Company, 3, {-1, 3, -1}},
        {"another role takes the column and unbinds its holder", {-1, 2, -1}, BindingRole::Address, 2, {-1, -1, 2}},
        {"the key takes the address's column", {0, 1, 2}, BindingRole::Key, 2, {2, 1, -1}},
        {"clicking a role's own column keeps it", {0, 1, 2}, BindingRole::Address, 2, {0, 1, 2}},
        {"none unbinds exactly the column's binding", {0, 1, 2}, BindingRole::None, 1, {0, -1, 2}},
        {"none on the key column", {0, 1, 2}, BindingRole::None, 0, {-1, 1, 2}},
        {"none on an unbound column changes nothing", {0, 1, 2}, BindingRole::None, 5, {0, 1, 2}},
        {"none with nothing bound", {-1, -1, -1}, BindingRole::None, 0, {-1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ColumnBindings got = BindColumn(c.before, c.role, c.column);
        EXPECT_EQ(got.keyColumn, c.after.keyColumn);
        EXPECT_EQ(got.companyColumn, c.after.companyColumn);
        EXPECT_EQ(got.addressColumn, c.after.addressColumn);
    }
}

TEST(ColumnBindings, NoTwoBindingsEverShareAColumn)
{
    // Every sequence of three clicks over four columns keeps the bindings apart.
    const BindingRole roles[] = {BindingRole::None, BindingRole::Company, BindingRole::Address, BindingRole::Key};
    // One click index from 0 to 15 holds both the role and the column: click / 4 picks the role
    // and click % 4 the column, so 9 is Address on column 1. The three nested loops give all 4096
    // sequences.
    for (int a = 0; a < 16; ++a)
        for (int b = 0; b < 16; ++b)
            for (int c = 0; c < 16; ++c) {
                ColumnBindings bindings;
                for (int click : {a, b, c})
                    bindings = BindColumn(bindings, roles[click / 4], click % 4);
                const int k = bindings.keyColumn, n = bindings.companyColumn, d = bindings.addressColumn;
                // The >= 0 guard lets unbound roles share -1. The three indices are printed so a
                // failing sequence can be replayed.
                EXPECT_FALSE(k >= 0 && (k == n || k == d)) << a << ' ' << b << ' ' << c;
                EXPECT_FALSE(n >= 0 && n == d) << a << ' ' << b << ' ' << c;
            }
}

} // namespace
