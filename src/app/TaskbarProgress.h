// SPDX-License-Identifier: MIT
// The run's progress on the program's launcher or taskbar entry: the freedesktop launcher-entry
// signal on the session bus, which the common desktop docks and task managers show.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace ordela {

class TaskbarProgress final : public QObject
{
    Q_OBJECT
public:
    /// `desktopEntry` names the program's .desktop file, which the desktop matches the signal to.
    explicit TaskbarProgress(QObject* parent = nullptr,
                             const QString& desktopEntry = QStringLiteral(ORDELA_DESKTOP_ID ".desktop"));

    /// A session bus is there to carry the signal.
    bool isAvailable() const;

    /// Shows value out of maximum (nothing for a maximum of 0).
    void setProgress(int value, int maximum);
    /// Hides the progress.
    void clear();
    /// The run waits for the user or the sites: the launcher-entry protocol has no paused state, so
    /// the entry asks for attention ("urgent") until the run goes on. Sent only when it changes: a
    /// holding run says so again every second.
    void setPaused(bool paused);

private:
    void send(double progress, bool visible);
    void update(const QVariantMap& properties);

    QString m_appUri;
    bool m_paused = false;
};

} // namespace ordela
