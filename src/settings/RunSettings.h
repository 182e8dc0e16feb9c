// SPDX-License-Identifier: MIT
// What a run needs from deploy.ini ([Deploy]): the map site, the directory service and its
// credentials, the waits, and the network exit of its pages.
#pragma once

#include "settings/ProxySetting.h"

#include <QString>
#include <QUrl>

#include <optional>

namespace ordela {

struct RunSettings
{
    QUrl mapBaseUrl{QStringLiteral("https://www.google.co.jp")};
    QUrl serviceBaseUrl{QStringLiteral("http://127.0.0.1:8931")};
    // The directory service answers only with these; it reads the same three keys.
    QString serviceUser;
    QString servicePassword;
    QString serviceSalt;
    QUrl accessCheckUrl{QStringLiteral("https://www.google.co.jp/maps")};
    int settleMs = 1000;
    int pauseMs = 1000;
    int skipPauseMs = 500;
    int loadTimeoutMs = 60000; // a load not completed by then is stopped and counts as interrupted
    int retryWaitMs = 30000;   // first wait before an interrupted query goes out again; it doubles
    // The network exit of every page of the run; none: straight out. Loopback addresses stay direct
    // (the engine's own rule) unless `proxyBypass` says otherwise, so a directory service on the same
    // machine still answers.
    std::optional<ProxySetting> proxy;
    QString proxyBypass; // the engine's bypass-list syntax: "*.example.com;10.0.0.0/8", "<-loopback>"
    // 1: the hidden browser fetches and draws only what the analysis reads (no images, fonts, media,
    // WebGL, and a page at rest between rows); 0: everything, as the site sends it. The access check
    // window always shows the site whole.
    int leanBrowser = 1;
};

} // namespace ordela
