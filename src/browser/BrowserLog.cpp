// SPDX-License-Identifier: MIT
#include "browser/BrowserLog.h"

#include <QUrl>

namespace ordela {

Q_LOGGING_CATEGORY(lcBrowser, "ordela.browser", QtWarningMsg)

QString LoggedUrl(const QUrl& url)
{
    // The fragment is dropped too; the scheme, host, port and path stay, in display form.
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toDisplayString();
}

} // namespace ordela
