// SPDX-License-Identifier: MIT
// The hidden browser's messages: its process, the link, each load and script.
// Off below warnings unless asked for: QT_LOGGING_RULES="ordela.browser.debug=true", or the programs' debug
// switch for every ordela.* category at once.
#pragma once

#include <QLoggingCategory>
#include <QString>

class QUrl;

namespace ordela {

Q_DECLARE_LOGGING_CATEGORY(lcBrowser)

/// An address as the log may show it: without a user name, password or query, which can carry the
/// directory service's credentials and daily code.
QString LoggedUrl(const QUrl& url);

} // namespace ordela
