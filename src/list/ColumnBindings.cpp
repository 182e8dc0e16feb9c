// SPDX-License-Identifier: MIT
#include "list/ColumnBindings.h"

#include <array>

namespace ordela {

int ColumnBindings::column(BindingRole role) const
{
    // Each role maps to its own field; None falls through to -1.
    switch (role) {
    case BindingRole::Company:
        return companyColumn;
    case BindingRole::Address:
        return addressColumn;
    case BindingRole::Key:
        return keyColumn;
    case BindingRole::None:
        break;
    }
    return -1;
}

ColumnBindings BindColumn(ColumnBindings bindings, BindingRole role, int column)
{
    // The order in which a shared column is looked for.
    const std::array<int*, 3> inOrder{&bindings.companyColumn, &bindings.addressColumn, &bindings.keyColumn};
    if (role == BindingRole::None) {
        for (int* binding : inOrder) {
            if (*binding == column) {
                *binding = -1;
                break;
            }
        }
        return bindings;
    }
    // Any role that is neither Company nor Address lands on the key binding.
    int* chosen = role == BindingRole::Company ? &bindings.companyColumn
        : role == BindingRole::Address         ? &bindings.addressColumn
                                               : &bindings.keyColumn;
    *chosen = column;
    // Example: company 2, address 5, then Address on column 2. Address becomes 2, and company,
    // which held 2, becomes -1. Only one other binding is cleared, which is enough while no two
    // bindings shared a column before the call.
    for (int* other : inOrder) {
        if (other != chosen && *other == column) {
            *other = -1;
            break;
        }
    }
    return bindings;
}

} // namespace ordela
