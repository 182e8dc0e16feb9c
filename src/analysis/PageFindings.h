// SPDX-License-Identifier: MIT
// What an analyser gives back to the run.
#pragma once

#include <QString>

#include <functional>

namespace ordela {

/// Asked at the analysers' check points; true once the run's RunStatus is above 0
/// (a cancel or a close was confirmed). An empty function never cancels.
using CancelCheck = std::function<bool()>;

/// The row's result fields as an analyser leaves them. The run empties all three before each
/// query, so an analyser that finds nothing hands back empty fields.
struct PageFindings
{
    QString foundPhone;     // FoundPhone: not empty means the row is done
    QString sourceUrl;      // SourceUrl
    QString foundVia;       // FoundVia: "98", "97" or "99"
    bool cancelled = false; // stopped at a check point; no place page analysis followed
};

} // namespace ordela
