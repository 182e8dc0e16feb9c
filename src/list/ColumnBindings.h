// SPDX-License-Identifier: MIT
// Which list column holds the company name, the address and the key number, and the rule by which
// a click on a column's title changes that.
#pragma once

namespace ordela {

/// The role a click on a column's title gives, as the role buttons of the window offer them.
enum class BindingRole {
    None, // the click takes the column's binding away
    Company,
    Address,
    Key,
};

/// Grid column indices counted from 0; -1 means unbound. Two bindings never hold the same column
/// unless both are -1.
struct ColumnBindings
{
    int keyColumn = -1;
    int companyColumn = -1;
    int addressColumn = -1;

    /// The column of a role; -1 for BindingRole::None.
    int column(BindingRole role) const;
    bool operator==(const ColumnBindings&) const = default;
};

/// A click on the title of `column` with `role` chosen. None unbinds the first of company, address
/// and key that holds the column (nothing when none does). A role takes the column (its earlier
/// column simply loses the role), and the first other binding, in the order company, address, key,
/// that held the column is unbound.
ColumnBindings BindColumn(ColumnBindings bindings, BindingRole role, int column);

} // namespace ordela
