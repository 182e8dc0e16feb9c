// SPDX-License-Identifier: MIT
#include "analysis/ServiceAnswer.h"

#include "analysis/OutsideServices.h"
#include "text/Unicommon.h"

namespace ordela {

namespace {

constexpr qsizetype kMaxServicePhoneLength = 19;

} // namespace

// The regular expression would try every "<" against the rest of the text, which is quadratic for
// an answer full of "<" without ">". A "<" starts a match exactly when the next ">" is not right
// behind it; the match then ends at that ">", and without any ">" ahead nothing matches any more.
QString RemoveMarkupTags(QStringView text)
{
    QString out;
    out.reserve(text.size());
    qsizetype pos = 0;
    while (pos < text.size()) {
        const qsizetype open = text.indexOf(u'<', pos);
        if (open < 0)
            break;
        const qsizetype close = text.indexOf(u'>', open + 1);
        if (close < 0)
            break;
        if (close == open + 1) {
            out += text.sliced(pos, close + 1 - pos); // "<>" is not a tag
        } else {
            out += text.sliced(pos, open - pos);
        }
        pos = close + 1;
    }
    out += text.sliced(pos);
    return out;
}

PageFindings AnalyseServiceAnswer(QStringView capturedPage, ServiceRequestState& state,
                                  const std::function<QString()>& computeAccessCode)
{
    PageFindings findings;
    if (state.plainServiceUrl == 0)
        state.plainServiceUrl = 1;
    if (capturedPage.isEmpty())
        return findings;

    QString answer = RemoveMarkupTags(QStringView(TrimControl(capturedPage.toString())));
    answer.remove(u'"');
    answer = TrimControl(answer);

    if (answer == kServiceAnswerNoData)
        return findings;
    if (answer == kServiceAnswerError) {
        if (computeAccessCode) {
            const QString code = computeAccessCode();
            if (code != state.dailyAccessCode)
                state.dailyAccessCode = code;
        }
        return findings;
    }
    if (answer.isEmpty()) {
        state.plainServiceUrl = 0;
        return findings;
    }
    const qsizetype comma = answer.indexOf(u',');
    if (comma < 0)
        return findings;
    if (comma > kMaxServicePhoneLength)
        return findings;
    findings.foundPhone = answer.first(comma);
    findings.sourceUrl = TrimControl(ReplaceAll(answer.sliced(comma + 1), u"&amp;", u"&"));
    findings.foundVia = kFoundViaService.toString();
    return findings;
}

} // namespace ordela
