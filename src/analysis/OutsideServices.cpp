// SPDX-License-Identifier: MIT
#include "analysis/OutsideServices.h"

namespace ordela {

QString MapSourceUrl(const QUrl& mapBaseUrl)
{
    // User info, path, query and fragment are all dropped, so only scheme, host and port lead the
    // new path.
    QUrl url = mapBaseUrl.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    url.setPath(kMapSourcePath.toString());
    return url.toString(QUrl::FullyEncoded);
}

} // namespace ordela
