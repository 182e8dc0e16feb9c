// SPDX-License-Identifier: MIT
// How long a test waits for something before it fails. Generous, since the tests share a loaded
// machine: a wait that ends early costs nothing, one that ends too soon is a false failure.
#pragma once

namespace ordela {

/// A page load, a script's answer, a signal from a process already running.
constexpr int kTestTimeoutMs = 30000;
/// A wait that includes starting a browser or service process first.
constexpr int kProcessTestTimeoutMs = 2 * kTestTimeoutMs;
/// A whole ordela-batch run: its start, its browser process's start and every row of its list.
constexpr int kBatchTestTimeoutMs = 4 * kTestTimeoutMs;
/// Several ordela-batch runs side by side (the shares of one list) on the shared machine.
constexpr int kSharesTestTimeoutMs = 6 * kTestTimeoutMs;

} // namespace ordela
