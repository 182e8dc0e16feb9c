// SPDX-License-Identifier: MIT
// Whether an existing result file is an interrupted result of the run about to start, so that the
// window can offer to go on with it rather than start the file afresh.
#pragma once

#include "list/ColumnBindings.h"

#include <QString>

namespace ordela {

/// The complete rows of `resultPath` when it is the interrupted result of a run over this list with
/// this header option and these bindings: the header this run writes, at least one and fewer rows
/// than the list has, and each row's key, company and address fields exactly those of its list row.
/// 0 for every other file (missing, unreadable, finished, of another list or other bindings).
int ContinuableResultRows(const QString& resultPath, const QString& listPath, const ColumnBindings& columns,
                          bool headerOption);

} // namespace ordela
