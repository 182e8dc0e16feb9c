// SPDX-License-Identifier: MIT
// The network exit of a run: the proxy every page of the map site goes through.
//
// The password of a proxy is a secret: it goes to the browser by the browser's own link, never in a
// process's arguments (anyone on the machine can read those), and every text meant for people or
// files shows it as "***".
#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace ordela {

struct ProxySetting
{
    enum class Scheme { Http, Socks5 };

    Scheme scheme = Scheme::Http;
    QString host;
    quint16 port = 0;
    QString user; // http only; empty: the proxy asks for no credentials
    QString password;

    bool hasCredentials() const { return !user.isEmpty(); }
    /// "10.0.0.5:3128" ("[::1]:3128" for an IPv6 address).
    QString hostPort() const;
    /// What the engine's proxy switch takes: "http://10.0.0.5:3128", no credentials.
    QString serverText() const;
    /// For people, logs and files: "http://user:***@10.0.0.5:3128" (RedactProxyText).
    QString displayText() const;

    bool operator==(const ProxySetting&) const = default;
};

struct ProxyParse
{
    std::optional<ProxySetting> proxy;
    QString errorString; // English, naming the value; never holds the password
    QString reason;      // the same without the value
};

/// "http://[user:password@]host:port" or "socks5://host:port". The user name and password are
/// percent-decoded. A SOCKS5 proxy with credentials is refused: the browser engine cannot log in
/// to one.
ProxyParse ParseProxyUrl(const QString& text);

/// The one mask of a proxy's secret, for every message, log line and file: whatever the user wrote,
/// parsed or not, with everything between "://" (or the start) and the last "@" replaced by "***",
/// but for a user name before the first ":" ("http://alice:***@10.0.0.5:3128"). A text without
/// "@" is returned as it is.
QString RedactProxyText(const QString& text);

struct ProxyFileRead
{
    QList<ProxySetting> proxies; // the file's proxies in order: blank lines and "#" comments skipped
    QList<int> lineNumbers;      // each proxy's line in the file, from 1, as the refusals count
    QString errorString;         // the file and line of the first unusable one, or why it cannot be read
};

/// One proxy URL a line.
ProxyFileRead ReadProxyFile(const QString& path);

/// The lines of a proxy file of `lineCount` lines that shard `index` of `count` uses, in the order it
/// moves through them when the map site blocks one: index, index + count, index + 2 count, ... while
/// there are lines, so that no two shards share one. With fewer lines than shards, shards share:
/// line index modulo lineCount, and nothing to move on to.
QList<int> ShardProxyLines(int lineCount, int index, int count);

} // namespace ordela
