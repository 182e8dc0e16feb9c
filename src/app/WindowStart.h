// SPDX-License-Identifier: MIT
// What the window checks before it opens: the deployment's settings and the browser profile folder.
// Each refusal is the settings message, and the window does not open.
#pragma once

#include "settings/BrowserProfileLock.h"
#include "settings/RunSettings.h"

#include <QString>

#include <optional>

namespace ordela {

class UserDialogs;

/// The deployment's settings the window runs on; nullopt when the file cannot be used (the message
/// naming the file, the key and the value has been shown). Nothing of the file is replaced by a
/// default: a mistyped proxy would send every page out directly.
std::optional<RunSettings> LoadWindowDeploySettings(const QString& deployPath, UserDialogs& dialogs);

/// Takes the browser profile folder for the window while it is open; false when it cannot (another
/// process holds it, or it cannot be made): the message naming the folder and its holder has been
/// shown.
bool HoldWindowBrowserProfile(BrowserProfileLock& lock, const QString& folder, UserDialogs& dialogs);

} // namespace ordela
