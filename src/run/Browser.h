// SPDX-License-Identifier: MIT
// The hidden browser as the run sees it: three operations and the two events it reacts to.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace ordela {

class Browser : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~Browser() override = default;

    virtual bool navigate(const QUrl& url) = 0;             // false: the engine could not start it
    virtual bool executeScript(const QString& script) = 0; // false: no page to run it in
    virtual void stop() = 0;

Q_SIGNALS:
    void navigationCompleted(bool isSuccess);
    void scriptFinished(const QString& resultAsJson); // "null" or empty when nothing came back
};

} // namespace ordela
