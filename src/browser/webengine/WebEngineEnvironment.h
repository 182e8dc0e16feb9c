// SPDX-License-Identifier: MIT
// What Qt WebEngine needs from the process before the application object exists.
#pragma once

#include "settings/ProxySetting.h"

#include <QString>

#include <optional>

namespace ordela {

// Call first thing in main(), before QApplication/QGuiApplication is constructed.
// - Chromium refuses to start its sandbox for the root user, so the sandbox is switched off then,
//   and only then (QTWEBENGINE_DISABLE_SANDBOX=1). Any other user keeps it.
// - Qt WebEngine renders through OpenGL contexts shared with the application's; the attribute has
//   to be set before the application is constructed or the engine warns and may fail to render.
// Offscreen (QT_QPA_PLATFORM=offscreen, no display) needs nothing more: pages load and run scripts
// without a view; a page that is never shown is simply never painted.
void ConfigureWebEngineEnvironment();

// For programs whose terminal output is their own (the batch runner): the engine's start-up talk
// (sandbox, graphics, XDG_RUNTIME_DIR, its initialisation parameters) stays out of it. Qt's debug,
// info and warning messages are dropped, and Chromium logs fatal errors only, in this process and
// its helpers. Critical and fatal messages still show, and so does whatever the ordela.* categories'
// rules let through. Call before the application object exists.
void QuietWebEngineMessages();

// For a process whose only pages are the hidden browser's (ordela-browser, never the window's
// process, where the access check window shows the site): the engine draws no smooth scrolling and
// tells the pages that the user prefers reduced motion, so that sites leave out their animations.
// Call before the application object exists.
void UseLeanEngine();

// Every page of this process goes through `proxy` (none: straight out); loopback addresses stay
// direct unless `bypass` (the engine's bypass-list syntax, e.g. "*.example.com;<-loopback>") says
// otherwise. The engine takes its proxy once, as it starts: call before the first profile or page.
// The flags hold no password: WebEnginePage::SetProxyLogin hands that to the pages.
void UseProxy(const std::optional<ProxySetting>& proxy, const QString& bypass);
// What UseProxy set, host:port; empty: none.
QString ProxyInUse();

} // namespace ordela
