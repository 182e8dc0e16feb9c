// SPDX-License-Identifier: MIT
#include "settings/ProxySetting.h"

#include <QFile>
#include <QUrl>

namespace ordela {

QString ProxySetting::hostPort() const
{
    const QString shownHost = host.contains(u':') ? u'[' + host + u']' : host;
    return shownHost + u':' + QString::number(port);
}

QString ProxySetting::serverText() const
{
    return (scheme == Scheme::Http ? QStringLiteral("http://") : QStringLiteral("socks5://")) + hostPort();
}

QString ProxySetting::displayText() const
{
    const QString prefix = scheme == Scheme::Http ? QStringLiteral("http://") : QStringLiteral("socks5://");
    if (!hasCredentials())
        return prefix + hostPort();
    return RedactProxyText(prefix + user + u':' + password + u'@' + hostPort());
}

QString RedactProxyText(const QString& text)
{
    // The host follows the last "@": a password may hold "@", "/", ":", "?", "#", "%" and spaces,
    // and a text that is no URL at all has no rules to go by. Everything before that "@" and after
    // the scheme is the user's secret, but for a user name that a ":" ends.
    const qsizetype at = text.lastIndexOf(u'@');
    if (at < 0)
        return text;
    const qsizetype schemeEnd = text.indexOf(u"://");
    const qsizetype start = schemeEnd >= 0 && schemeEnd < at ? schemeEnd + 3 : 0;
    const QStringView userInfo = QStringView(text).sliced(start, at - start);
    const qsizetype colon = userInfo.indexOf(u':');
    const QString shown = colon > 0 ? userInfo.first(colon) + QStringLiteral(":***") : QStringLiteral("***");
    return text.first(start) + shown + text.sliced(at);
}

ProxyParse ParseProxyUrl(const QString& text)
{
    ProxyParse parse;
    const QString shown = RedactProxyText(text);
    const auto refuse = [&](const QString& why) {
        parse.reason = why;
        parse.errorString = QStringLiteral("the proxy \"%1\" cannot be used: %2").arg(shown, why);
        return parse;
    };
    const QString expected = QStringLiteral("expected http://[user:password@]host:port or socks5://host:port");
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return refuse(expected);
    ProxySetting proxy;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"http")
        proxy.scheme = ProxySetting::Scheme::Http;
    else if (scheme == u"socks5")
        proxy.scheme = ProxySetting::Scheme::Socks5;
    else
        return refuse(expected);
    if (url.port() <= 0)
        return refuse(QStringLiteral("the port is missing; ") + expected);
    if (!(url.path().isEmpty() || url.path() == u"/") || url.hasQuery() || url.hasFragment())
        return refuse(expected);
    proxy.host = url.host();
    proxy.port = quint16(url.port());
    proxy.user = url.userName(QUrl::FullyDecoded);
    proxy.password = url.password(QUrl::FullyDecoded);
    if (proxy.user.isEmpty() && !proxy.password.isEmpty())
        return refuse(QStringLiteral("a password needs a user name"));
    if (proxy.scheme == ProxySetting::Scheme::Socks5 && (!proxy.user.isEmpty() || !proxy.password.isEmpty()))
        return refuse(QStringLiteral("the browser engine cannot log in to a SOCKS5 proxy; use a SOCKS5 proxy "
                                     "without a user name and password, or an http:// proxy with them"));
    parse.proxy = proxy;
    return parse;
}

ProxyFileRead ReadProxyFile(const QString& path)
{
    ProxyFileRead read;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        read.errorString = QStringLiteral("the proxy file %1 cannot be read: %2").arg(path, file.errorString());
        return read;
    }
    int lineNumber = 0;
    while (!file.atEnd()) {
        ++lineNumber;
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(u'#'))
            continue;
        const ProxyParse parse = ParseProxyUrl(line);
        if (!parse.proxy) {
            read.errorString = QStringLiteral("%1, line %2: %3").arg(path).arg(lineNumber).arg(parse.errorString);
            read.proxies.clear();
            read.lineNumbers.clear();
            return read;
        }
        read.proxies.append(*parse.proxy);
        read.lineNumbers.append(lineNumber);
    }
    if (read.proxies.isEmpty())
        read.errorString = QStringLiteral("the proxy file %1 has no proxy in it").arg(path);
    return read;
}

QList<int> ShardProxyLines(int lineCount, int index, int count)
{
    if (lineCount <= 0 || count <= 0 || index < 0)
        return {};
    if (lineCount <= count)
        return {index % lineCount};
    QList<int> lines;
    for (int line = index; line < lineCount; line += count)
        lines.append(line);
    return lines;
}

} // namespace ordela
