// SPDX-License-Identifier: MIT
// A share of a list's rows, for lists split across machines: each machine walks one contiguous range
// of the data rows, so that its result file stays in list order and the files can simply be joined.
#pragma once

namespace ordela {

/// Share `index` of `count` (0 <= index < count). The default is the whole list.
struct RunShard
{
    int index = 0;
    int count = 1;

    bool isWhole() const { return count == 1; }
    bool isValid() const { return count >= 1 && index >= 0 && index < count; }
};

/// Data rows from `first` on (counted from 0 after the header line), `count` of them.
struct RowRange
{
    int first = 0;
    int count = 0;
};

/// The rows of `shard` among `rows` data rows: contiguous, in list order, the shares' sizes differ by
/// at most one and together cover every row once. With more shares than rows some shares are empty.
/// 10 rows in 3 shares: rows 0-2, 3-5, 6-9.
RowRange ShardRowRange(int rows, RunShard shard);

} // namespace ordela
