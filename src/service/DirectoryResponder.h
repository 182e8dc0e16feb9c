// SPDX-License-Identifier: MIT
// What the directory answers to one request, apart from sockets: routing, credentials, the
// daily access code and the lookup.
#pragma once

#include "service/HttpRequestHead.h"

#include <QByteArray>
#include <QDate>
#include <QString>

#include <functional>

namespace ordela {

class DirectoryStore;

struct ServiceCredentials
{
    QString user;
    QString password;
    QString salt;
};

struct HttpReply
{
    int status = 200;
    QByteArray body;
    bool challenge = false;   // add WWW-Authenticate: Basic
    bool allowHeader = false; // add Allow: GET, HEAD

    static QByteArray reasonPhrase(int status);
};

class DirectoryResponder final
{
public:
    static constexpr QByteArrayView kRealm = "ordela-directory";

    /// `today` gives the service's local date; the access code is that of this date only.
    DirectoryResponder(ServiceCredentials credentials, DirectoryStore& store,
                       std::function<QDate()> today = &QDate::currentDate);

    HttpReply answer(const HttpRequestHead& request);

private:
    QByteArray accessCodeFor(const QDate& date);

    ServiceCredentials m_credentials;
    DirectoryStore& m_store;
    std::function<QDate()> m_today;
    QDate m_codeDate;
    QByteArray m_code;
};

/// Text for an answer that is not a hit: the program reads the text before the first comma of
/// any answer as a telephone number, so these never carry a comma.
QByteArray PlainAnswerText(const QString& text);

} // namespace ordela
