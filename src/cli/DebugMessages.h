// SPDX-License-Identifier: MIT
// The programs' debug switch (--debug, the window's dbg=1): every ordela.* category down to its debug
// messages. QT_LOGGING_RULES still has the last word, so an operator can narrow or widen it.
#pragma once

namespace ordela {

void ShowDebugMessages();

} // namespace ordela
