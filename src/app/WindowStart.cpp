// SPDX-License-Identifier: MIT
#include "app/WindowStart.h"

#include "run/UserDialogs.h"
#include "settings/DeploySettings.h"

namespace ordela {

// Loads the deployment file, and when CheckDeploySettings refuses it, shows the refusal's Japanese
// text as an OK-only message and returns nullopt, so the caller gets no settings at all; otherwise
// only the run part of the loaded settings is returned.
std::optional<RunSettings> LoadWindowDeploySettings(const QString& deployPath, UserDialogs& dialogs)
{
    const DeployLoadResult deploy = LoadDeploySettings(deployPath);
    if (const DeployRefusal refusal = CheckDeploySettings(deploy); refusal.refused()) {
        dialogs.showMessage(refusal.japanese, QStringLiteral("Error"), MessageIcon::Information, MessageButtons::Ok);
        return std::nullopt;
    }
    return deploy.settings.run; // the window uses only the run's part
}

// Tries the lock on the folder under the name "ordela"; on failure it shows the lock's own refusal
// text, OK only, and returns false. The caller keeps `lock`, which holds the folder.
bool HoldWindowBrowserProfile(BrowserProfileLock& lock, const QString& folder, UserDialogs& dialogs)
{
    if (lock.tryLock(folder, QStringLiteral("ordela")))
        return true;
    dialogs.showMessage(lock.japaneseRefusalText(), QStringLiteral("Error"), MessageIcon::Information,
                        MessageButtons::Ok);
    return false;
}

} // namespace ordela
