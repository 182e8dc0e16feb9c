// SPDX-License-Identifier: MIT
// The access check window as the main window sees it: shown modally, then its verdict. The window
// itself (TFrmLogin) holds a visible browser; the main window and its tests need none of it, so the
// interface lives here, below both windows.
#pragma once

namespace ordela {

/// The access check window's verdict on a showing (CheckResult), read by the main window once the
/// modal showing has ended.
enum class AccessCheckResult {
    None,             // no verdict: the user closed the window
    PageDidNotSettle, // the page kept loading again and again, and the window closed itself
};

class AccessCheckWindow
{
public:
    virtual ~AccessCheckWindow() = default;
    /// Shows the window modally and returns once it has closed, with the showing's verdict.
    virtual AccessCheckResult ShowModal() = 0;
};

} // namespace ordela
