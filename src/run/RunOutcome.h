// SPDX-License-Identifier: MIT
// How a run ends, and every way that end is told: the run's log, the batch runner's summary line,
// its state file and `status`, and its exit code. One row per end, so that a word or a code is
// written once and every reader agrees with every writer.
#pragma once

#include <array>

namespace ordela {

/// How a run ended.
enum class RunEnd {
    Completed,   // every row has its line
    Cancelled,   // the user cancelled; the lines written so far stay
    Closing,     // the window closes during the run; the application ends
    Failed,      // a file or the browser failed; the message said what, the lines written so far stay
    NotStarted,  // the result file or the list failed before the first row; no result file was left
    Interrupted, // a row held longer than the request allows; the lines written so far stay, and a
                 // resumed run goes on at that row
};

/// Every end, for readers that look one up by its name. RunEndWords' switch has no default, so a
/// new end fails the build there until it has its row; the test of this table checks this list.
inline constexpr std::array kRunEnds{RunEnd::Completed, RunEnd::Cancelled,  RunEnd::Closing,
                                     RunEnd::Failed,    RunEnd::NotStarted, RunEnd::Interrupted};

/// ordela-batch's exit codes that are no run's end.
inline constexpr int kExitArgumentsRefused = 2; // bad arguments, or a start refused before the run
inline constexpr int kExitFailure = 1;          // the program could not do what it was asked

struct RunEndRow
{
    const char* logName;     // the run's debug log: "the run ends interrupted"
    const char* summaryWord; // ordela-batch's last line: "ordela-batch: interrupted: …"
    RunEnd recordedAs;       // the end a state file records: only ends an ordela-batch run can have
    const char* stateName;   // in the state file and status; null for ends recorded as another
    int exitCode;            // ordela-batch's exit code
};

/// The row of `end`.
constexpr RunEndRow RunEndWords(RunEnd end)
{
    switch (end) {
    case RunEnd::Completed:
        return {"completed", "finished", RunEnd::Completed, "completed", 0};
    case RunEnd::Cancelled:
        return {"cancelled", "cancelled", RunEnd::Cancelled, "cancelled", 130};
    // Only the window closes; ordela-batch has no such end, a state file would call it a failure.
    case RunEnd::Closing:
        return {"with the window", "stopped", RunEnd::Failed, nullptr, kExitFailure};
    case RunEnd::Failed:
        return {"failed", "failed", RunEnd::Failed, "failed", kExitFailure};
    // A start refused before the list was read leaves no state file; its code is the refusal's.
    case RunEnd::NotStarted:
        return {"not started", "failed", RunEnd::Failed, nullptr, kExitArgumentsRefused};
    case RunEnd::Interrupted:
        return {"interrupted", "interrupted", RunEnd::Interrupted, "interrupted", 3};
    }
    return {"", "", RunEnd::Failed, nullptr, kExitFailure}; // not reached: every end has its case
}

/// The process's exit code for a run that ended so.
constexpr int ExitCodeOf(RunEnd end)
{
    return RunEndWords(end).exitCode;
}

/// The name a state file gives to a run that ended so.
constexpr const char* StateNameOf(RunEnd end)
{
    return RunEndWords(RunEndWords(end).recordedAs).stateName;
}

} // namespace ordela
