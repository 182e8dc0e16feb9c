// SPDX-License-Identifier: MIT
// The place page analysis on arbitrary pages; for short pages the linear label search is checked
// against the label pattern itself.
#include "analysis/PageAnalysis.h"

#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString page = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const ordela::PageFindings found = ordela::AnalysePlacePage(page, QUrl(QStringLiteral("https://m.test")));
    if (found.foundPhone.size() > 19 || (found.foundVia.isEmpty() != found.sourceUrl.isEmpty()))
        std::abort();

    if (page.size() <= 4096) { // the pattern may take quadratic time; keep the oracle to short pages
        static const QRegularExpression pattern(QStringLiteral("aria-label=\"電話番号:(.+?) data-item-id="),
                                                QRegularExpression::CaseInsensitiveOption
                                                    | QRegularExpression::DotMatchesEverythingOption);
        const QRegularExpressionMatch match = pattern.match(page);
        const QStringView label = ordela::FindPlacePhoneLabel(page);
        if (label.isNull() == match.hasMatch())
            std::abort();
        if (match.hasMatch() && label != match.capturedView(0))
            std::abort();
    }
    return 0;
}
