// SPDX-License-Identifier: MIT
// The messages between a run and a browser that lives in a process of its own (HostedBrowser and the
// ordela-browser program). A message is a JSON object on one line; when it has "payload": N, the N
// bytes after the line are its payload, untouched, so that a page of several megabytes crosses
// without being escaped and parsed twice.
#pragma once

#include "run/Browser.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>

#include <optional>

namespace ordela {

struct LinkMessage
{
    QJsonObject header;
    QByteArray payload;
};

/// One message as its bytes: the header line, then the payload if there is one.
QByteArray EncodeLinkMessage(QJsonObject header, const QByteArray& payload = {});

/// Splits a byte stream into messages, however it arrives in pieces.
class LinkReader
{
public:
    /// Takes the next bytes and returns the messages they complete. A line that is not a JSON
    /// object, or a payload size that is not a count of bytes, breaks the stream: error() says so
    /// and nothing more is returned.
    QList<LinkMessage> feed(const QByteArray& bytes);
    const QString& error() const { return m_error; }

private:
    QByteArray m_buffer;
    std::optional<QJsonObject> m_header; // read, its payload not yet whole
    qint64 m_payloadBytes = 0;
    QString m_error;
};

// The browser's events, as the host sends them.
QJsonObject NavigationResultToJson(const NavigationResult& result);
/// The result with the given request number (the host's own numbers are not the caller's).
NavigationResult NavigationResultFromJson(const QJsonObject& json, BrowserRequest request);

} // namespace ordela
