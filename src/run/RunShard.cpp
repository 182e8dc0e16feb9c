// SPDX-License-Identifier: MIT
#include "run/RunShard.h"

#include <QtGlobal>

namespace ordela {

RowRange ShardRowRange(int rows, RunShard shard)
{
    Q_ASSERT(shard.isValid() && rows >= 0);
    // 64 bits: rows * count overflows an int for long lists split many ways.
    const auto boundary = [rows, &shard](int k) { return int(qint64(rows) * k / shard.count); };
    const int first = boundary(shard.index);
    return RowRange{first, boundary(shard.index + 1) - first};
}

} // namespace ordela
