// SPDX-License-Identifier: MIT
// The capture decoder on arbitrary script results: read once as UTF-8 text and once as raw UTF-16
// units (so unpaired surrogates and NUL characters arrive too).
#include "run/PageCapture.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void Check(const QString& json)
{
    const QString page = ordela::DecodeCapturedPage(json);
    if (page.size() > json.size())
        std::abort(); // every escape or character yields at most as many units as it takes
    for (qsizetype i = 0; i < page.size(); ++i) {
        const QChar c = page.at(i);
        if (c.isHighSurrogate() && i + 1 < page.size() && page.at(i + 1).isLowSurrogate()) {
            ++i;
            continue;
        }
        if (c.isSurrogate())
            std::abort(); // the analysers always get well-formed text
    }
    if (!json.contains(u'%') && !json.contains(u'+') && json.isValidUtf16() && page != json)
        std::abort(); // nothing to decode: the text passes unchanged
    (void)ordela::CaptureFailed(json);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Check(QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size)));
    QString units(qsizetype(size / 2), Qt::Uninitialized);
    std::memcpy(units.data(), data, (size / 2) * 2);
    Check(units);
    return 0;
}
