// SPDX-License-Identifier: MIT
// fake-browser-host MODE [LOG]: a browser process without an engine, for HostedBrowser's tests of a
// process that breaks the link. It reads the caller's messages from stdin and answers on stdout as
// MODE says. LOG, when given, gets a line once its hello and each answer to a ping are written.
//   silent           reads, never writes (not even hello)
//   garbage          hello, then a line that is not a message
//   unknown          hello, then a message of no known type
//   version          hello with another version of the link
//   stuck            hello, answers the first navigation, then answers nothing (pings included)
//   slow             hello, answers every ping at once, and a navigation or script only after
//                    three more pings have come
//   die-mid-payload  hello, answers the first navigation; a script's answer stops half-way, and the
//                    process ends with exit code 3
#include "browser/BrowserLink.h"

#include <QFile>
#include <QList>

#include <cstdio>
#include <cstring>

#include <unistd.h>

using namespace ordela;

namespace {

void Write(const QByteArray& bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t put = ::write(STDOUT_FILENO, bytes.constData() + at, size_t(bytes.size() - at));
        if (put <= 0)
            ::_exit(1);
        at += put;
    }
}

QByteArray Navigated(BrowserRequest request)
{
    NavigationResult result;
    result.url = QUrl(QStringLiteral("http://127.0.0.1:1/maps"));
    QJsonObject fields = NavigationResultToJson(result);
    fields.insert(LinkField::Request, double(request));
    return EncodeLinkMessage(LinkType::Navigated, fields);
}

} // namespace

int main(int argc, char* argv[])
{
    // The options the real program takes (--lean, --profile …) mean nothing to this one.
    QList<QByteArray> words;
    for (int i = 1; i < argc; ++i) {
        if (!QByteArray(argv[i]).startsWith("--"))
            words.append(argv[i]);
    }
    if (words.isEmpty())
        return 2;
    const QByteArray mode = words.at(0);
    QFile log;
    if (words.size() > 1) {
        log.setFileName(QString::fromLocal8Bit(words.at(1)));
        if (!log.open(QIODevice::Append | QIODevice::Unbuffered))
            return 2;
    }
    if (mode == "silent") {
        char buffer[4096];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {}
        return 0;
    }
    Write(EncodeLinkMessage(LinkType::Hello, {{LinkField::Version, mode == "version" ? 99 : kLinkVersion}}));
    if (log.isOpen())
        log.write("hello\n");
    if (mode == "garbage")
        Write("%%% this is not a message\n");
    if (mode == "unknown")
        Write("{\"type\":\"navigatd\",\"request\":1}\n");

    LinkReader reader;
    int navigations = 0;
    int pingsToWait = -1; // slow: pings still to come before the held answer goes out
    QByteArray held;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0)
            return 0;
        const QList<LinkMessage> messages = reader.feed(QByteArray(buffer, got));
        for (const LinkMessage& message : messages) {
            switch (message.type) {
            case LinkType::Navigate:
                ++navigations;
                if (mode == "slow") {
                    held = Navigated(message.request());
                    pingsToWait = 3;
                } else if (navigations == 1 && (mode == "stuck" || mode == "die-mid-payload")) {
                    Write(Navigated(message.request()));
                }
                break;
            case LinkType::Script:
                if (mode == "slow") {
                    held = EncodeLinkMessage(LinkType::Scripted, {{LinkField::Request, double(message.request())}},
                                             QByteArray("\"slow\""));
                    pingsToWait = 3;
                } else if (mode == "die-mid-payload") {
                    const QByteArray whole = EncodeLinkMessage(
                        LinkType::Scripted, {{LinkField::Request, double(message.request())}}, QByteArray(100000, 'x'));
                    Write(whole.left(whole.size() / 2));
                    ::_exit(3);
                }
                break;
            case LinkType::Ping:
                if (mode == "stuck")
                    break;
                Write(EncodeLinkMessage(LinkType::Pong));
                if (pingsToWait > 0 && --pingsToWait == 0)
                    Write(held);
                if (log.isOpen())
                    log.write("ping\n");
                break;
            case LinkType::Quit:
                return 0;
            default:
                break;
            }
        }
        if (!reader.error().isEmpty())
            return 1;
    }
}
