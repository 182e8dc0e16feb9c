// SPDX-License-Identifier: MIT
// How often the batch runner's browser process is replaced ([Deploy] BrowserRestartLoads).
#pragma once

namespace ordela {

struct BrowserRestartSettings
{
    // The batch runner's browser runs in a process of its own, and a fresh one takes over after this
    // many page loads, so that nothing the engine or the pages keep can build up over a list that
    // takes days.
    int restartLoads = 500;
};

} // namespace ordela
