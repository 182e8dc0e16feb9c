// SPDX-License-Identifier: MIT
#include "browser/webengine/WebEngineEnvironment.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace ordela {

void ConfigureWebEngineEnvironment()
{
    if (::geteuid() == 0 && !qEnvironmentVariableIsSet("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void QuietWebEngineMessages()
{
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
        // Ordela's own categories were filtered by their rules already; only the engine's talk goes.
        const bool ours = context.category && std::strncmp(context.category, "ordela.", 7) == 0;
        if (ours || type == QtCriticalMsg || type == QtFatalMsg) {
            const QByteArray line = qFormatLogMessage(type, context, message).toLocal8Bit() + '\n';
            std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
        }
    });
    // The helper processes inherit the flags; what the user set is kept and comes first.
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--log-level"))
        flags += (flags.isEmpty() ? "" : " ") + QByteArray("--log-level=3");
    if (!flags.contains("--disable-logging") && !flags.contains("--enable-logging"))
        flags += " --disable-logging";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

void UseLeanEngine()
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    for (const char* flag : {"--disable-smooth-scrolling", "--force-prefers-reduced-motion"}) {
        if (!flags.contains(flag))
            flags += (flags.isEmpty() ? "" : " ") + QByteArray(flag);
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

namespace {

QString& CurrentProxy()
{
    static QString proxy;
    return proxy;
}

} // namespace

QString ProxyInUse()
{
    return CurrentProxy();
}

void UseProxy(const std::optional<ProxySetting>& proxy, const QString& bypass)
{
    if (!proxy)
        return;
    CurrentProxy() = proxy->hostPort();
    // The variable is split at spaces, and a bypass list has none that matter.
    QString list = bypass;
    list.remove(u' ');
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    flags += (flags.isEmpty() ? "" : " ") + QByteArray("--proxy-server=") + proxy->serverText().toUtf8();
    if (!list.isEmpty())
        flags += " --proxy-bypass-list=" + list.toUtf8();
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

} // namespace ordela
