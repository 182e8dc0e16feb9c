// SPDX-License-Identifier: MIT
// The reader of the browser link on arbitrary bytes, as the browser process could send them: fed whole
// and fed in pieces of a size the first byte picks, it must find the same messages and the same break.
#include "browser/BrowserLink.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Reading
{
    QList<ordela::LinkMessage> messages;
    QString error;
};

Reading Read(const QByteArray& bytes, qsizetype piece)
{
    ordela::LinkReader reader;
    Reading reading;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        const QList<ordela::LinkMessage> got = reader.feed(bytes.mid(at, piece));
        if (!reading.error.isEmpty() && !got.isEmpty())
            std::abort(); // nothing after a break
        reading.messages += got;
        reading.error = reader.error();
    }
    return reading;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = 1 + data[0] % 64;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const Reading whole = Read(bytes, qMax<qsizetype>(1, bytes.size()));
    const Reading pieces = Read(bytes, piece);
    if (whole.error != pieces.error || whole.messages.size() != pieces.messages.size())
        std::abort();
    for (qsizetype i = 0; i < whole.messages.size(); ++i) {
        const ordela::LinkMessage& a = whole.messages.at(i);
        const ordela::LinkMessage& b = pieces.messages.at(i);
        if (a.type != b.type || a.payload != b.payload || a.header != b.header)
            std::abort();
        if (a.payload.size() > ordela::kMaxLinkPayloadBytes)
            std::abort();
        (void)ordela::NavigationResultFromJson(a.header, a.request());
    }
    return 0;
}
