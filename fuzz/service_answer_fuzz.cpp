// SPDX-License-Identifier: MIT
// The service answer analysis on arbitrary answers; for short answers the linear tag removal is
// checked against the tag pattern itself.
#include "analysis/ServiceAnswer.h"

#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString answer = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    ordela::ServiceRequestState state{int(size % 2), QStringLiteral("code")};
    const ordela::PageFindings found
        = ordela::AnalyseServiceAnswer(answer, state, [] { return QStringLiteral("next"); });
    if (found.foundPhone.size() > 19 || (state.plainServiceUrl != 0 && state.plainServiceUrl != 1))
        std::abort();
    if (!found.foundVia.isEmpty() && found.foundVia != u"99")
        std::abort();

    if (answer.size() <= 4096) {
        static const QRegularExpression tag(QStringLiteral("<([^>]+)>"),
                                            QRegularExpression::CaseInsensitiveOption
                                                | QRegularExpression::DotMatchesEverythingOption);
        if (ordela::RemoveMarkupTags(answer) != QString(answer).remove(tag))
            std::abort();
    }
    return 0;
}
