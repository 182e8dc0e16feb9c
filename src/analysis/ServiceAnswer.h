// SPDX-License-Identifier: MIT
// The fallback directory service's answer, as captured from the browser's document.
#pragma once

#include "analysis/PageFindings.h"

#include <QString>
#include <QStringView>

#include <functional>

namespace ordela {

/// The two run values the service's answers steer.
struct ServiceRequestState
{
    int plainServiceUrl = 0; // PlainServiceUrl: 0 = the next request carries the credentials, 1 = plain
    QString dailyAccessCode; // DailyAccessCode, sent as "c"
};

/// AnalyseServiceAnswer: cleans the answer (trim, markup tags and double quotes removed, trim) and reads
/// "telephone,url" (telephone of at most 19 characters) into FoundPhone, SourceUrl (trimmed, "&amp;"
/// -> "&") and FoundVia "99". "nodata" gives nothing; "error" stores `computeAccessCode()` when it
/// differs; an empty cleaned answer sets PlainServiceUrl back to 0 for the next request; any answer
/// first sets it to 1. `computeAccessCode` gives today's code (ComputeDailyAccessCode with the salt).
PageFindings AnalyseServiceAnswer(QStringView capturedPage, ServiceRequestState& state,
                                  const std::function<QString()>& computeAccessCode);

/// Removes every match of the pattern "<([^>]+)>" (a tag with at least one character inside; "<>"
/// stays), in one pass that takes time linear in the text.
QString RemoveMarkupTags(QStringView text);

} // namespace ordela
