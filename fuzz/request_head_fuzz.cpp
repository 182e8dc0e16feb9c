// SPDX-License-Identifier: MIT
// The request head reader on arbitrary input: the end it finds is the first empty line, and a head
// it accepts holds only what the connection and the responder rely on.
#include "service/HttpRequestHead.h"

#include <QList>

#include <cstdint>
#include <cstdlib>

namespace {

bool HasControl(QByteArrayView text, bool allowTab)
{
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && !(allowTab && byte == '\t')) || byte == 0x7F)
            return true;
    }
    return false;
}

// Every field line of an accepted head, as it arrived: from its colon to its line break (one CR
// before the LF belongs to the break), nothing trimmed. The reader may take blanks off a value,
// but a control character anywhere in it, at its ends too, must have been refused.
bool AnyFieldValueHasControl(QByteArrayView head)
{
    const QList<QByteArray> lines = head.toByteArray().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArrayView line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        if (colon >= 0 && HasControl(line.sliced(colon + 1), true))
            return true;
    }
    return false;
}

// The end of the head the slow way: just past the first LF LF or LF CR LF.
qsizetype FirstEmptyLineEnd(QByteArrayView input)
{
    for (qsizetype i = 0; i < input.size(); ++i) {
        if (input.sliced(i).startsWith("\n\n"))
            return i + 2;
        if (input.sliced(i).startsWith("\n\r\n"))
            return i + 3;
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype end = ordela::FindRequestHeadEnd(input);
    if (end != FirstEmptyLineEnd(input))
        std::abort();

    const QByteArrayView head = end < 0 ? input : input.first(end);
    const ordela::RequestHeadParse parse = ordela::ParseRequestHead(head);
    if (parse.refusal) {
        const int status = parse.refusal->status;
        if ((status != 400 && status != 501 && status != 505) || parse.refusal->message.isEmpty())
            std::abort();
        return 0;
    }
    const ordela::HttpRequestHead& request = parse.request;
    if (request.method.isEmpty() || request.method.contains(' ') || HasControl(request.method, false))
        std::abort();
    if (!request.target.startsWith('/') || request.target.contains(' ') || HasControl(request.target, false))
        std::abort();
    if (HasControl(request.authorization, true) || AnyFieldValueHasControl(head) || parse.contentLength < 0)
        std::abort();
    return 0;
}
