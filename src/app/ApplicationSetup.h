// SPDX-License-Identifier: MIT
// What the desktop program sets on its QApplication before the first window: its name, its icon,
// its style and Qt's own Japanese texts.
#pragma once

class QApplication;

namespace ordela {

/// Names the application and its desktop entry, sets the window icon and the style (the help icon's hint shows at once)
/// and installs Qt's Japanese translations, so the standard dialogs, buttons and edit menus read in Japanese as the
/// rest of the program does. No display name is set: the window system would append it to every
/// caption, and each window and message carries exactly its own.
/// Returns false when Qt's Japanese translations are not installed; the standard texts stay English.
bool SetUpApplication(QApplication& app);

} // namespace ordela
