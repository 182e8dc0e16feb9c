// SPDX-License-Identifier: MIT
#include "app/TaskbarProgress.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace ordela {

TaskbarProgress::TaskbarProgress(QObject* parent, const QString& desktopEntry)
    : QObject(parent)
    , m_appUri(u"application://" + desktopEntry)
{}

bool TaskbarProgress::isAvailable() const
{
    return QDBusConnection::sessionBus().isConnected();
}

void TaskbarProgress::setProgress(int value, int maximum)
{
    // A maximum of zero or less hides the progress instead of dividing by it.
    if (maximum <= 0) {
        send(0.0, false);
        return;
    }
    // The value is clamped to 0..maximum and sent as a fraction: 3 of 4 gives 0.75, 7 of 4 gives
    // 1.0, and -1 gives 0.
    send(double(std::clamp(value, 0, maximum)) / maximum, true);
}

void TaskbarProgress::clear()
{
    send(0.0, false);
}

void TaskbarProgress::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    // Only the urgent key is sent, so progress values are not part of this update.
    update({{QStringLiteral("urgent"), paused}});
}

void TaskbarProgress::send(double progress, bool visible)
{
    update({{QStringLiteral("progress"), progress}, {QStringLiteral("progress-visible"), visible}});
}

void TaskbarProgress::update(const QVariantMap& properties)
{
    QDBusMessage signal
        = QDBusMessage::createSignal(QStringLiteral("/com/canonical/unity/launcherentry/ordela"),
                                     QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    // The arguments are the application URI the desktop matches to the .desktop file, then the
    // property map.
    signal << m_appUri << properties;
    QDBusConnection::sessionBus().send(signal);
}

} // namespace ordela
