// SPDX-License-Identifier: MIT
// A request's head as the directory reads it, apart from sockets: where it ends in the input and
// what its request line and header fields say. Pure functions, so that any bytes can be fed to them.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace ordela {

struct HttpRequestHead
{
    QByteArray method;
    QByteArray target;        // path and query as they arrived
    QByteArray authorization; // the Authorization header's value, empty without one
};

/// Why a head is not answered: its status and the answer's text.
struct HeadRefusal
{
    int status = 400;
    QByteArray message;
};

struct RequestHeadParse
{
    HttpRequestHead request; // on a refusal, what was read of it before (the log shows the target)
    bool keepAlive = false;  // HTTP/1.1 unless "Connection: close"; HTTP/1.0 with "Connection: keep-alive"
    qint64 contentLength = 0;
    std::optional<HeadRefusal> refusal;
};

/// The index just past the empty line that ends the head at the start of `input` (a line break is
/// CR LF or a bare LF), or -1 when the input does not hold one yet.
/// "GET / HTTP/1.1\r\n\r\nnext" -> 18; "GET / HTTP/1.1\n\n" -> 16; "GET / HTTP/1.1\r\n" -> -1.
qsizetype FindRequestHeadEnd(QByteArrayView input);

/// Reads a whole head, from the request line to the empty line that ends it. Refuses with 400 a
/// request line that is not three parts or whose method is no token, a target that is not a path
/// or holds blanks or control characters, a malformed header field, a control character in a
/// field value, two Authorization fields or Content-Length fields that disagree; with 505 a
/// version other than HTTP/1.0 and 1.1; with 501 any transfer coding. The size limits are the
/// caller's.
RequestHeadParse ParseRequestHead(QByteArrayView head);

} // namespace ordela
