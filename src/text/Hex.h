// SPDX-License-Identifier: MIT
// Hexadecimal digits, for percent-escapes and the code page tables.
#pragma once

namespace ordela {

/// The value of one hexadecimal digit in either case, -1 for any other byte. 'b' -> 11, 'G' -> -1.
constexpr int HexValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace ordela
