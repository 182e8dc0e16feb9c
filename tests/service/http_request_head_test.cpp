// SPDX-License-Identifier: MIT
// The request head alone: where it ends, what it says, and each reason to refuse one.
#include "service/HttpRequestHead.h"

#include <QStringBuilder>

#include <gtest/gtest.h>

using namespace ordela;

namespace {

TEST(HttpRequestHead, endIsTheFirstEmptyLine)
{
    const struct
    {
        QByteArray input;
        qsizetype end;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\n\r\n", 27},
        {"GET / HTTP/1.1\nHost: a\n\nbody", 24},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", 26}, // the breaks mixed
        {"GET / HTTP/1.1\r\nHost: a\r\n", -1},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", -1},
        {"GET / HTTP/1.1\r\n\r\r\n", -1}, // a bare CR is no line break
        {"", -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FindRequestHeadEnd(c.input), c.end) << c.input.constData();
}

TEST(HttpRequestHead, goodHeadsAreRead)
{
    const struct
    {
        QByteArray head;
        QByteArray method;
        QByteArray target;
        QByteArray authorization;
        bool keepAlive;
        qint64 contentLength;
    } cases[] = {
        {"GET /a?b=1&c=%20 HTTP/1.1\r\nHost: x\r\nAuthorization:  Basic eDp5 \r\n\r\n", "GET", "/a?b=1&c=%20",
         "Basic eDp5", true, 0},
        {"HEAD / HTTP/1.1\nConnection: Upgrade, CLOSE\n\n", "HEAD", "/", "", false, 0},
        {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "", false, 0},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/", "", true, 0},
        {"POST /x HTTP/1.1\r\ncontent-length: 12\r\nContent-Length: 12\r\n\r\n", "POST", "/x", "", true, 12},
        // Unescaped UTF-8 in the query passes here; the query's own parser judges it.
        {"GET /?n=\xE5\xB1\xB1 HTTP/1.1\r\nX-Tab: a\tb\r\n\r\n", "GET", "/?n=\xE5\xB1\xB1", "", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head.constData());
        const RequestHeadParse parse = ParseRequestHead(c.head);
        ASSERT_FALSE(parse.refusal) << parse.refusal->message.constData();
        EXPECT_EQ(parse.request.method, c.method);
        EXPECT_EQ(parse.request.target, c.target);
        EXPECT_EQ(parse.request.authorization, c.authorization);
        EXPECT_EQ(parse.keepAlive, c.keepAlive);
        EXPECT_EQ(parse.contentLength, c.contentLength);
    }
}

TEST(HttpRequestHead, eachFaultHasItsRefusal)
{
    const QByteArray nul(1, '\0');
    const struct
    {
        const char* name;
        QByteArray head;
        int status;
        QByteArray message;
        QByteArray target; // what the log shows of the request
    } cases[] = {
        {"two parts", "GET /\r\n\r\n", 400, "bad request line", ""},
        {"four parts", "GET / x HTTP/1.1\r\n\r\n", 400, "bad request line", ""},
        {"no target", "GET  HTTP/1.1\r\n\r\n", 400, "bad request line", ""},
        {"a method that is no token", "G(T / HTTP/1.1\r\n\r\n", 400, "bad request line", ""},
        {"TLS to the plain port", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400,
         "bad request line", ""},
        {"an unknown version", "GET /a HTTP/2.0\r\n\r\n", 505, "http version not supported", "/a"},
        {"no version", "GET /a HTTP/1.1x\r\n\r\n", 400, "bad request line", "/a"},
        {"a target that is no path", "GET http://a/ HTTP/1.1\r\n\r\n", 400, "bad request target", "http://a/"},
        {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400, "bad request target", "/a\x01"},
        {"DEL in the target", "GET /a\x7f HTTP/1.1\r\n\r\n", 400, "bad request target", "/a\x7f"},
        {"a blank before the colon", "GET /a HTTP/1.1\r\nBad Header: x\r\n\r\n", 400, "bad header field", "/a"},
        {"no colon", "GET /a HTTP/1.1\r\nNoColon\r\n\r\n", 400, "bad header field", "/a"},
        {"a folded line", "GET /a HTTP/1.1\r\nX-A: b\r\n c\r\n\r\n", 400, "bad header field", "/a"},
        {"a NUL in a value", QByteArray("GET /a HTTP/1.1\r\nX-A: b") + nul + "c\r\n\r\n", 400, "bad header field",
         "/a"},
        {"a bare CR in a value", "GET /a HTTP/1.1\r\nX-A: b\rc\r\n\r\n", 400, "bad header field", "/a"},
        {"two Authorization fields", "GET /a HTTP/1.1\r\nAuthorization: x\r\nauthorization: x\r\n\r\n", 400,
         "bad header field", "/a"},
        {"a sign before the length", "GET /a HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400, "bad header field", "/a"},
        {"a length in hexadecimal", "GET /a HTTP/1.1\r\nContent-Length: 0x5\r\n\r\n", 400, "bad header field", "/a"},
        {"a length of 19 digits", "GET /a HTTP/1.1\r\nContent-Length: 1000000000000000000\r\n\r\n", 400,
         "bad header field", "/a"},
        {"two different lengths", "GET /a HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400,
         "bad header field", "/a"},
        {"a transfer coding", "GET /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
         "transfer codings are not supported", "/a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestHeadParse parse = ParseRequestHead(c.head);
        ASSERT_TRUE(parse.refusal);
        EXPECT_EQ(parse.refusal->status, c.status);
        EXPECT_EQ(parse.refusal->message, c.message);
        EXPECT_EQ(parse.request.target, c.target);
    }
}

// The blanks around a field value are spaces and tabs; a CR, VT or FF at either end of it is a
// control character like one in its middle, and the head is refused, not trimmed into shape.
TEST(HttpRequestHead, aValueLosesOnlySpacesAndTabsAtItsEnds)
{
    const struct
    {
        const char* name;
        QByteArray head;
        QByteArray authorization; // empty: refused with 400 "bad header field"
    } cases[] = {
        {"spaces and tabs", "GET / HTTP/1.1\r\nAuthorization:\t Basic eDp5\t \r\n\r\n", "Basic eDp5"},
        {"a bare CR at its end", "GET / HTTP/1.1\r\nAuthorization: Basic abc\r\r\n\r\n", ""},
        {"a bare CR at its end, LF lines", "GET / HTTP/1.1\nAuthorization: Basic abc\r\r\n\n", ""},
        {"a bare CR at its start", "GET / HTTP/1.1\r\nAuthorization:\rBasic abc\r\n\r\n", ""},
        {"a VT at its start", "GET / HTTP/1.1\r\nAuthorization: \vBasic abc\r\n\r\n", ""},
        {"a VT at its end", "GET / HTTP/1.1\r\nAuthorization: Basic abc\v\r\n\r\n", ""},
        {"an FF at its end", "GET / HTTP/1.1\r\nAuthorization: Basic abc\f\r\n\r\n", ""},
        {"an FF at the end of another field", "GET / HTTP/1.1\r\nContent-Length: 5\f\r\n\r\n", ""},
        {"an FF alone as a value", "GET / HTTP/1.1\r\nConnection:\f\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RequestHeadParse parse = ParseRequestHead(c.head);
        if (c.authorization.isEmpty()) {
            ASSERT_TRUE(parse.refusal);
            EXPECT_EQ(parse.refusal->status, 400);
            EXPECT_EQ(parse.refusal->message, "bad header field");
        } else {
            ASSERT_FALSE(parse.refusal) << parse.refusal->message.constData();
            EXPECT_EQ(parse.request.authorization, c.authorization);
        }
    }
}

} // namespace
