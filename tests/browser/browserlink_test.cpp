// SPDX-License-Identifier: MIT
// The messages between the batch runner and its browser process.
#include "browser/BrowserLink.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace ordela;
using namespace Qt::StringLiterals;

namespace {

// A payload that holds what a message line holds, a line break and bytes that are not UTF-8, so
// that a reader which looked inside it would find the wrong messages.
QByteArray Page()
{
    return "<p>\n{\"type\":\"navigated\",\"request\":9}\n\xff\xfe</p>" + QByteArray(100000, 'x');
}

QByteArray Stream()
{
    return EncodeLinkMessage(LinkType::Navigate,
                             {{LinkField::Request, 1.0}, {LinkField::Url, u"http://127.0.0.1:1/maps?q=山田"_s}})
        + EncodeLinkMessage(LinkType::Scripted, {{LinkField::Request, 2.0}}, Page()) + EncodeLinkMessage(LinkType::Stop)
        + EncodeLinkMessage(LinkType::Scripted, {{LinkField::Request, 3.0}}, QByteArray());
}

} // namespace

TEST(BrowserLink, MessagesComeThroughWholeHoweverTheStreamIsCut)
{
    const QByteArray stream = Stream();
    for (const qsizetype piece : {qsizetype(1), qsizetype(7), qsizetype(4096), stream.size()}) {
        SCOPED_TRACE(piece);
        LinkReader reader;
        QList<LinkMessage> messages;
        for (qsizetype at = 0; at < stream.size(); at += piece)
            messages += reader.feed(stream.mid(at, piece));
        ASSERT_TRUE(reader.error().isEmpty()) << reader.error().toStdString();
        ASSERT_EQ(messages.size(), 4);
        EXPECT_EQ(messages[0].type, LinkType::Navigate);
        EXPECT_EQ(messages[0].request(), 1u);
        EXPECT_EQ(messages[0].text(LinkField::Url), u"http://127.0.0.1:1/maps?q=山田"_s);
        EXPECT_EQ(messages[1].type, LinkType::Scripted);
        EXPECT_EQ(messages[1].request(), 2u);
        EXPECT_EQ(messages[1].payload, Page());
        EXPECT_EQ(messages[2].type, LinkType::Stop);
        EXPECT_EQ(messages[3].request(), 3u);
        EXPECT_TRUE(messages[3].payload.isEmpty());
        EXPECT_FALSE(messages[3].header.contains(u"payload"));
    }
}

TEST(BrowserLink, ABrokenStreamStopsAndSaysWhy)
{
    // A header line (without its line end) as long as the limit allows, and one byte longer, whole in
    // one piece with its end.
    const auto lineOf = [](qsizetype bytes) -> QByteArray {
        const QByteArray head = "{\"type\":\"stop\",\"pad\":\"";
        return head + QByteArray(bytes - head.size() - 2, 'x') + "\"}\n";
    };
    const struct
    {
        QByteArray bytes;
        const char* why;
    } cases[] = {
        {"not json\n", "not a JSON object"},
        {"[1,2]\n", "not a JSON object"},
        {"{\"navigatd\":1}\n", "no known type: {\"navigatd\":1}"},
        {"{\"type\":\"teleport\"}\n", "no known type"},
        {"{\"type\":\"scripted\",\"payload\":-4}\n", "not a count of bytes"},
        {"{\"type\":\"scripted\",\"payload\":2.5}\n", "not a count of bytes"},
        {"{\"type\":\"scripted\",\"payload\":\"12\"}\n", "not a count of bytes"},
        {"{\"type\":\"scripted\",\"payload\":1e300}\n", "more than the 256 MiB"},
        {"{\"type\":\"scripted\",\"payload\":9223372036854775808}\n", "more than the 256 MiB"},
        {"{\"type\":\"scripted\",\"payload\":268435457}\n", "more than the 256 MiB"},
        {QByteArray(70 * 1024, '{'), "longer than"},
        {lineOf(kMaxLinkHeaderBytes + 1), "longer than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        LinkReader reader;
        EXPECT_TRUE(reader.feed(c.bytes).isEmpty());
        EXPECT_TRUE(reader.error().contains(QString::fromLatin1(c.why))) << reader.error().toStdString();
        // Nothing after the break is taken for a message.
        EXPECT_TRUE(reader.feed(EncodeLinkMessage(LinkType::Stop)).isEmpty());
    }
    // The limit itself is allowed, and the largest payload a message may carry is announced fine.
    LinkReader reader;
    EXPECT_EQ(reader.feed(lineOf(kMaxLinkHeaderBytes)).size(), 1);
    EXPECT_TRUE(reader.feed("{\"type\":\"scripted\",\"payload\":268435456}\n").isEmpty());
    EXPECT_TRUE(reader.error().isEmpty()) << reader.error().toStdString();
}

TEST(BrowserLink, ANavigationResultCrossesWithEveryOutcomeAndDomain)
{
    const LoadOutcome outcomes[] = {LoadOutcome::Succeeded, LoadOutcome::Failed, LoadOutcome::Stopped};
    const LoadErrorDomain domains[]
        = {LoadErrorDomain::None, LoadErrorDomain::Internal, LoadErrorDomain::Connection, LoadErrorDomain::Certificate,
           LoadErrorDomain::Http, LoadErrorDomain::Ftp,      LoadErrorDomain::Dns,        LoadErrorDomain::HttpStatus};
    for (const LoadOutcome outcome : outcomes) {
        for (const LoadErrorDomain domain : domains) {
            NavigationResult sent;
            sent.request = 41; // the host's own number: the caller's comes back instead
            sent.url = QUrl(u"http://127.0.0.1:8/maps?hl=ja&q=%E5%B1%B1 a"_s);
            sent.outcome = outcome;
            sent.errorDomain = domain;
            sent.errorCode = domain == LoadErrorDomain::HttpStatus ? 429 : -105;
            sent.errorPage = outcome == LoadOutcome::Failed;
            const NavigationResult got = NavigationResultFromJson(NavigationResultToJson(sent), 7);
            EXPECT_EQ(got.request, 7u);
            EXPECT_EQ(got.url, sent.url);
            EXPECT_EQ(got.outcome, outcome);
            EXPECT_EQ(got.errorDomain, domain);
            EXPECT_EQ(got.errorCode, sent.errorCode);
            EXPECT_EQ(got.errorPage, sent.errorPage);
            EXPECT_EQ(got.httpStatus(), sent.httpStatus());
        }
    }
    // From a newer browser process that knows more: never a page to read.
    const NavigationResult unknown = NavigationResultFromJson({{u"outcome"_s, u"teleported"_s}}, 1);
    EXPECT_EQ(unknown.outcome, LoadOutcome::Failed);
    EXPECT_EQ(unknown.errorDomain, LoadErrorDomain::Internal);
}
