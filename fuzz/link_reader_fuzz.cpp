// SPDX-License-Identifier: MIT
// The reader of the browser link on arbitrary bytes, as the browser process could send them: fed whole
// and fed in pieces of a size the first byte picks, it must find the same messages and the same break.
// Then the other way round: every message read, and one made of the input's bytes, is written again
// with EncodeLinkMessage and must read back as itself, and a load's result must cross unchanged,
// its outcome text included.
#include "browser/BrowserLink.h"

#include <QJsonObject>

#include <cstdint>
#include <cstdlib>

namespace {

using namespace ordela;

struct Reading
{
    QList<LinkMessage> messages;
    QString error;
};

Reading Read(const QByteArray& bytes, qsizetype piece)
{
    LinkReader reader;
    Reading reading;
    for (qsizetype at = 0; at < bytes.size(); at += piece) {
        const QList<LinkMessage> got = reader.feed(bytes.mid(at, piece));
        if (!reading.error.isEmpty() && !got.isEmpty())
            std::abort(); // nothing after a break
        reading.messages += got;
        reading.error = reader.error();
    }
    return reading;
}

// The fields a message is written with: its header without what EncodeLinkMessage adds.
QJsonObject FieldsOf(const LinkMessage& message)
{
    QJsonObject fields = message.header;
    fields.remove(QStringLiteral("type"));
    fields.remove(QStringLiteral("payload"));
    return fields;
}

// Written and read again, in pieces of `piece` bytes, the message is the one that was written; or,
// when its header line is longer than a header may be, the reader refuses it.
void RoundTrip(LinkType type, const QJsonObject& fields, const QByteArray& payload, qsizetype piece)
{
    const QByteArray bytes = EncodeLinkMessage(type, fields, payload);
    const Reading back = Read(bytes, piece);
    if (bytes.indexOf('\n') > kMaxLinkHeaderBytes) {
        if (!back.messages.isEmpty() || !back.error.startsWith(u"a message line longer than"))
            std::abort();
        return;
    }
    if (!back.error.isEmpty() || back.messages.size() != 1)
        std::abort();
    const LinkMessage& message = back.messages.constFirst();
    if (message.type != type || message.payload != payload || FieldsOf(message) != fields)
        std::abort();
    if (message.header.value(QStringLiteral("type")).toString() != LinkTypeName(type))
        std::abort();
}

// The engine only reports addresses it could load; one that is not a valid URL need not cross as
// itself, but must not become a valid one.
bool operator==(const NavigationResult& a, const NavigationResult& b)
{
    const bool sameUrl = a.url.isValid() ? a.url == b.url : !b.url.isValid();
    return a.request == b.request && sameUrl && a.outcome == b.outcome && a.errorDomain == b.errorDomain
        && a.errorCode == b.errorCode && a.errorPage == b.errorPage;
}

// A load's result as the run reads it, sent on by the browser's side, reads the same on the run's.
void ResultCrosses(const LinkMessage& message)
{
    const NavigationResult result = NavigationResultFromJson(message.header, message.request());
    const Reading sent = Read(EncodeLinkMessage(LinkType::Navigated, NavigationResultToJson(result)), 7);
    if (!sent.error.isEmpty() || sent.messages.size() != 1)
        std::abort();
    const NavigationResult again = NavigationResultFromJson(sent.messages.constFirst().header, result.request);
    if (!(again == result) || NavigationOutcomeText(again) != NavigationOutcomeText(result))
        std::abort();
    // The outcome is always one of the three; an error is told with its domain and number.
    const QString text = NavigationOutcomeText(result);
    if (!(text.startsWith(u"succeeded") || text.startsWith(u"failed") || text.startsWith(u"stopped")))
        std::abort();
    if ((result.errorDomain != LoadErrorDomain::None) != text.contains(u": "))
        std::abort();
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
        const LinkMessage& a = whole.messages.at(i);
        const LinkMessage& b = pieces.messages.at(i);
        if (a.type != b.type || a.payload != b.payload || a.header != b.header)
            std::abort();
        if (a.payload.size() > kMaxLinkPayloadBytes)
            std::abort();
        RoundTrip(a.type, FieldsOf(a), a.payload, piece);
        if (a.type == LinkType::Navigated)
            ResultCrosses(a);
        // The fields the two sides read as text come back as they went.
        const QJsonObject named{{LinkField::Request, double(a.request())},
                                {LinkField::Url, a.text(LinkField::Url)},
                                {LinkField::CookieKey, a.text(LinkField::CookieKey)}};
        RoundTrip(a.type, named, {}, piece);
    }

    // A message made of the input itself: any bytes as its payload, a line break or a brace
    // included, and the input as text in a field.
    constexpr int kTypes = int(LinkType::ProxyLogin) + 1; // the last of them
    const LinkType type = LinkType(data[0] % kTypes);
    const QJsonObject fields{{LinkField::Url, QString::fromUtf8(bytes)}, {LinkField::Request, double(bytes.size())}};
    RoundTrip(type, fields, bytes, piece);
    return 0;
}
